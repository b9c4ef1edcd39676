// The tool in processes of its own: two check-outs of the same documents at once, a check-out
// killed half-way, and one that fills the disk of the server's home.

#include <pwd.h>
#include <signal.h>
#include <unistd.h>
#include <QScopeGuard>
#include <QSysInfo>
#include <QTest>
#include <cerrno>
#include <cstring>

#include "E2eSupport.h"
#include "MirrowDocumentFile.h"
#include "ProjectFiles.h"
#include "Reservation.h"
#include "clsFiles.h"

namespace {
// The assembly and its parts make kParts + 1 = 1001 documents, the count that the tests expect of
// rows, reservations and history lines. The number must stay large enough for a run to be still at
// work when the test kills it after 20 reservations.
constexpr int kParts = 1000;
const QString kSaveQuestion = QStringLiteral("Do you want to save the display content ?");
const QString kLostHeader = QStringLiteral("These documents could not be checked out:");
// The server's user name that every run here starts with.
const QString kUserBeforeTheRun = QStringLiteral("carla");

// The file names that a run's message lists as not checked out.
QSet<QString> ListedAsLost(const QStringList& boxes) {
    // Collects what stands after the header line in each box. A box is split at carriage returns
    // alone, and the header has to fill a whole line to be found. A line such as "P1.kpt in
    // /tmp/Designs" gives "P1.kpt"; a line without " in " goes in whole, so an empty line after
    // the list would add an empty name and break the comparison with the documents the other run
    // won.
    QSet<QString> names;
    for (const QString& box : boxes) {
        // The list of lost rows is the box's text or, for many rows, its details.
        const QStringList lines = box.split(QLatin1Char('\r'));
        // The last header counts, so text before it is never taken for file names; a box without
        // the header gives -1 and is skipped.
        const qsizetype header = lines.lastIndexOf(kLostHeader);
        if (header < 0) {
            continue;
        }
        for (qsizetype i = header + 1; i < lines.size(); ++i) {
            names.insert(lines[i].section(QStringLiteral(" in "), 0, 0));
        }
    }
    return names;
}
}  // namespace

class ProcessesTest : public QObject {
    Q_OBJECT
private slots:
    // Builds the documents first and registers the projects afterwards, since alice's and bob's
    // project files carry the designs folder. The store is a local of this method, so the test's
    // own session is released before any tool process starts.
    void init() {
        rootFolder = std::make_unique<QTemporaryDir>();
        QVERIFY(rootFolder->isValid());
        home = rootFolder->filePath(QStringLiteral("home"));
        designs = rootFolder->filePath(QStringLiteral("Designs"));
        assembly = e2e::WriteAssemblyOfParts(designs, kParts);
        const auto store = MirrowStore::Open(home);
        store->SetUserName(kUserBeforeTheRun);
        for (const QString& user : {QStringLiteral("alice"), QStringLiteral("bob")}) {
            store->RegisterProjectFile(e2e::WriteProject(
                rootFolder->filePath(QStringLiteral("Users/%1/Workbench.kpj").arg(user)),
                QStringLiteral("Single User"), designs));
        }
        store->RegisterProjectFile(
            e2e::WriteProject(rootFolder->filePath(QStringLiteral("Team/Team.kpj")),
                              QStringLiteral("Shared"), QString()));
        // The snapshot comes after the last project file is written; taken earlier, the later
        // comparisons would report the fixture's own files as changes.
        userFiles = e2e::UserFiles(rootFolder->path(), home);
        window.Begin(home);
    }

    void cleanup() { window.End(); }

    // With opposite orders the two runs start at different ends of the list and meet inside it;
    // with the same order they compete for the same rows from the start. The shared project adds
    // the case where both runs use one project file.
    void twoToolsCheckOutTheSameDocumentsAtOnce_data() {
        QTest::addColumn<QString>("aliceProject");
        QTest::addColumn<QString>("bobProject");
        QTest::addColumn<bool>("opposite");
        QTest::newRow("own projects, same order") << "Users/alice/Workbench.kpj"
                                                  << "Users/bob/Workbench.kpj" << false;
        QTest::newRow("own projects, opposite orders") << "Users/alice/Workbench.kpj"
                                                       << "Users/bob/Workbench.kpj" << true;
        QTest::newRow("one shared project, opposite orders") << "Team/Team.kpj"
                                                             << "Team/Team.kpj" << true;
    }

    // Every document ends reserved by exactly one of the two; each run shows in every row who
    // holds the document and lists the rows the other one took.
    void twoToolsCheckOutTheSameDocumentsAtOnce() {
        QFETCH(QString, aliceProject);
        QFETCH(QString, bobProject);
        QFETCH(bool, opposite);
        // Both processes get the same home, which is what makes them compete for the same
        // reservations.
        const auto environment = e2e::ToolEnvironment(home, window.Runtime());
        e2e::ToolProcess alice(
            E2E_TOOL, environment,
            {"check-out", rootFolder->filePath(aliceProject), assembly, "alice"});
        e2e::ToolProcess bob(E2E_TOOL, environment,
                             {"check-out", rootFolder->filePath(bobProject), assembly, "bob",
                              opposite ? "descending" : "ascending"});
        // Both runs have to be ready before either gets Go(). Otherwise one could finish its
        // check-out while the other is still loading, and nothing would happen at once.
        QVERIFY2(alice.WaitForLine("ready"), qPrintable(alice.Lines().join('\n')));
        QVERIFY2(bob.WaitForLine("ready"), qPrintable(bob.Lines().join('\n')));
        QVERIFY(alice.Lines().contains(QStringLiteral("rows %1").arg(kParts + 1)));
        QVERIFY(bob.Lines().contains(QStringLiteral("rows %1").arg(kParts + 1)));

        alice.Go();
        bob.Go();
        QVERIFY2(alice.WaitForLine("done"), qPrintable(alice.Errors()));
        QVERIFY2(bob.WaitForLine("done"), qPrintable(bob.Errors()));
        QVERIFY(alice.Finish());
        QVERIFY(bob.Finish());

        // Read only after both processes have finished, so no reservation can still change while
        // the results are compared.
        const e2e::ServerState state = e2e::ReadServerState(home);
        QMap<QString, QSet<QString>> won;
        for (const QString& name : alice.Rows().keys()) {
            // A document that nobody holds gives an empty string here, which fails the next check
            // along with any holder other than the two users.
            const QString holder = state.holders.value(CanonicalPath(designs + '/' + name));
            QVERIFY2(holder == "alice" || holder == "bob", qPrintable(name + ": " + holder));
            won[holder].insert(name);
        }
        // The loop has shown that each listed row has a holder; this count adds that the server
        // holds nothing beyond those rows.
        QCOMPARE(state.holders.size(), kParts + 1);
        QCOMPARE(won["alice"].size() + won["bob"].size(), kParts + 1);
        qInfo("alice took %d documents, bob %d", int(won["alice"].size()), int(won["bob"].size()));
        for (e2e::ToolProcess* tool : {&alice, &bob}) {
            const QString user = tool == &alice ? "alice" : "bob";
            const QString other = tool == &alice ? "bob" : "alice";
            const QMap<QString, QString> rows = tool->Rows();
            QCOMPARE(rows.size(), kParts + 1);
            for (auto row = rows.begin(); row != rows.end(); ++row) {
                // Whatever alice did not win belongs to bob, because the loop above has ruled out
                // a third holder.
                const QString holder = won["alice"].contains(row.key()) ? "alice" : "bob";
                // Both runs must show the real holder, whoever it is: a document that bob won
                // reads "bob|ticked" in alice's rows too.
                QVERIFY2(row.value() == holder + "|ticked",
                         qPrintable(user + ": " + row.key() + " shows " + row.value()));
            }
            // What one run lost is exactly what the other won. If alice took 600 documents and bob
            // 401, alice's box lists bob's 401 names and bob's box lists alice's 600.
            QCOMPARE(ListedAsLost(tool->Boxes()), won[other]);
            // A run that lost nothing shows no box at all; otherwise all lost rows share a single
            // one.
            QCOMPARE(tool->Boxes().size(), won[other].isEmpty() ? 0 : 1);
        }
        QCOMPARE(e2e::TempProjects(rootFolder->path()), QStringList());
        QCOMPARE(e2e::UserFiles(rootFolder->path(), home), userFiles);
    }

    void killedHalfWayThroughACheckOut_data() {
        QTest::addColumn<bool>("runAgain");
        QTest::newRow("the next start exits at once") << false;
        QTest::newRow("the next start checks out again") << true;
    }

    // The user's project file stays as it was. The next start makes the user's project the
    // active one again, says so, and removes the copy that the killed run left.
    void killedHalfWayThroughACheckOut() {
        QFETCH(bool, runAgain);
        // Enough parts that the run commits several batches before it ends.
        constexpr int kPartsOfTheRun = 20000;
        const QString big = e2e::WriteAssemblyOfParts(rootFolder->filePath("Big"), kPartsOfTheRun);
        userFiles = e2e::UserFiles(rootFolder->path(), home);
        // Not the first project the server lists, which a start takes when it knows no other.
        const QString project = rootFolder->filePath("Users/bob/Workbench.kpj");
        const QString leftover = rootFolder->filePath("Users/bob/" + kTempProjectName);
        {
            e2e::ToolProcess tool(E2E_TOOL, e2e::ToolEnvironment(home, window.Runtime()),
                                  {"check-out", project, big, "bob"});
            QVERIFY2(tool.WaitForLine("ready", 300000), qPrintable(tool.Lines().join('\n')));
            const auto watcher = MirrowStore::Open(home);
            tool.Go();
            QElapsedTimer timer;
            timer.start();
            while (watcher->Reservations().isEmpty() && timer.elapsed() < 60000) {
                QTest::qSleep(1);
            }
            QCOMPARE(::kill(pid_t(tool.Pid()), SIGKILL), 0);
            tool.Kill();
        }
        const e2e::ServerState killed = e2e::ReadServerState(home);
        qInfo("killed after %d of %d reservations", int(killed.holders.size()), kPartsOfTheRun + 1);
        QVERIFY2(!killed.holders.isEmpty() && killed.holders.size() < kPartsOfTheRun + 1,
                 qPrintable(QString::number(killed.holders.size())));
        QCOMPARE(e2e::TempProjects(rootFolder->path()), QStringList{leftover});
        QCOMPARE(killed.activeProject, leftover);
        QCOMPARE(killed.userName, kUserBeforeTheRun);
        QCOMPARE(e2e::UserFiles(rootFolder->path(), home), userFiles);

        DialogScript::AnswerButton(BoxAnswer::OK);  // the box that says what was put back
        QVERIFY(window.Start());
        QCOMPARE(gServer->ProjectManager().ActiveProjectFile(), project);
        QCOMPARE(window->Combo1->currentText(), project);
        // After the backup warning.
        QCOMPARE(e2e::TakeMessages().mid(1),
                 QStringList{QStringLiteral("The last check-out or check-in run did not end: the "
                                            "program was stopped while it ran. The project \"%1\" "
                                            "is active again, and its temporary copy \"%2\" is "
                                            "removed.")
                                 .arg(project, leftover)});
        QCOMPARE(e2e::TempProjects(rootFolder->path()), QStringList());
        if (runAgain) {
            DialogScript::Answer(ScriptedAnswer::Text("bob"));
            window->mnuReserveForUser->trigger();
            DialogScript::Answer(ScriptedAnswer::File(assembly));
            window->mnuOpen->trigger();
            window->mnuSelectAll->trigger();
            DialogScript::ClearShown();
            window->mnuReserveSelectedFiles->trigger();
            QCOMPARE(e2e::TakeMessages(), QStringList());
            QCOMPARE(e2e::TempProjects(rootFolder->path()), QStringList());
            QCOMPARE(e2e::ReadServerState(home).holders.size(), killed.holders.size() + kParts + 1);
            DialogScript::AnswerButton(BoxAnswer::No);  // not saving the list
        }
        DialogScript::ClearShown();
        window->mnuExit->trigger();
        QCOMPARE(e2e::TakeMessages(), runAgain ? QStringList{kSaveQuestion} : QStringList());
        window.Close();

        QCOMPARE(e2e::TempProjects(rootFolder->path()), QStringList());
        QCOMPARE(e2e::UserFiles(rootFolder->path(), home), userFiles);
        const e2e::ServerState after = e2e::ReadServerState(home);
        QCOMPARE(after.holders.size(), killed.holders.size() + (runAgain ? kParts + 1 : 0));
        QCOMPARE(after.activeProject, project);
        QCOMPARE(after.userName, kUserBeforeTheRun);
    }

    // Every reservation and release of a check-out and a check-in run, in the order they were
    // made, with the system account of the person who ran the tool.
    void historyShowsTheRunsWithTheirAccount() {
        const QString project = rootFolder->filePath("Users/alice/Workbench.kpj");
        for (const char* run : {"check-out", "check-in"}) {
            e2e::ToolProcess tool(E2E_TOOL, e2e::ToolEnvironment(home, window.Runtime()),
                                  {run, project, assembly, "alice"});
            QVERIFY2(tool.WaitForLine("ready"), qPrintable(tool.Lines().join('\n')));
            tool.Go();
            QVERIFY2(tool.WaitForLine("done"), qPrintable(tool.Errors()));
            QVERIFY(tool.Finish());
            QCOMPARE(tool.Boxes(), QStringList());
        }
        QProcess admin;
        admin.start(MIRROW_ADMIN, {"--home", home, "history"});
        QVERIFY(admin.waitForFinished(60000));
        const QStringList lines =
            QString::fromUtf8(admin.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2 * (kParts + 1));
        const QString account = QString::fromLocal8Bit(::getpwuid(::getuid())->pw_name);
        QSet<QString> reserved;
        QSet<QString> released;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QStringList fields = lines[i].split('\t');
            QCOMPARE(fields.size(), 11);  // the reason, empty, then the reservation's host
            QCOMPARE(fields[10], QSysInfo::machineHostName());
            const bool checkOut = i <= kParts;
            const QStringList expected = checkOut ? QStringList{"reserved", "", "alice"}
                                                  : QStringList{"released", "alice", ""};
            QCOMPARE(fields.mid(2, 3), expected);
            QCOMPARE(fields[7], account);
            (checkOut ? reserved : released).insert(fields[1]);
        }
        QCOMPARE(reserved.size(), kParts + 1);
        QCOMPARE(released, reserved);
    }

    // The disk of the server's home is full before a check-in of documents that several users
    // hold: the store's log gives back the room it took, so every reservation is released, and
    // the next start has the user name from before the run.
    void fullDiskDuringACheckInKeepsTheUserName() {
        const QString smallHome = SmallHome(QStringLiteral("size=16m"));
        if (smallHome.isEmpty()) {
            return;
        }
        const auto unmount =
            qScopeGuard([&] { ::umount(QFile::encodeName(smallHome).constData()); });
        const QString project = rootFolder->filePath("Users/alice/Workbench.kpj");
        {
            const auto store = MirrowStore::Open(smallHome);
            store->SetUserName(kUserBeforeTheRun);
            store->RegisterProjectFile(project);
            const QStringList holders{"alice", "bob", "dave", "erin"};
            int row = 0;
            for (const QString& name : QDir(designs).entryList(QDir::Files, QDir::Name)) {
                const QString path = designs + '/' + name;
                store->Reserve(CanonicalPath(path), holders[row++ % holders.size()], path);
            }
        }
        e2e::EmptyWriteAheadLog(smallHome);
        e2e::ToolProcess tool(E2E_TOOL, e2e::ToolEnvironment(smallHome, window.Runtime()),
                              {"check-in", project, assembly, "alice"});
        QVERIFY2(tool.WaitForLine("ready"), qPrintable(tool.Lines().join('\n')));
        // Room for a few commits of the write-ahead log, not for a thousand releases.
        e2e::FillFileSystem(smallHome, 10 * 4096);
        tool.Go();
        QVERIFY2(tool.WaitForLine("done"), qPrintable(tool.Errors()));
        QVERIFY2(tool.Boxes().isEmpty(), qPrintable(tool.Errors()));
        QVERIFY2(tool.Finish(), qPrintable(tool.Lines().join('\n') + tool.Errors()));
        const e2e::ServerState after = e2e::ReadServerState(smallHome);
        QCOMPARE(after.holders, (QMap<QString, QString>()));
        QCOMPARE(after.userName, kUserBeforeTheRun);
        QVERIFY(QFile::remove(smallHome + QStringLiteral("/filler")));
    }

    // A home on a disk of 1.5 MB: a check-out of the thousand parts and their assembly fits, as
    // the store's log never takes the disk; once the disk is full, every reservation is released
    // all the same, and a check-out meanwhile says that the store is full.
    void aSmallHomeChecksOutAndInAgainWhateverFillsItsDisk() {
        const QString smallHome = SmallHome(QStringLiteral("size=1536k"));
        if (smallHome.isEmpty()) {
            return;
        }
        const auto unmount =
            qScopeGuard([&] { ::umount(QFile::encodeName(smallHome).constData()); });
        const QString project = rootFolder->filePath("Users/alice/Workbench.kpj");
        MirrowStore::Open(smallHome)->RegisterProjectFile(project);
        const auto run = [&](const char* command) {
            auto tool = std::make_unique<e2e::ToolProcess>(
                E2E_TOOL, e2e::ToolEnvironment(smallHome, window.Runtime()),
                QStringList{command, project, assembly, "alice"});
            if (tool->WaitForLine("ready")) {
                tool->Go();
                tool->WaitForLine("done");
            }
            tool->Finish();
            return tool;
        };
        const auto checkedOut = run("check-out");
        QCOMPARE(checkedOut->Boxes(), QStringList());
        QCOMPARE(e2e::ReadServerState(smallHome).holders.size(), kParts + 1);

        e2e::FillFileSystem(smallHome);
        const auto checkedIn = run("check-in");
        QVERIFY2(checkedIn->Boxes().isEmpty(), qPrintable(checkedIn->Boxes().join('\n')));
        QCOMPARE(e2e::ReadServerState(smallHome).holders, (QMap<QString, QString>()));

        const auto refused = run("check-out");
        QCOMPARE(refused->Boxes().size(), 1);
        QVERIFY2(refused->Boxes().first().contains(
                     QStringLiteral("is full: the disk of its home has no room left. Its "
                                    "reservations can still be released")),
                 qPrintable(refused->Boxes().first()));
        QVERIFY(QFile::remove(smallHome + QStringLiteral("/filler")));
        QCOMPARE(e2e::ReadServerState(smallHome).holders, (QMap<QString, QString>()));
    }

private:
    // A home of its own on a tmpfs of these options; "" (and the test skipped) where none can be
    // mounted.
    QString SmallHome(const QString& options) {
        if (::geteuid() != 0) {
            QTest::qSkip("needs root to mount a small tmpfs that can be filled", __FILE__,
                         __LINE__);
            return {};
        }
        const QString smallHome = rootFolder->filePath(QStringLiteral("small"));
        QDir().mkpath(smallHome);
        if (!e2e::MountTmpfs(smallHome, options)) {
            QTest::qSkip(qPrintable(QStringLiteral("a small tmpfs cannot be mounted here: ") +
                                    QString::fromLocal8Bit(strerror(errno))),
                         __FILE__, __LINE__);
            return {};
        }
        return smallHome;
    }

    // Replaced by each init(), which deletes the previous folder; cleanup() has ended the window
    // by then. Being declared before the window, it also outlives it when the test object is
    // destroyed.
    std::unique_ptr<QTemporaryDir> rootFolder;
    StartedWindow window;
    QString home;
    QString designs;
    QString assembly;
    // Contents of the users' files as init() left them, the reference for showing that a run
    // changed none of them.
    QMap<QString, QByteArray> userFiles;
};

QTEST_MAIN(ProcessesTest)
#include "tst_processes.moc"
