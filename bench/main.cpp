#include <QApplication>
#include <QStringList>

#include "Bench.h"

// tessaly-bench [SECTION...]: runs every section, or only those named.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication application(argc, argv);
    return RunBench(application.arguments().mid(1));
}
