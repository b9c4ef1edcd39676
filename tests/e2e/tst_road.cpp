// The whole road in the real window on a fresh demo store: pick a single-user project, open an
// assembly, check rows out for another user, save as text and as workbook, New with the unsaved
// question, a folder search stopped half-way, check in, close. After every step the server's
// state, the files on disk and the window are checked.

#include <QProcess>
#include <QTest>
#include <QTimer>

#include "../support/ShownHeaders.h"
#include "../support/WindowFixtures.h"
#include "../support/XlrdReadBack.h"
#include "E2eSupport.h"
#include "FileFormats.h"
#include "FileSystem.h"
#include "Pointer.h"
#include "ProjectFiles.h"
#include "Reservation.h"
#include "Win32FileAPI.h"
#include "clsFiles.h"

namespace {
// Compared character for character with the text of the question box, including the space before
// the question mark.
const QString kSaveQuestion = QStringLiteral("Do you want to save the display content ?");
const QString kNotice = QStringLiteral(
    "The search of Korvane files should be done in the scope of your active project file.");
const QString kStartUser = QStringLiteral("dora");
const QString kOtherUser = QStringLiteral("erik");
// These three parts are free in the demo store. They are checked out for erik and checked in again
// further down, so the holders end as they began.
const QStringList kEriksParts = {"Input Shaft.kpt", "Output Shaft.kpt", "Gear 32T.kpt"};

// Rows as the report writes them: the six texts joined by "|".
QStringList ReportLines(const ListView& list) {
    // Rows and sub-items count from 1. Text(row) is the first column and sub-items 1 to 5 follow
    // it, which gives six texts for each row.
    QStringList lines;
    for (int row = 1; row <= list.Count(); ++row) {
        QStringList texts{list.Text(row)};
        for (int sub = 1; sub <= 5; ++sub) {
            texts << list.SubItem(row, sub);
        }
        lines << texts.join('|');
    }
    return lines;
}

// The header row comes first, then one row for each list row. split keeps empty texts, so a blank
// column still holds its place; a text that itself contained "|" would shift the cells after it.
QList<QStringList> ReportCells(const ListView& list) {
    QList<QStringList> cells{kShownHeaders};
    for (const QString& line : ReportLines(list)) {
        cells << line.split('|');
    }
    return cells;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, and each step here carries on
// from the window, server state and files the one before it left behind. Moving a step, or running
// one alone, breaks the expectations of those after it. Expected state is kept in three baselines:
// userFiles, reportFiles and demoHolders.
class RoadTest : public QObject {
    Q_OBJECT
private slots:
    // If a check in here fails, Qt Test skips all the steps, so none of them runs on a half-built
    // store.
    void initTestCase() {
        QVERIFY(scratch.isValid());
        home = scratch.filePath("server");
        demo = scratch.filePath("demo");
        reports = scratch.filePath("reports");
        QVERIFY(QDir().mkpath(reports));
        window.Begin(home);
        // Must be set before the window starts. It moves the state folder under scratch, which is
        // where VerifyFiles looks for the error log.
        qputenv("XDG_STATE_HOME", scratch.filePath("state").toLocal8Bit());
        workbench = demo + "/Projects/Single User/Workbench.kpj";
        teamShared = demo + "/Projects/Shared/Team Shared.kpj";
        gearbox = demo + "/Designs/Gearbox";
        // The user worked on the team's shared project last time.
        for (const QStringList& arguments :
             {QStringList{"demo", demo}, QStringList{"set-user", kStartUser},
              QStringList{"activate", teamShared}}) {
            // Each command is a process of its own and has to exit with 0 before the next starts,
            // because set-user and activate work on what demo has set up.
            QProcess admin;
            admin.start(MIRROW_ADMIN, arguments);
            QVERIFY(admin.waitForFinished(60000));
            QVERIFY2(admin.exitCode() == 0, admin.readAllStandardError().constData());
        }
        // Both baselines are read after the admin commands and before the window starts, so
        // whatever differs from them later was changed by the window.
        userFiles = e2e::UserFiles(scratch.path(), home);
        demoHolders = e2e::ReadServerState(home).holders;
        QCOMPARE(demoHolders.size(), 4);
    }

    void cleanupTestCase() { window.End(); }

    void start() {
        QVERIFY(window.Start());
        QCOMPARE(e2e::TakeMessages().size(), 1);  // the backup warning
        // The project active at the start is the one close() expects to find active again after
        // the exit.
        QCOMPARE(gStartProject, teamShared);
        VerifyServer(teamShared, kStartUser, demoHolders);
        VerifyFiles();
        VerifyWindow(kUnnamedReportTitle, WindowSituation{}, kStartUser, "Shared");
        QCOMPARE(window->Combo1->currentText(), teamShared);
        QCOMPARE(window->ListViewFiles->Count(), 0);
    }

    void pickASingleUserProject() {
        QVERIFY(e2e::PickProject(*window, workbench));
        QCOMPARE(e2e::TakeMessages(), QStringList());
        // Picking a project changes the active project on the server as well as the selection in
        // the window, while the holders stay the same.
        QCOMPARE(gSelectedProject, workbench);
        VerifyServer(workbench, kStartUser, demoHolders);
        VerifyFiles();
        VerifyWindow(kUnnamedReportTitle, WindowSituation{}, kStartUser, "Tessaly");
    }

    void openAnAssembly() {
        // The answer has to be scripted before the trigger, since trigger() returns only when the
        // command, dialog included, is finished.
        DialogScript::Answer(ScriptedAnswer::File(gearbox + "/Gearbox.kam"));
        window->mnuOpen->trigger();
        const QList<ShownDialog> shown = DialogScript::Shown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].kind, DialogKind::OpenFile);
        QCOMPARE(shown[0].initialFolder, demo + "/Designs");  // the project's workspace
        // Cleared after each look, so that the next step finds its own dialog at position 0.
        DialogScript::ClearShown();

        // The assembly, then its references in file order; the missing seal ring is left out.
        QCOMPARE(RowSummaries(), QStringList({
                                     "Gearbox.kam|Gearbox Assembly|available|available|clear",
                                     "Housing.kpt|Gearbox Housing|anna|2|ticked",
                                     "Input Shaft.kpt|Input Shaft|available|available|clear",
                                     "Output Shaft.kpt|Output Shaft|available|available|clear",
                                     "Gear 32T.kpt|Spur Gear 32 Teeth|available|available|clear",
                                     "Gear 64T.kpt|Spur Gear 64 Teeth|ben|1|ticked",
                                     "Bearing 6204.kpt|Ball Bearing 6204|available|available|clear",
                                     "Bolt M8x25.kpt|Hex Bolt M8x25|available|available|clear",
                                 }));
        // Row 7 is the bearing. It lies in the library and not beside the assembly, so this proves
        // that sub-item 3 holds each document's own folder.
        QCOMPARE(window->ListViewFiles->SubItem(7, 3), demo + "/Library/Parts");
        // After opening an assembly the search path is the file itself; after a folder search it
        // is the folder.
        QCOMPARE(window->SearchPath, gearbox + "/Gearbox.kam");
        VerifyServer(workbench, kStartUser, demoHolders);
        VerifyFiles();
        VerifyWindow(kUnnamedReportTitle, kOpenedList, kStartUser, "Tessaly");
        QVERIFY(!window->ListSaved);
    }

    void checkOutForAnotherUser() {
        DialogScript::Answer(ScriptedAnswer::Text(kOtherUser));
        window->mnuReserveForUser->trigger();
        QCOMPARE(DialogScript::Shown().value(0).kind, DialogKind::Input);
        QCOMPARE(DialogScript::Shown().value(0).defaultText, kStartUser);
        DialogScript::ClearShown();
        // The other user applies to check-outs in the window only. The status panel shows erik
        // from here on, while the server's user name stays dora in every later check.
        QCOMPARE(gCheckOutUser, kOtherUser);
        VerifyWindow(kUnnamedReportTitle, kOpenedList, kOtherUser, "Tessaly");

        // anna's housing is selected too: it stays hers, without a word.
        for (const QString& name : kEriksParts + QStringList{"Housing.kpt"}) {
            // Selections add up: after the loop four rows are selected, and a single command
            // handles them all.
            SelectRow(*window->ListViewFiles, RowOf(*window->ListViewFiles, name));
        }
        // The pointer is back to normal by the time the trigger returns, so only a risen count can
        // show that the hourglass appeared.
        const int hourglasses = HourglassCount();
        window->mnuReserveSelectedFiles->trigger();

        QCOMPARE(e2e::TakeMessages(), QStringList());
        QVERIFY(HourglassCount() > hourglasses);
        QCOMPARE(CurrentMousePointer(), PointerShape::Normal);
        // Starts from the 4 demo holders and adds erik's three parts, which makes 7. The housing
        // keeps its entry for anna, so a check-out that took it over would fail the comparison.
        QMap<QString, QString> holders = demoHolders;
        for (const QString& name : kEriksParts) {
            holders.insert(CanonicalPath(gearbox + '/' + name), kOtherUser);
        }
        VerifyServer(workbench, kStartUser, holders);
        for (const QString& name : kEriksParts) {
            const int row = RowOf(*window->ListViewFiles, name);
            QCOMPARE(window->ListViewFiles->Text(row), kOtherUser);
            QVERIFY(window->ListViewFiles->Checked(row));
            QCOMPARE(window->ListViewFiles->SubItem(row, 5), "1");
            QVERIFY(window->ListViewFiles->SubItem(row, 1) != kFreeDocumentMark);
        }
        // RowSummaries counts from 0, so index 1 is list row 2. value() gives an empty string when
        // the list is too short, and the check then fails instead of reading past the end.
        QCOMPARE(RowSummaries().value(1), "Housing.kpt|Gearbox Housing|anna|2|ticked");
        VerifyFiles();
        VerifyWindow(kUnnamedReportTitle, kOpenedList, kOtherUser, "Tessaly");
        QVERIFY(!window->ListSaved);
    }

    void saveAsTextThenAsWorkbook() {
        const QString text = reports + "/Gearbox Report.txt";
        DialogScript::Answer(ScriptedAnswer::File(text, kTextReportType));
        window->mnuSave->trigger();
        QCOMPARE(DialogScript::Shown().value(0).kind, DialogKind::SaveFile);
        QCOMPARE(DialogScript::Shown().value(0).defaultText, "Tessaly Report");
        DialogScript::ClearShown();
        // Every row ends with CR LF, the last one too, in the local 8-bit encoding. The text
        // report has no header row, unlike the workbook.
        const QByteArray expected =
            (ReportLines(*window->ListViewFiles).join("\r\n") + "\r\n").toLocal8Bit();
        QCOMPARE(ReadAll(text), expected);
        VerifyWindow(kReportTitlePrefix + text, kOpenedList, kOtherUser, "Tessaly");
        QVERIFY(window->ListSaved);

        const QString workbook = reports + "/Gearbox Report.xls";
        DialogScript::Answer(ScriptedAnswer::File(workbook, kSpreadsheetReportType));
        window->mnuSaveAs->trigger();
        QCOMPARE(e2e::TakeMessages(), QStringList());
        VerifyWorkbook(workbook);
        // Save As writes a second file and must leave the text report as it was.
        QCOMPARE(ReadAll(text), expected);
        VerifyWindow(kReportTitlePrefix + workbook, kOpenedList, kOtherUser, "Tessaly");
        QVERIFY(window->ListSaved);
        // Until now the baseline was an empty map, matching the empty folder. It has to be taken
        // before VerifyFiles, which would otherwise report the two new files.
        reportFiles = ReportFiles();
        QCOMPARE(reportFiles.size(), 2);
        VerifyFiles();
    }

    void newAsksAboutTheChangedList() {
        // A deleted row makes the list unsaved; Yes saves it to the workbook of the title.
        SelectRow(*window->ListViewFiles, RowOf(*window->ListViewFiles, "Bolt M8x25.kpt"));
        window->mnuDeleteItems->trigger();
        QVERIFY(!window->ListSaved);
        // Taken before New, which empties the list. By then one of the 8 rows is deleted, so the
        // cells are a header and 7 rows.
        const QList<QStringList> shrunk = ReportCells(*window->ListViewFiles);
        DialogScript::AnswerButton(BoxAnswer::Yes);
        window->mnuNew->trigger();

        const QList<ShownDialog> shown = DialogScript::Shown();
        // Exactly one dialog: after Yes the list goes straight to the workbook named in the title,
        // with no question for a file name.
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].text, kSaveQuestion);
        QCOMPARE(shown[0].buttons, BoxButtons::YesNo);
        DialogScript::ClearShown();
        const xlrdreadback::Result read = xlrdreadback::Read(reports + "/Gearbox Report.xls");
        QVERIFY2(read.ok, qPrintable(read.error));
        QCOMPARE(read.Find(kReportSheetName)->cells, xlrdreadback::Padded(shrunk, 6));
        QCOMPARE(ReportFiles().size(), 2);
        // The save rewrote the workbook, so the baseline is renewed before the next VerifyFiles.
        reportFiles = ReportFiles();

        QCOMPARE(window->ListViewFiles->Count(), 0);
        // Count() is a qint16 and QCOMPARE wants both sides of the same type, hence the cast.
        QCOMPARE(gFiles->Count(), qint16(0));
        QVERIFY(!window->ListSaved);
        VerifyWindow(kUnnamedReportTitle, WindowSituation{}, kOtherUser, "Tessaly");
        // New clears the list only. erik's check-outs stay on the server and are still there when
        // the search lists the parts again.
        QMap<QString, QString> holders = demoHolders;
        for (const QString& name : kEriksParts) {
            holders.insert(CanonicalPath(gearbox + '/' + name), kOtherUser);
        }
        VerifyServer(workbench, kStartUser, holders);
        VerifyFiles();
    }

    void findOnAFolderTreeAndStopHalfWay() {
        // Stop once the gearbox folder's eight documents are listed: the search goes breadth
        // first, so the motor's folder below the pump's is not reached.
        const auto listedInGearbox = [this] {
            // Counts entries whose folder is exactly the gearbox folder, so documents in other
            // folders don't add to it. gFiles is tested because this also runs from the yield
            // callback; without a collection the count is 0.
            int count = 0;
            for (int position = 1; gFiles && position <= gFiles->Count(); ++position) {
                count += gFiles->Item(position)->FilePath() == gearbox;
            }
            return count;
        };
        int yieldsWhileRunning = 0;
        bool stopClicked = false;
        QStringList panelTexts;
        // The trigger below blocks until the search ends, so the stop can only be clicked from
        // inside it, at one of the moments when the search yields. The callback uses this method's
        // locals by reference.
        EveryYield clicker([&] {
            if (!window->mnuStopDocumentsSearch->isEnabled()) {  // no search runs
                return;
            }
            ++yieldsWhileRunning;
            panelTexts << window->StatusPanel1->text();
            if (!stopClicked && listedInGearbox() == 8) {
                // Set before the trigger, so that a further yield during the stop can't click a
                // second time.
                stopClicked = true;
                QVERIFY(window->mnuStopDocumentsSearch->isEnabled());
                QVERIFY(!window->mnuNew->isEnabled());
                QCOMPARE(window->windowTitle(), kUnnamedReportTitle);
                window->mnuStopDocumentsSearch->trigger();
            }
        });
        // The command first needs OK for the notice and a folder for the search; both answers are
        // scripted before it starts.
        DialogScript::AnswerButton(BoxAnswer::OK);
        DialogScript::Answer(ScriptedAnswer::File(demo + "/Designs"));
        window->mnuDocumentsSearch->trigger();

        // Without this, a search that never reached eight documents would go through the checks
        // below without having been stopped.
        QVERIFY(stopClicked);
        QVERIFY(yieldsWhileRunning > 0);
        QVERIFY(panelTexts.contains("Searching . . . " + gearbox));
        QCOMPARE(e2e::TakeMessages(), QStringList{kNotice});
        QCOMPARE(listedInGearbox(), 8);
        const int rows = window->ListViewFiles->Count();
        // The list and the collection behind it must stay in step even when the search is cut
        // short.
        QCOMPARE(rows, int(gFiles->Count()));
        QVERIFY2(rows < 15, qPrintable(QString::number(rows)));  // of the 15 under Designs
        for (int row = 1; row <= rows; ++row) {
            QVERIFY(window->ListViewFiles->SubItem(row, 3) != demo + "/Designs/Pump/Motor");
        }
        QVERIFY(RowSummaries().contains("Input Shaft.kpt|Input Shaft|erik|1|ticked"));
        QVERIFY(RowSummaries().contains("Housing.kpt|Gearbox Housing|anna|2|ticked"));
        QVERIFY(RowSummaries().contains("Gearbox.kdw|Gearbox Drawing|available|available|clear"));
        QVERIFY(window->ListBoxDirs.IsEmpty());
        QVERIFY(!window->ListSaved);
        QCOMPARE(window->SearchPath, demo + "/Designs");
        VerifyWindow(kUnnamedReportTitle, kFoundList, kOtherUser, "Tessaly");
        VerifyFiles();
    }

    void checkIn() {
        for (const QString& name : kEriksParts) {
            // The list now comes from the search, so its rows needn't stand where the assembly put
            // them. They are looked up by name.
            SelectRow(*window->ListViewFiles, RowOf(*window->ListViewFiles, name));
        }
        window->mnuUnreserveSelectedFiles->trigger();

        QCOMPARE(e2e::TakeMessages(), QStringList());
        for (const QString& name : kEriksParts) {
            const int row = RowOf(*window->ListViewFiles, name);
            QCOMPARE(window->ListViewFiles->Text(row), kFreeDocumentMark);
            QCOMPARE(window->ListViewFiles->SubItem(row, 1), kFreeDocumentMark);
            QCOMPARE(window->ListViewFiles->SubItem(row, 5), kFreeDocumentMark);
            QVERIFY(!window->ListViewFiles->Checked(row));
        }
        // Equal to the demo holders again: the three entries for erik are gone and the 4 others
        // are untouched.
        VerifyServer(workbench, kStartUser, demoHolders);
        // Opens the store directly, because a free row shows only the free mark and no version.
        // The check-in must have left each part at version 2.
        const auto store = MirrowStore::Open(home);
        for (const QString& name : kEriksParts) {
            QCOMPARE(store->ReadDocument(CanonicalPath(gearbox + '/' + name)).version, 2);
        }
        VerifyFiles();
        VerifyWindow(kUnnamedReportTitle, kFoundList, kOtherUser, "Tessaly");
    }

    void close() {
        DialogScript::AnswerButton(BoxAnswer::No);  // the searched list is given up
        window->mnuExit->trigger();
        QCOMPARE(e2e::TakeMessages(), QStringList{kSaveQuestion});
        QVERIFY(!window->isVisible());
        QVERIFY(!gServer);
        // Comes after the visibility check, which still needs the window object. For the same
        // reason VerifyWindow isn't used any more from here.
        window.Close();
        // Back on the project that was active when the tool started.
        VerifyServer(teamShared, kStartUser, demoHolders);
        VerifyFiles();
    }

private:
    // One string for each row: file name, description, holder, sub-item 5 and the check box, as in
    // "Housing.kpt|Gearbox Housing|anna|2|ticked".
    QStringList RowSummaries() const {
        QStringList rows;
        const ListView& list = *window->ListViewFiles;
        for (int row = 1; row <= list.Count(); ++row) {
            rows << QStringList{list.SubItem(row, 2), list.SubItem(row, 4), list.Text(row),
                                list.SubItem(row, 5), list.Checked(row) ? "ticked" : "clear"}
                        .join('|');
        }
        return rows;
    }

    // Hidden files are included, so a leftover temporary file beside the reports changes the
    // count. The map sorts by name, which keeps comparisons independent of the folder's order.
    QMap<QString, QByteArray> ReportFiles() const {
        QMap<QString, QByteArray> files;
        for (const QString& name : QDir(reports).entryList(QDir::Files | QDir::Hidden)) {
            files.insert(name, ReadAll(reports + '/' + name));
        }
        return files;
    }

    // Compares the file with the list now on screen, so it only works while that list is the one
    // saved. After New the cells have to be kept beforehand instead.
    void VerifyWorkbook(const QString& path) {
        const xlrdreadback::Result read = xlrdreadback::Read(path);
        QVERIFY2(read.ok, qPrintable(read.error));
        QCOMPARE(read.sheets.size(), 1);
        QCOMPARE(read.sheets[0].name, kReportSheetName);
        QCOMPARE(read.sheets[0].cells,
                 xlrdreadback::Padded(ReportCells(*window->ListViewFiles), 6));
    }

    // Reads the state afresh from the server folder rather than from the window. The holders must
    // match exactly, so an extra check-out fails as well as a missing one. A failed QCOMPARE
    // leaves only this helper; the calling step is marked failed but runs on.
    void VerifyServer(const QString& activeProject, const QString& userName,
                      const QMap<QString, QString>& holders) {
        const e2e::ServerState state = e2e::ReadServerState(home);
        QCOMPARE(state.activeProject, activeProject);
        QCOMPARE(state.userName, userName);
        QCOMPARE(state.holders, holders);
    }

    // The user's files byte for byte, no temporary project anywhere, the reports as last saved.
    void VerifyFiles() {
        QCOMPARE(e2e::TempProjects(scratch.path()), QStringList());
        // Reports change along the way and are compared with their own baseline, so they are taken
        // out of the user's files first.
        QMap<QString, QByteArray> now = e2e::UserFiles(scratch.path(), home);
        for (const QString& name : ReportFiles().keys()) {
            now.remove(reports + '/' + name);
        }
        // The path follows from XDG_STATE_HOME as set in initTestCase. Removing it does nothing if
        // no log was written.
        const QString errorLog = scratch.filePath("state/korvane-tessaly/") + kErrorLogName;
        now.remove(errorLog);
        QCOMPARE(now, userFiles);
        QCOMPARE(ReportFiles(), reportFiles);
    }

    // The user is the one check-outs are made for, which can differ from the server's user name.
    // The command check returns those that differ from the situation, so a failure names them.
    void VerifyWindow(const QString& caption, const WindowSituation& situation, const QString& user,
                      const QString& mode) {
        QCOMPARE(window->windowTitle(), caption);
        QCOMPARE(CommandsShownOtherwise(*window, situation), QStringList());
        QCOMPARE(window->StatusPanel1->text(), "User name: " + user);
        QCOMPARE(window->StatusPanel2->text(), "Multi-User mode: " + mode);
        QCOMPARE(CurrentMousePointer(), PointerShape::Normal);
    }

    // Declared first and so destroyed last: the folder is deleted only after the window member is
    // gone.
    QTemporaryDir scratch;
    QString home;
    QString demo;
    QString reports;
    QString workbench;
    QString teamShared;
    QString gearbox;
    QMap<QString, QByteArray> userFiles;
    QMap<QString, QByteArray> reportFiles;
    // Maps a document's canonical path to the user who holds it; free documents have no entry.
    QMap<QString, QString> demoHolders;
    StartedWindow window;
};

QTEST_MAIN(RoadTest)
#include "tst_road.moc"
