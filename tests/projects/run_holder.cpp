// The project steps of a check-out run in a process of its own, on the server of
// KORVANE_MIRROW_HOME, as another instance of the tool takes them:
//   run_holder hold PROJECT   starts a run on PROJECT and prints "ready" (or "failed<TAB>why"),
//                             waits for a line on its input, ends the run and prints "done";
//   run_holder loop PROJECT   starts and ends runs on PROJECT until it is killed, printing
//                             "run N" once the Nth run has its copy.

#include <QCoreApplication>
#include <cstdio>
#include <iostream>
#include <string>

#include "Dialogs.h"
#include "MirrowServer.h"
#include "ProjectFiles.h"

namespace {
void Say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

int Hold() {
    try {
        StartProjectRun();
        Say(QStringLiteral("ready"));
    } catch (const std::exception& error) {
        Say(QStringLiteral("failed\t") + QString::fromUtf8(error.what()));
    }
    std::string line;
    std::getline(std::cin, line);
    EndProjectRun();
    Say(QStringLiteral("done"));
    return 0;
}

int Loop() {
    for (long run = 1;; ++run) {
        StartProjectRun();
        Say(QStringLiteral("run %1").arg(run));
        EndProjectRun();
    }
}
}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments().mid(1);
    const QString mode = arguments.value(0);
    if (arguments.size() != 2 || (mode != QLatin1String("hold") && mode != QLatin1String("loop"))) {
        Say(QStringLiteral("usage: run_holder hold|loop PROJECT"));
        return 2;
    }
    DialogScript::Start();
    gServer = MirrowServer::Create();
    gSelectedProject = arguments.at(1);
    const int result = mode == QLatin1String("hold") ? Hold() : Loop();
    gServer.reset();
    return result;
}
