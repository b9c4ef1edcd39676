// The server's store held by another process for longer than the busy timeout, while the real
// window works: a clear message, nothing changed, and the same command works once it is free.

#include <QTest>

#include "E2eSupport.h"
#include "MirrowDocumentFile.h"
#include "ProjectFiles.h"
#include "Reservation.h"
#include "StoreDocuments.h"
#include "StoreSettings.h"
#include "clsFiles.h"

namespace {
// Runs the window's check-out, check-in and project-pick commands, and its start-up, while a
// helper process holds the store's lock. Each test starts from a new temporary folder with one
// assembly, three parts and two projects, and compares the user's files with a snapshot taken
// during setup. The command test also records the rows, status text and server state before the
// lock. It expects them unchanged after the refused command, then repeats that command once the
// helper has ended.
const QString kBusy = QStringLiteral("The document server's store is busy");

// Matches on a substring, because a box's text holds more than the fixed sentence, such as the
// database path. An empty list gives false, so a command that shows no box fails the check.
bool Mentions(const QStringList& messages, const QString& text) {
    for (const QString& message : messages) {
        if (message.contains(text)) {
            return true;
        }
    }
    return false;
}
}  // namespace

class BusyStoreTest : public QObject {
    Q_OBJECT
private slots:
    // Replacing `root` deletes the previous test's folder, which `cleanup()` leaves in place after
    // ending the window.
    void init() {
        root = std::make_unique<QTemporaryDir>();
        QVERIFY(root->isValid());
        home = root->filePath("home");
        const QString designs = root->filePath("Designs");
        for (const QString part : {"Plate.kpt", "Bolt.kpt", "Nut.kpt"}) {
            fixtures::WriteDocument(designs + '/' + part, part.chopped(4));
        }
        assembly = designs + "/Frame.kam";
        fixtures::WriteDocument(assembly, "Frame", {"Plate.kpt", "Bolt.kpt", "Nut.kpt"});
        single =
            e2e::WriteProject(root->filePath("Projects/Workbench.kpj"), "Single User", designs);
        // The empty workspace leaves the "[Workspace]" section out of this project file.
        shared = e2e::WriteProject(root->filePath("Projects/Team.kpj"), "Shared", QString());
        {
            const auto store = MirrowStore::Open(home);
            store->Settings().RegisterProjectFile(single);
            store->Settings().RegisterProjectFile(shared);
            // The single-user project starts as the active one, so picking the shared project is a
            // real change.
            store->Settings().SetActiveProjectFile(single);
            store->Settings().SetUserName("dora");
            const QString nut = designs + "/Nut.kpt";
            // Stored under the canonical path, which is also the key the later lookups in
            // `holders` must use.
            store->Documents().Reserve(CanonicalPath(nut), "anna", nut);
        }
        qputenv("KORVANE_MIRROW_BUSY_TIMEOUT_MS", "300");
        // Taken after the last fixture file is written; it covers the project files as well as the
        // documents, but not the server's home.
        userFiles = e2e::UserFiles(root->path(), home);
        window.Begin(home);
    }

    void cleanup() {
        window.End();
        qunsetenv("KORVANE_MIRROW_BUSY_TIMEOUT_MS");
    }

    void aCommandOnABusyStoreSaysSoAndChangesNothing_data() {
        QTest::addColumn<QString>("command");
        QTest::newRow("check out") << "check out";
        QTest::newRow("check in") << "check in";
        QTest::newRow("pick a project") << "pick a project";
    }

    void aCommandOnABusyStoreSaysSoAndChangesNothing() {
        QFETCH(QString, command);
        QVERIFY(window.Start());
        e2e::TakeMessages();  // the backup warning
        if (command != "pick a project") {
            DialogScript::Answer(ScriptedAnswer::File(assembly));
            window->mnuOpen->trigger();
            window->mnuSelectAll->trigger();
        }
        if (command == "check in") {
            // Nut.kpt is left out of the selection, so dora checks out only the other three files
            // and the later check-in acts on these.
            SelectRow(*window->ListViewFiles, 4, false);  // anna's Nut.kpt
            window->mnuReserveSelectedFiles->trigger();
        }
        // Preparation must have been silent, so that a box found later can only come from the
        // command under test.
        QCOMPARE(e2e::TakeMessages(), QStringList());
        const QStringList rows = e2e::RowStates(*window->ListViewFiles);
        // Read before the helper takes the lock, since this opens a session of its own on the same
        // store.
        const e2e::ServerState before = e2e::ReadServerState(home);
        const QString status = window->StatusPanel2->text();

        {
            // The inner scope bounds the helper's life: a failed check returns early, and the
            // destructor then kills the process if it still runs.
            e2e::ToolProcess locker(HOST_TEST_HELPER, QProcessEnvironment::systemEnvironment(),
                                    {"hold-lock", home});
            QVERIFY2(locker.WaitForLine("locked"), qPrintable(locker.Lines().join('\n')));
            RunCommand(command);
            const QStringList messages = e2e::TakeMessages();
            QVERIFY2(Mentions(messages, kBusy), qPrintable(messages.join("\n---\n")));
            QVERIFY(Mentions(messages, home + "/mirrow.db"));
            QCOMPARE(e2e::RowStates(*window->ListViewFiles), rows);
            QCOMPARE(window->StatusPanel2->text(), status);
            // The drop-down must be back on the active project; otherwise the repeated pick would
            // set the index it already has and signal no change.
            QCOMPARE(window->Combo1->currentText(), before.activeProject);
            QVERIFY(locker.Finish());
        }
        const e2e::ServerState during = e2e::ReadServerState(home);
        QCOMPARE(during.holders, before.holders);
        QCOMPARE(during.activeProject, before.activeProject);
        QCOMPARE(during.userName, before.userName);
        // Checked separately because `UserFiles` skips temporary projects and would not reveal one
        // left behind.
        QCOMPARE(e2e::TempProjects(root->path()), QStringList());
        QCOMPARE(e2e::UserFiles(root->path(), home), userFiles);

        // Free again: the same command goes through.
        RunCommand(command);
        QCOMPARE(e2e::TakeMessages(), QStringList());
        const e2e::ServerState after = e2e::ReadServerState(home);
        if (command == "pick a project") {
            QCOMPARE(after.activeProject, shared);
        } else {
            const QString nowHeldBy = command == "check out" ? "dora" : "";
            for (const QString part : {"Frame.kam", "Plate.kpt", "Bolt.kpt"}) {
                // A file without a reservation has no entry, and `value()` then returns an empty
                // string, which equals the "" expected after a check-in.
                QCOMPARE(after.holders.value(CanonicalPath(root->filePath("Designs/" + part))),
                         nowHeldBy);
            }
            QCOMPARE(after.activeProject, single);
        }
        QCOMPARE(after.holders.value(CanonicalPath(root->filePath("Designs/Nut.kpt"))), "anna");
        QCOMPARE(e2e::TempProjects(root->path()), QStringList());
        QCOMPARE(e2e::UserFiles(root->path(), home), userFiles);
    }

    // Opening the tool while the store is held: a clear message instead of a hang or a crash.
    void startingOnABusyStoreSaysSo() {
        e2e::ToolProcess locker(HOST_TEST_HELPER, QProcessEnvironment::systemEnvironment(),
                                {"hold-lock", home});
        QVERIFY2(locker.WaitForLine("locked"), qPrintable(locker.Lines().join('\n')));
        // The result is not checked: the test accepts a window that opens or one that does not,
        // and insists only on the message.
        window.Start();
        const QStringList messages = e2e::TakeMessages();
        qInfo() << "start-up on a busy store:" << messages << "window shown:" << bool(window);
        QVERIFY2(Mentions(messages, kBusy), qPrintable(messages.join("\n---\n")));
        QVERIFY(locker.Finish());
        window.Close();
        QCOMPARE(e2e::ReadServerState(home).activeProject, single);
        QCOMPARE(e2e::UserFiles(root->path(), home), userFiles);
    }

private:
    // Acts on the selection as it stands, so the repeated call works on the same rows as the
    // refused one.
    void RunCommand(const QString& command) {
        if (command == "pick a project") {
            window->Combo1->setCurrentIndex(window->Combo1->findText(shared));
        } else if (command == "check out") {
            window->mnuReserveSelectedFiles->trigger();
        } else {
            window->mnuUnreserveSelectedFiles->trigger();
        }
    }

    // Declared before `window`, so it is destroyed after it and the folder outlasts the window.
    std::unique_ptr<QTemporaryDir> root;
    QString home;
    QString assembly;
    QString single;
    QString shared;
    QMap<QString, QByteArray> userFiles;
    StartedWindow window;
};

QTEST_MAIN(BusyStoreTest)
#include "tst_busystore.moc"
