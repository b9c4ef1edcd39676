/*
 * Tests the Open command from the file dialog to the rows, records, enabled commands and messages
 * it leaves behind. Each test writes documents into a temporary tree, starts the window on a store
 * in another temporary folder, queues the answers for the dialogs and only then triggers the menu
 * command. Afterwards it compares the list and gFiles, and the dialogs that DialogScript recorded,
 * with what is expected. The answers must be queued before the command, since the dialogs take
 * them while it runs.
 */
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QTest>

#include "../support/DocumentFixtures.h"
#include "../support/FixedLocale.h"
#include "../support/WindowFixtures.h"
#include "Dialogs.h"
#include "ListView.h"
#include "MirrowStore.h"
#include "Reservation.h"
#include "clsFiles.h"
#include "frmMain.h"

namespace {
// Compared with the recorded dialog text to tell this question from the other dialogs.
const QString kSaveQuestion = QStringLiteral("Do you want to save the display content ?");

// Every row as its six columns joined by "|", folders relative to `root`.
QStringList Rows(const ListView& list, const QString& root) {
    QStringList rows;
    for (int row = 1; row <= list.Count(); ++row) {
        // relativeFilePath gives "." for a document that lies directly in the root, which is why
        // expected rows have "." as their folder.
        rows << QStringList{list.Text(row),       list.SubItem(row, 1),
                            list.SubItem(row, 2), QDir(root).relativeFilePath(list.SubItem(row, 3)),
                            list.SubItem(row, 4), list.SubItem(row, 5)}
                    .join('|');
    }
    return rows;
}

// File names alone, in row order. Documents of the same name in different folders look alike here,
// so tests that care about folders use Rows.
QStringList FileNames(const ListView& list) {
    QStringList names;
    for (int row = 1; row <= list.Count(); ++row) {
        names << list.SubItem(row, 2);
    }
    return names;
}

// The captions of the commands the window shows enabled.
QStringList EnabledCaptions(const frmMain& window) {
    // Keeps the order in which ShownCommands gives the commands, so the expected lists must be
    // written in that same order.
    QStringList enabled;
    for (const ShownCommand& shown : ShownCommands(window)) {
        if (shown.enabled) {
            enabled << shown.caption;
        }
    }
    return enabled;
}
}  // namespace

// Every test has its own store folder and document tree, and starts the window itself, because
// documents, project files and reservations have to be prepared at different moments around the
// start.
class OpenTest : public QObject {
    Q_OBJECT
public:
    // QTEST_MAIN calls a public static initMain before it creates the application object, so the
    // locale is already fixed when the widgets come up. The time texts compared below depend on
    // it.
    static void initMain() { UseFixedLocale(); }

private slots:
    void init() {
        home = std::make_unique<QTemporaryDir>();
        tree = std::make_unique<QTemporaryDir>();
        // Remembered because Open may change the current folder of the whole process.
        startFolder = QDir::currentPath();
        // Only prepares the fixture with the store folder; StartWindowIn starts the window later,
        // after it has registered a project if one is given.
        window.Begin(home->path());
    }

    void cleanup() {
        window.End();
        // Must happen before the next init replaces the tree, or the process would be left
        // standing in a folder that has been removed.
        QDir::setCurrent(startFolder);
    }

    void firstFolderOfTheDialog_data() {
        QTest::addColumn<QString>("workspace");
        QTest::addColumn<QStringList>("workgroups");
        QTest::addColumn<bool>("includes");
        // Expected folder relative to the tree; empty means that the dialog is given no folder.
        QTest::addColumn<QString>("folder");
        // The rows settle the precedence: the included project's folder comes first, then the
        // workspace, then the first of the workgroups.
        QTest::newRow("workspace") << "ws" << QStringList{} << false << "ws";
        QTest::newRow("workspace before workgroups")
            << "ws" << QStringList{"wg1", "wg2"} << false << "ws";
        QTest::newRow("first workgroup without a workspace")
            << "" << QStringList{"wg1", "wg2"} << false << "wg1";
        QTest::newRow("included project's folder whatever the workspace")
            << "ws" << QStringList{"wg1"} << true << "inc";
        QTest::newRow("included project's folder alone") << "" << QStringList{} << true << "inc";
        QTest::newRow("nothing: no folder, the current one kept")
            << "" << QStringList{} << false << "";
        // The dialog is still given the missing folder as its start, but the current folder must
        // not change.
        QTest::newRow("a workspace that does not exist")
            << "gone" << QStringList{} << false << "gone";
    }

    void firstFolderOfTheDialog() {
        QFETCH(QString, workspace);
        QFETCH(QStringList, workgroups);
        QFETCH(bool, includes);
        QFETCH(QString, folder);
        const QString root = tree->path();
        // "gone" is left out on purpose, so that the case with a missing workspace really points
        // nowhere.
        for (const QString& made : {QString("ws"), QString("wg1"), QString("wg2"), QString("inc"),
                                    QString("elsewhere")}) {
            QVERIFY(QDir().mkpath(root + '/' + made));
        }
        QString text;
        // A section is written only when the case sets a value, so an empty workspace means a
        // project file without that section.
        if (!workspace.isEmpty()) {
            text += "[Workspace]\nWorkspace=" + root + '/' + workspace + '\n';
        }
        if (!workgroups.isEmpty()) {
            text += "[Workgroup Search Paths]\n";
            for (const QString& workgroup : workgroups) {
                text += workgroup + '=' + root + '/' + workgroup + '\n';
            }
        }
        if (includes) {
            // The included file lies in a folder of its own, so "inc" can come only from the path
            // of that file and not from a setting.
            fixtures::WriteProject(root + "/inc/base.kpj", "[Project Defaults]\n");
            text += "[Included Path File]\nIncluded Pathfile=" + root + "/inc/base.kpj\n";
        }
        const QString project = root + "/design.kpj";
        fixtures::WriteProject(project, text);
        QVERIFY(StartWindowIn(project));
        // Set after the start and just before Open, so a different current folder at the end must
        // be the work of the command.
        QDir::setCurrent(root + "/elsewhere");
        DialogScript::Answer(ScriptedAnswer::Cancel());

        window->mnuOpen->trigger();

        const QString expected = folder.isEmpty() ? QString() : root + '/' + folder;
        const QList<ShownDialog> shown = DialogScript::Shown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].kind, DialogKind::OpenFile);
        QCOMPARE(shown[0].initialFolder, expected);
        // The empty path is tested separately because QDir takes it for the current folder, which
        // exists. For "gone" the path is not empty but missing, so the current folder has to
        // remain "elsewhere".
        const bool exists = !expected.isEmpty() && QDir(expected).exists();
        QCOMPARE(QDir::currentPath(), exists ? expected : root + "/elsewhere");
    }

    void theDialogAsksForOneDocumentAnAssemblyFirst() {
        QVERIFY(StartWindow());
        // Leftovers of an earlier selection. Open has to clear the name and set the filter back
        // from 3 to 2, or the checks below would see these values.
        window->FileSelection.fileName = "left over.kam";
        window->FileSelection.filterIndex = 3;
        DialogScript::Answer(ScriptedAnswer::Cancel());
        window->mnuOpen->trigger();
        // value(0) gives a default entry when no dialog was shown, so the test fails in a
        // comparison instead of reading past the end.
        const ShownDialog dialog = DialogScript::Shown().value(0);
        QCOMPARE(dialog.kind, DialogKind::OpenFile);
        QCOMPARE(dialog.title, QStringLiteral("Korvane File Selection"));
        QCOMPARE(dialog.defaultText, QString());
        QCOMPARE(dialog.filters,
                 QStringList({"Part File (*.kpt)|*.kpt", "Assembly File (*.kam)|*.kam",
                              "Drawing File (*.kdw)|*.kdw"}));
        // Filters count from 1, so 2 is the assembly filter, in line with the suffix "kam".
        QCOMPARE(dialog.filterIndex, 2);
        QCOMPARE(dialog.defaultSuffix, QStringLiteral("kam"));
        QVERIFY(dialog.hideReadOnly);
    }

    void cancellingChangesNothing() {
        const QString root = tree->path();
        fixtures::WriteDocument(root + "/found/a.kpt", "A");
        QVERIFY(StartWindow());
        // A search fills the list first, so there is something unsaved for Open to ask about and
        // something that cancelling could damage.
        DialogScript::AnswerButton(BoxAnswer::OK);  // the search's notice
        DialogScript::Answer(ScriptedAnswer::File(root + "/found"));
        window->mnuDocumentsSearch->trigger();
        QCOMPARE(window->ListViewFiles->Count(), 1);
        // Rows, commands and caption are noted before Open and compared after it.
        const QStringList rows = Rows(*window->ListViewFiles, root);
        const QList<ShownCommand> before = ShownCommands(*window);
        const QString caption = window->windowTitle();
        // Forgets the dialogs of the search, so the count of 2 below covers only the save question
        // and the file dialog.
        DialogScript::ClearShown();
        // Answering No lets the command go on to its file dialog, which is then cancelled. Even
        // though saving was declined, the list must survive.
        DialogScript::AnswerButton(BoxAnswer::No);  // not saving the list
        DialogScript::Answer(ScriptedAnswer::Cancel());

        window->mnuOpen->trigger();

        QCOMPARE(DialogScript::Shown().size(), 2);
        QCOMPARE(DialogScript::Shown()[0].text, kSaveQuestion);
        QCOMPARE(Rows(*window->ListViewFiles, root), rows);
        QCOMPARE(gFiles->Count(), qint16(1));
        QCOMPARE(gFiles->Item(1)->FileName(), QStringLiteral("a.kpt"));
        QVERIFY(ShownCommands(*window) == before);
        QCOMPARE(window->windowTitle(), caption);
        // Still the folder of the search; only a completed Open replaces it with the path of a
        // document.
        QCOMPARE(window->SearchPath, root + "/found");
        QVERIFY(!window->ListSaved);
    }

    void openListsTheDocumentWithItsReferences_data() {
        QTest::addColumn<QStringList>("documents");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QStringList>("names");
        // Each document is written as path|name|references, with the references separated by
        // commas. The last bar is needed even without references, because the test reads three
        // parts.
        QTest::newRow("a part without references")
            << QStringList{"parts/bolt.kpt|Bolt|"} << "parts/bolt.kpt" << QStringList{"bolt.kpt"};
        // One row for each reference, not for each document: the two mentions of bolt.kpt give two
        // rows, after the assembly and in the order of its list.
        QTest::newRow("an assembly listing a part twice")
            << QStringList{"frame.kam|Frame|parts/bolt.kpt,parts/bolt.kpt,sheet.kdw",
                           "parts/bolt.kpt|Bolt|", "sheet.kdw|Sheet|"}
            << "frame.kam" << QStringList{"frame.kam", "bolt.kpt", "bolt.kpt", "sheet.kdw"};
    }

    void openListsTheDocumentWithItsReferences() {
        QFETCH(QStringList, documents);
        QFETCH(QString, chosen);
        QFETCH(QStringList, names);
        const QString root = tree->path();
        for (const QString& entry : documents) {
            const QStringList parts = entry.split('|');
            // Skipping empty parts turns an empty third field into no references, where a plain
            // split would give one empty name.
            fixtures::WriteDocument(root + '/' + parts[0], parts[1],
                                    parts[2].split(',', Qt::SkipEmptyParts));
        }
        QVERIFY(StartWindow());
        const QString caption = window->windowTitle();
        DialogScript::Answer(ScriptedAnswer::File(root + '/' + chosen));

        window->mnuOpen->trigger();

        QCOMPARE(FileNames(*window->ListViewFiles), names);
        QCOMPARE(gFiles->Count(), qint16(names.size()));
        for (int row = 1; row <= window->ListViewFiles->Count(); ++row) {
            // Rows and records must run in step: the key, the record and the expected name all
            // belong to the same position.
            QCOMPARE(window->ListViewFiles->Key(row), "A" + QString::number(row));
            QCOMPARE(gFiles->Item(row)->FileName(), names[row - 1]);
        }
        // After an Open this is the full path of the chosen document, whereas after a search it is
        // a folder.
        QCOMPARE(window->SearchPath, root + '/' + chosen);
        const WindowSituation opened{
            .listMade = true, .documentOpened = true, .hasRows = !names.isEmpty()};
        // The call lists the commands that differ from the given situation, so an empty list means
        // that all of them agree.
        QCOMPARE(CommandsShownOtherwise(*window, opened), QStringList());
        // A newly opened list counts as unsaved, which is why File > New asks about saving in the
        // tests below.
        QVERIFY(!window->ListSaved);
        QCOMPARE(window->windowTitle(), caption);
        QCOMPARE(window->StatusPanel1->text(), "User name: " + gCheckOutUser);
        // Only the file dialog was shown: a list that was read completely gives no message.
        QCOMPARE(DialogScript::Shown().size(), 1);
    }

    void reservedAndFreeDocumentsInTheirRows() {
        const QString root = tree->path();
        fixtures::WriteDocument(root + "/frame.kam", "Main Frame", {"bolt.kpt", "nut.kpt"});
        fixtures::WriteDocument(root + "/bolt.kpt", "Bolt M8");
        fixtures::WriteDocument(root + "/nut.kpt", "Nut M8");
        QVERIFY(StartWindow());
        // Reserved after the start but before Open, so the list has to pick up the reservation
        // when it reads the document.
        fixtures::ReserveFor(root + "/nut.kpt", "Mara Holm", home->path());
        // The time is read back from the server instead of being taken from the clock here, so the
        // expected text matches the stored one exactly.
        const QDateTime since = gServer->Open(root + "/nut.kpt")->ReservedTime();
        DialogScript::Answer(ScriptedAnswer::File(root + "/frame.kam"));

        window->mnuOpen->trigger();

        const QStringList rows = Rows(*window->ListViewFiles, root);
        QCOMPARE(rows.size(), 3);
        // A free document has the marker in three places: holder, time and version.
        QCOMPARE(rows[0], "available|available|frame.kam|.|Main Frame|available");
        QCOMPARE(rows[1], "available|available|bolt.kpt|.|Bolt M8|available");
        const QStringList nut = rows[2].split('|');
        QCOMPARE(nut[0], QStringLiteral("Mara Holm"));
        QCOMPARE(nut[1], FixedLocaleTimeText(since));
        // mid(2) skips holder and time, leaving file name, folder, browser name and version.
        QCOMPARE(nut.mid(2), QStringList({"nut.kpt", ".", "Nut M8", "1"}));
        QVERIFY(!window->ListViewFiles->Checked(1));
        QVERIFY(!window->ListViewFiles->Checked(2));
        QVERIFY(window->ListViewFiles->Checked(3));
    }

    void aSecondOpenNeedsNewFirst() {
        const QString root = tree->path();
        fixtures::WriteDocument(root + "/a.kpt", "A");
        fixtures::WriteDocument(root + "/b.kpt", "B");
        QVERIFY(StartWindow());
        DialogScript::Answer(ScriptedAnswer::File(root + "/a.kpt"));
        window->mnuOpen->trigger();
        QCOMPARE(FileNames(*window->ListViewFiles), QStringList{"a.kpt"});

        // The first Open has disabled the action, so triggering it again must show no dialog; the
        // count stays at 1 and no answer is queued for it.
        window->mnuOpen->trigger();
        QCOMPARE(DialogScript::Shown().size(), 1);

        DialogScript::AnswerButton(BoxAnswer::No);  // not saving the list
        window->mnuNew->trigger();
        DialogScript::Answer(ScriptedAnswer::File(root + "/b.kpt"));
        window->mnuOpen->trigger();
        QCOMPARE(FileNames(*window->ListViewFiles), QStringList{"b.kpt"});
    }

    // The commands the user can reach at each step, read from the widgets: Open stays off after
    // an Open until File > New, also across a Find; the project is locked by either.
    void theCommandsFollowOpenFindAndNew() {
        const QString root = tree->path();
        fixtures::WriteDocument(root + "/a.kpt", "A");
        // The full list is compared and not just the changes, so a command that is enabled by
        // mistake also fails the test.
        const QStringList whenEmpty = {"&New",
                                       "&Open...",
                                       "Check Out for &User...",
                                       "Check Out &selected files",
                                       "pop-up Check &Out",
                                       "Check &In selected files",
                                       "pop-up Check &In",
                                       "&Find Korvane Documents...",
                                       "Find &Reserved Documents",
                                       "Find &My Reserved Documents",
                                       "&Delete",
                                       "project drop-down"};
        // Against the empty window, Open and the project drop-down are gone, and Save, Save As,
        // the pop-up Delete and Refresh are added: 12 - 2 + 4 = 14 captions.
        const QStringList withOpenedRows = {"&New",
                                            "Check Out for &User...",
                                            "Check Out &selected files",
                                            "pop-up Check &Out",
                                            "Check &In selected files",
                                            "pop-up Check &In",
                                            "&Save",
                                            "Save &As...",
                                            "&Find Korvane Documents...",
                                            "Find &Reserved Documents",
                                            "Find &My Reserved Documents",
                                            "&Delete",
                                            "pop-up &Delete",
                                            "&Refresh"};
        QVERIFY(StartWindow());
        QCOMPARE(EnabledCaptions(*window), whenEmpty);

        DialogScript::Answer(ScriptedAnswer::File(root + "/a.kpt"));
        window->mnuOpen->trigger();
        QCOMPARE(window->ListViewFiles->Count(), 1);
        QCOMPARE(EnabledCaptions(*window), withOpenedRows);

        // Find asks about the opened list, gives its notice and then wants a folder, so three
        // answers are needed.
        DialogScript::AnswerButton(BoxAnswer::No);  // not saving the list
        DialogScript::AnswerButton(BoxAnswer::OK);  // the search's notice
        DialogScript::Answer(ScriptedAnswer::File(root));
        window->mnuDocumentsSearch->trigger();
        QCOMPARE(window->ListViewFiles->Count(), 1);
        // The search replaced the list, yet Open and the project drop-down must remain off.
        QCOMPARE(EnabledCaptions(*window), withOpenedRows);

        DialogScript::AnswerButton(BoxAnswer::No);
        window->mnuNew->trigger();
        QCOMPARE(EnabledCaptions(*window), whenEmpty);
        // One file dialog for Open, three dialogs for Find and one save question for New.
        QCOMPARE(DialogScript::Shown().size(), 5);
    }

    void aDocumentThatCannotBeReadIsNamedInAMessage() {
        const QString root = tree->path();
        // The first line carries the number 2, while the message is expected to mention the line
        // with 1.
        WriteBytes(root + "/frame.kam", "KORVANE-DOCUMENT 2\nName=Frame\n");
        QVERIFY(StartWindow());
        DialogScript::Answer(ScriptedAnswer::File(root + "/frame.kam"));
        DialogScript::AnswerButton(BoxAnswer::OK);

        window->mnuOpen->trigger();

        const QList<ShownDialog> shown = DialogScript::Shown();
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown[1].kind, DialogKind::Message);
        QCOMPARE(shown[1].icon, BoxIcon::Exclamation);
        QCOMPARE(shown[1].title, QStringLiteral("Korvane Tessaly"));
        // Only the start of the message and the header it names are checked, and the message is
        // printed when a check fails.
        QVERIFY2(shown[1].text.startsWith("The document \"" + root +
                                          "/frame.kam\" could not "
                                          "be read"),
                 qPrintable(shown[1].text));
        QVERIFY2(shown[1].text.contains("KORVANE-DOCUMENT 1"), qPrintable(shown[1].text));
        // Nothing could be read, so there are no rows and no records, yet the Open still counts as
        // made: the situation below has documentOpened set and leaves hasRows false.
        QCOMPARE(window->ListViewFiles->Count(), 0);
        QCOMPARE(gFiles->Count(), qint16(0));
        // The steps after the collecting still ran.
        const WindowSituation openedEmpty{.listMade = true, .documentOpened = true};
        QCOMPARE(CommandsShownOtherwise(*window, openedEmpty), QStringList());
        QCOMPARE(window->StatusPanel1->text(), "User name: " + gCheckOutUser);
    }

    void aFullListShowsWhatFitsAndSaysWhereItStopped() {
        const QString root = tree->path();
        // The assembly itself takes the first place and the 32766 mentions of bolt.kpt fill the
        // rest: 1 + 32766 = 32767. So nut.kpt is the first document that does not fit, and
        // washer.kpt comes after the stop.
        const QStringList references = QStringList(clsFiles::kMaxRecords - 1, "bolt.kpt")
                                       << "nut.kpt"
                                       << "washer.kpt";
        fixtures::WriteDocument(root + "/frame.kam", "Frame", references);
        fixtures::WriteDocument(root + "/bolt.kpt", "Bolt");
        fixtures::WriteDocument(root + "/nut.kpt", "Nut");
        fixtures::WriteDocument(root + "/washer.kpt", "Washer");
        QVERIFY(StartWindow());
        DialogScript::Answer(ScriptedAnswer::File(root + "/frame.kam"));
        DialogScript::AnswerButton(BoxAnswer::OK);

        window->mnuOpen->trigger();

        const ListView& list = *window->ListViewFiles;
        QCOMPARE(list.Count(), clsFiles::kMaxRecords);
        QCOMPARE(list.SubItem(1, 2), QStringLiteral("frame.kam"));
        QCOMPARE(list.SubItem(clsFiles::kMaxRecords, 2), QStringLiteral("bolt.kpt"));
        // 32767 is also the largest value of qint16, the type of the count; one more record could
        // not be counted in it.
        QCOMPARE(gFiles->Count(), qint16(clsFiles::kMaxRecords));
        const QString message = DialogScript::Shown().value(1).text;
        QVERIFY2(message.startsWith("The list is full: it holds 32767 documents"),
                 qPrintable(message));
        // The message must name the first document left out, not the last one listed and not
        // washer.kpt.
        QVERIFY2(message.contains("stopped at \"" + root + "/nut.kpt\""), qPrintable(message));
    }

private:
    // An empty path leaves the store without a registered project, so the window uses its default.
    bool StartWindow() { return StartWindowIn(QString()); }

    // Starts the window on a fresh store whose active project is `project` (the default one
    // when empty), with the backup warning answered.
    bool StartWindowIn(const QString& project) {
        // The project has to be registered and made active before the window starts. The store
        // variable goes out of scope at the end of this block, also before the start.
        if (!project.isEmpty()) {
            auto store = MirrowStore::Open(home->path());
            store->RegisterProjectFile(project);
            store->SetActiveProjectFile(project);
        }
        const bool loaded = window.Start();
        // Drops the dialogs of the start, so that tests can count and index theirs from 0.
        DialogScript::ClearShown();
        // A leftover answer would still be waiting when the test's own dialogs open, so it counts
        // as a failed start.
        return loaded && DialogScript::PendingAnswers() == 0;
    }

    // Holds the store; kept apart from the documents so that its files do not turn up when a test
    // searches the tree.
    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<QTemporaryDir> tree;
    // Declared after the two folders, so it is destroyed before them and the window does not
    // outlive its files.
    StartedWindow window;
    QString startFolder;
};

QTEST_MAIN(OpenTest)
#include "tst_open.moc"
