/*
 * Runs the main window through start, refusal and exit, and checks what the user sees and which
 * globals remain. A test prepares files and settings in a temporary home directory, queues the
 * button answers, builds the window and, except for the information box, calls Load(), whose
 * result tells whether the start succeeded. Settings and answers must be in place before Load(),
 * because the boxes appear during that call. Afterwards the recorded boxes and globals such as
 * gServer and gFiles are compared with the expected state.
 */
#include <sys/stat.h>
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include "../support/HangWatch.h"
#include "../support/WindowFixtures.h"
#include "Dialogs.h"
#include "ListView.h"
#include "MirrowServer.h"
#include "MirrowStore.h"
#include "Pointer.h"
#include "ProjectFiles.h"
#include "Reservation.h"
#include "RunningInstance.h"
#include "StoreSettings.h"
#include "clsFiles.h"
#include "frmMain.h"

namespace {
const QString kBackupFirstLine = QStringLiteral(
    "It is highly recommended to make a backup copy of your files before you use this tool.");

// Collecting the texts lets one QCOMPARE check the number of boxes, their order and their wording
// together.
QStringList Texts(const QList<ShownDialog>& dialogs) {
    QStringList texts;
    for (const ShownDialog& dialog : dialogs) {
        texts << dialog.text;
    }
    return texts;
}
}  // namespace

class StartupTest : public QObject {
    Q_OBJECT
private slots:
    // A new directory per test keeps the settings and database of one test from reaching the next.
    // Assigning the pointer also deletes the previous directory.
    void init() {
        home = std::make_unique<QTemporaryDir>();
        session.Begin(home->path());
    }

    // Runs after a failed check too, since QVERIFY and QCOMPARE merely return from the test
    // function. The home directory still exists at this point; the next init() replaces it.
    void cleanup() { session.End(); }

    // A named pipe put in place of the server's active project: the window starts on the
    // project the server falls back to, without waiting for the pipe.
    void aPipeInPlaceOfTheActiveProjectHangsNoStart() {
        const QString project = home->filePath(QStringLiteral("projects/Team.kpj"));
        QVERIFY(QDir().mkpath(home->filePath(QStringLiteral("projects"))));
        {
            // The inner scope closes the file, so its contents are written out before the store is
            // given its path.
            QFile file(project);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[Project Defaults]\nMultiUser=Shared\n");
        }
        auto store = MirrowStore::Open(home->path());
        store->Settings().RegisterProjectFile(project);
        store->Settings().SetActiveProjectFile(project);
        // Read while the store is open, because the checks at the end need it after the store is
        // gone.
        const QString fallback = store->Settings().DefaultProjectFile();
        store.reset();
        // mkfifo() fails if the name exists, so the regular file has to go first. A blocking open
        // of a pipe for reading waits for a writer, and this test provides none.
        QVERIFY(QFile::remove(project));
        QCOMPARE(::mkfifo(QFile::encodeName(project).constData(), 0666), 0);
        DialogScript::AnswerButton(BoxAnswer::OK);
        frmMain& window = session.Build();

        bool started = false;
        bool hung = false;
        {
            // The watch spans Load() and is asked before it goes out of scope. Both results are
            // declared outside, so the checks, which may leave the test early, run after the watch
            // has ended.
            const HangWatch watch(project);
            started = window.Load();
            hung = watch.HadToStepIn();
        }

        QVERIFY2(!hung, "the start hung on the named pipe");
        QVERIFY(started);
        QCOMPARE(gStartProject, fallback);
        QCOMPARE(gServer->ProjectManager().ActiveProjectFile(), fallback);
    }

    void version8StartsWithTheBackupWarning() {
        {
            // The scope ends this store before the window is built on the same directory.
            auto store = MirrowStore::Open(home->path());
            store->Settings().SetMajorVersion(8);
            store->Settings().SetUserName(QStringLiteral("Ingrid Sol"));
        }
        DialogScript::AnswerButton(BoxAnswer::OK);
        frmMain& window = session.Build();
        QVERIFY(window.Load());

        const QList<ShownDialog> shown = DialogScript::Shown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].title, QStringLiteral("Korvane Tessaly"));
        QCOMPARE(shown[0].icon, BoxIcon::Exclamation);
        QCOMPARE(shown[0].buttons, BoxButtons::OK);
        // A bare carriage return parts the lines of the box, so the split has to use '\r' and not
        // '\n'.
        const QStringList lines = shown[0].text.split('\r');
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], kBackupFirstLine);
        // 23 leading spaces, 44 characters of text and 19 trailing spaces make 86.
        QCOMPARE(lines[1].size(), 86);
        QCOMPARE(lines[1], QString(23, ' ') + "The usage of this tool is on your own risk !" +
                               QString(19, ' '));

        QVERIFY(gServer);
        QVERIFY(gFiles);
        QCOMPARE(gFiles->Count(), qint16(0));
        QCOMPARE(gStartUser, QStringLiteral("Ingrid Sol"));
        QCOMPARE(gCheckOutUser, QStringLiteral("Ingrid Sol"));
        QCOMPARE(window.windowTitle(), QStringLiteral("Korvane Tessaly - Unnamed"));
        QCOMPARE(window.SaveDialog.filters,
                 QStringList({"Excel 2002 Format (*.xls)|*.xls", "Tessaly Report (*.txt)|*.txt"}));
        QCOMPARE(window.SaveDialog.filterIndex, 1);
        QCOMPARE(window.StatusPanel1->text(), QStringLiteral("User name: Ingrid Sol"));
        // No list has been made yet, so there is nothing to save or stop, while opening a document
        // and choosing a project are possible. The first row of the command table in
        // tst_window.cpp expects the same.
        QVERIFY(!window.mnuSave->isEnabled());
        QVERIFY(!window.mnuSaveAs->isEnabled());
        QVERIFY(!window.mnuStopDocumentsSearch->isEnabled());
        QVERIFY(window.mnuOpen->isEnabled());
        QVERIFY(window.Combo1->isEnabled());
        QVERIFY(window.mnuGridlinesOn->isChecked());
        QVERIFY(window.ListViewFiles->GridLines());
        QVERIFY(!window.ListSaved);
        QVERIFY(window.SearchPath.isEmpty());
    }

    void newerServerWarnsAndEndsBeforeTheBackupWarning() {
        // The temporary from Open() dies at the end of this statement, which closes the store
        // before the window starts. Version 9 is the first one above the supported R6 to R8.
        MirrowStore::Open(home->path())->Settings().SetMajorVersion(9);
        DialogScript::AnswerButton(BoxAnswer::OK);
        frmMain& window = session.Build();
        QVERIFY(!window.Load());
        const QList<ShownDialog> shown = DialogScript::Shown();
        // Comparing the whole list also proves that the backup warning did not appear, and makes
        // the access to shown[0] below valid.
        QCOMPARE(Texts(shown), QStringList({"Please check if there is a new Tessaly Version "
                                            "available,\rthis version only supports Korvane R6 "
                                            "to R8."}));
        QCOMPARE(shown[0].icon, BoxIcon::Exclamation);
        QVERIFY(!gServer);  // released before the program ends
        QVERIFY(!gFiles);
    }

    void serverThatCannotStartIsNamedInTheErrorBox() {
        QFile garbage(home->filePath("mirrow.db"));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        // 4096 bytes of 'x' take the place of the database. The file is closed before Load() so
        // that they are on disk by then.
        garbage.write(QByteArray(4096, 'x'));
        garbage.close();
        DialogScript::AnswerButton(BoxAnswer::OK);
        frmMain& window = session.Build();
        QVERIFY(!window.Load());
        const QList<ShownDialog> shown = DialogScript::Shown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].icon, BoxIcon::Critical);
        // The fixed sentence has 38 characters, so a size above 40 demands that a reason follows
        // it.
        QVERIFY2(shown[0].text.startsWith("Can't start the Korvane Mirrow Server.") &&
                     shown[0].text.size() > 40,
                 qPrintable(shown[0].text));
        QVERIFY(shown[0].text.contains("mirrow.db"));
        QVERIFY(!gServer);
    }

    void refusedWhileTheHostApplicationRuns() {
        // Stays registered until the end of the test, and therefore throughout Load().
        InstanceRegistration hostApplication(kHostApplicationName);
        // Two answers are queued because two boxes follow: the backup warning, then the refusal.
        DialogScript::AnswerButton(BoxAnswer::OK);
        DialogScript::AnswerButton(BoxAnswer::OK);
        // Set beforehand so that the Normal pointer checked below shows a real reset and not just
        // the initial state.
        SetMousePointer(PointerShape::Hourglass);
        frmMain& window = session.Build();
        QVERIFY(!window.Load());
        QCOMPARE(CurrentMousePointer(), PointerShape::Normal);
        const QList<ShownDialog> shown = DialogScript::Shown();
        QCOMPARE(shown.size(), 2);
        QVERIFY(shown[0].text.startsWith(kBackupFirstLine));
        QCOMPARE(shown[1].text, QStringLiteral("Oxtrel Korvane Application is running !\nPlease "
                                               "close Korvane and restart the Korvane Tessaly "
                                               "tool."));
        QCOMPARE(shown[1].icon, BoxIcon::Critical);
        QVERIFY(!gServer);
        QVERIFY(!gFiles);
    }

    void informationBox() {
        frmMain& window = session.Build();
        DialogScript::AnswerButton(BoxAnswer::OK);
        // The menu entry works on a window that was built but never loaded, so no backup warning
        // gets into the record.
        window.mnuInfo->trigger();
        const QList<ShownDialog> shown = DialogScript::Shown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].icon, BoxIcon::Information);
        const QStringList lines = shown[0].text.split('\r');
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0], QStringLiteral("Korvane Tessaly Version 1.0"));
        QCOMPARE(lines[1], QStringLiteral("Build: 1.00.081d"));
        QVERIFY(!lines[2].isEmpty());
    }

    void closingAnEmptyListAsksNothingAndReleasesEverything() {
        DialogScript::AnswerButton(BoxAnswer::OK);
        frmMain& window = session.Build();
        QVERIFY(window.Load());
        window.show();
        // Drops the backup warning from the record; whatever is found after Exit was then shown by
        // closing.
        DialogScript::ClearShown();
        window.mnuExit->trigger();
        QVERIFY(DialogScript::Shown().isEmpty());
        QVERIFY(!window.isVisible());
        QVERIFY(!gServer);
        QVERIFY(!gFiles);
    }

private:
    // Declared before the session, so it is destroyed after it and the directory outlives the
    // session's use of it.
    std::unique_ptr<QTemporaryDir> home;
    StartedWindow session;  // each test loads the window it builds itself
};

QTEST_MAIN(StartupTest)
#include "tst_startup.moc"
