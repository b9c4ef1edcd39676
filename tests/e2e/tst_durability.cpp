// Whether the tool's writes reach the disk, seen from outside by strace: after a report, the
// run's copy or the server's default project takes its name, the folder that holds it is synced,
// or the new name could be lost on a power cut right after; and a failure that the file system
// reports only at fchmod or close fails the save and leaves the earlier report as it was.

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "../support/LineProcess.h"
#include "../support/TestFiles.h"

using lineprocess::LineProcess;

namespace {
const QByteArray kEarlier = "earlier report\r\n";

QProcessEnvironment ToolEnvironment(const QString& scratch) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KORVANE_MIRROW_HOME"), scratch + QStringLiteral("/home"));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), scratch + QStringLiteral("/state"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.remove(QStringLiteral("KORVANE_MIRROW_DATABASE"));
    // LeakSanitizer, in the sanitized build, cannot run in a process that strace traces.
    const QString sanitizer = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       sanitizer + (sanitizer.isEmpty() ? "" : ":") + "detect_leaks=0");
    return environment;
}

// Whether, in strace's record, a rename or link that gives `name` in `folder` its file is
// followed by an fsync of that folder.
bool FolderSyncedAfterNaming(const QStringList& calls, const QString& folder, const QString& name) {
    const QRegularExpression naming(
        QStringLiteral(
            R"(^\d*\s*(rename|renameat|renameat2|link|linkat)\(.*"(%1/)?%2"(, \w+)?\)\s+= 0)")
            .arg(QRegularExpression::escape(folder), QRegularExpression::escape(name)));
    const QRegularExpression sync(
        QStringLiteral(R"(^\d*\s*fsync\(\d+<%1>\)\s+= 0)").arg(QRegularExpression::escape(folder)));
    qsizetype named = -1;
    for (qsizetype i = 0; i < calls.size(); ++i) {
        if (naming.match(calls[i]).hasMatch()) {
            named = i;
        } else if (named >= 0 && sync.match(calls[i]).hasMatch()) {
            return true;
        }
    }
    return false;
}
}  // namespace

class DurabilityTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty()) {
            QSKIP("strace is not installed");
        }
        scratch = std::make_unique<QTemporaryDir>();
        QVERIFY(scratch->isValid());
        folder = scratch->filePath(QStringLiteral("team"));
        QVERIFY(QDir().mkpath(folder));
    }

    // The program runs under strace, which records its calls on names and syncs with the paths
    // of their descriptors.
    void theFolderIsSyncedOnceTheNewNameIsGiven_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("named");  // relative to the scratch folder
        QTest::newRow("a report saved over an earlier one")
            << QStringLiteral(REPORT_SAVER) << QStringList{"%S/team/Report.txt", "3", "once"}
            << "team/Report.txt";
        QTest::newRow("a new report")
            << QStringLiteral(REPORT_SAVER) << QStringList{"%S/team/New report.txt", "3", "once"}
            << "team/New report.txt";
        QTest::newRow("the run's copy of a project")
            << QStringLiteral(RUN_HOLDER) << QStringList{"hold", "%S/team/Workbench.kpj"}
            << "team/Temp$$$00.kpj";
        QTest::newRow("the server's default project")
            << QStringLiteral(MIRROW_ADMIN) << QStringList{"status"} << "home/default.kpj";
    }

    void theFolderIsSyncedOnceTheNewNameIsGiven() {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(QString, named);
        WriteBytes(FsPath("team/Report.txt"), kEarlier);
        WriteBytes(FsPath("team/Workbench.kpj"), "[Project Defaults]\nMultiUser=Single User\n");
        const QString record = FsPath("calls");
        for (QString& argument : arguments) {
            argument.replace(QStringLiteral("%S"), scratch->path());
        }
        QProcess traced;
        traced.setProcessEnvironment(ToolEnvironment(scratch->path()));
        traced.start(QStringLiteral("strace"),
                     QStringList{"-f", "-y", "-qq", "-o", record, "-e",
                                 "trace=rename,renameat,renameat2,link,linkat,fsync", program}
                         << arguments);
        QVERIFY(traced.waitForStarted());
        traced.closeWriteChannel();  // the run holder ends its run at the end of its input
        QVERIFY(traced.waitForFinished(120000));
        QCOMPARE(traced.exitCode(), 0);

        const QString path = FsPath(named);
        QVERIFY2(QFileInfo::exists(path) || named.endsWith(QLatin1String("Temp$$$00.kpj")),
                 qPrintable(QString::fromUtf8(traced.readAll())));
        const QStringList calls = QString::fromUtf8(ReadAll(record)).split(QLatin1Char('\n'));
        QVERIFY2(FolderSyncedAfterNaming(calls, QFileInfo(path).absolutePath(),
                                         QFileInfo(path).fileName()),
                 qPrintable(calls.join(QLatin1Char('\n'))));
    }

    // strace, attached to a saver that waits, makes every call of one kind fail with EIO as a
    // file system that cannot finish a write would: the save says it failed, and the earlier
    // report is left as it was, with nothing beside it.
    void aFailureAtFchmodOrCloseFailsTheSave_data() {
        QTest::addColumn<QString>("call");
        QTest::newRow("fchmod") << "fchmod";
        QTest::newRow("close") << "close";
    }

    void aFailureAtFchmodOrCloseFailsTheSave() {
        QFETCH(QString, call);
        const QString report = WriteBytes(FsPath("team/Report.txt"), kEarlier);
        LineProcess saver(QStringLiteral(REPORT_SAVER), {report, "3", "ready"}, std::nullopt,
                          ToolEnvironment(scratch->path()));
        QVERIFY2(saver.WaitForLine(QStringLiteral("ready")), qPrintable(saver.Said()));
        QProcess injector;
        injector.setProcessChannelMode(QProcess::MergedChannels);
        injector.start(QStringLiteral("strace"),
                       {"-f", "-p", QString::number(saver.Pid()), "-e", "trace=" + call, "-e",
                        "inject=" + call + ":error=EIO", "-o", "/dev/null"});
        QVERIFY(injector.waitForStarted());
        QVERIFY(injector.waitForReadyRead(30000));  // "strace: Process N attached"

        saver.Send("go");
        saver.Finish();
        const QString answer = saver.LastLine(QStringLiteral("failed"));
        injector.terminate();
        injector.waitForFinished(30000);

        QVERIFY2(answer.contains(QStringLiteral("Input/output error")), qPrintable(saver.Said()));
        QCOMPARE(ReadAll(report), kEarlier);
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"Report.txt"});
    }

private:
    QString FsPath(const QString& relative) const { return scratch->filePath(relative); }

    std::unique_ptr<QTemporaryDir> scratch;
    QString folder;
};

QTEST_GUILESS_MAIN(DurabilityTest)
#include "tst_durability.moc"
