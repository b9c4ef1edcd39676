#include <QApplication>
#include <QStringList>

int RunBenchSections(const QStringList& only);

// tessaly-bench [SECTION...]: runs every section, or only those named.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication application(argc, argv);
    QStringList only = application.arguments().mid(1);
    return RunBenchSections(only);
}
