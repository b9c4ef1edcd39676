/*
 * Drives the main window through saving, keeping and dropping a list as a text report, with each
 * message box and file dialog answered from a script. A test fills gFiles and the list view,
 * queues answers with ScriptAnswers and then calls a window command, which uses up the answers in
 * the order it asks; so they must be queued before the call. Afterwards the tests compare the
 * dialogs shown, the window title, the ListSaved flag and the bytes on disk. The window, gFiles
 * and the dialog script are shared state, so init starts the window again and clears the shown
 * dialogs each time.
 */
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "../support/TestFiles.h"
#include "../support/WindowFixtures.h"
#include "Dialogs.h"
#include "FileFormats.h"
#include "ListView.h"
#include "clsFiles.h"
#include "frmMain.h"

namespace {

// ShownKinds compares the whole text, so any change of wording, even of the space before the
// question mark, turns "question" into "other".
const QString kSaveQuestion = QStringLiteral("Do you want to save the display content ?");
// Differs from the two-row report, so an untouched earlier.txt can be told from an overwritten
// one.
const QByteArray kEarlierReport = "earlier report\r\n";
// The exact bytes expected for the records of ShowTwoRows: user, time, file name, folder, browser
// name and version, joined by '|', with CR LF after each row.
const QByteArray kTwoRowReport =
    "available|available|frame.kam|/designs|Frame|available\r\n"
    "anna|2024-03-01 10:15:00|bolt.kpt|/designs|Bolt|7\r\n";

FileRecord Record(const QString& by, const QString& time, const QString& name,
                  const QString& browserName, const QString& version) {
    auto record = std::make_shared<clsFile>();
    // The reservation takes the version third, while this function takes it last.
    record->SetReservation({by, time, version});
    record->SetFileName(name);
    record->SetFilePath(QStringLiteral("/designs"));
    record->SetBrowserName(browserName);
    return record;
}

}  // namespace

class ReportsWindowTest : public QObject {
    Q_OBJECT

private:
    // Created by init and deleted by cleanup, which also removes the reports in it. PathOf and
    // ShownKinds dereference it, so they work only between the two.
    QTemporaryDir* folder_ = nullptr;
    StartedWindow window_;

    QString PathOf(const QString& name) const { return folder_->filePath(name); }

    // A list of two rows shown from two records, as after an open or a search.
    void ShowTwoRows() {
        // A new collection replaces the old one, so a second call in the same test gives two
        // records again and not four.
        gFiles = std::make_unique<clsFiles>();
        gFiles->Add(Record("available", "available", "frame.kam", "Frame", "available"));
        gFiles->Add(Record("anna", "2024-03-01 10:15:00", "bolt.kpt", "Bolt", "7"));
        window_->FillRowsFromRecords();
    }

    // Queues one answer for each word, first word first. A word that is none of the five keywords
    // is a file name in the test folder: "yes report.txt" queues the Yes button and then the path
    // of report.txt. File names must have no spaces, because the line is split there.
    void ScriptAnswers(const QString& answers) {
        for (const QString& answer : answers.split(' ', Qt::SkipEmptyParts)) {
            if (answer == "yes") {
                DialogScript::AnswerButton(BoxAnswer::Yes);
            } else if (answer == "no") {
                DialogScript::AnswerButton(BoxAnswer::No);
            } else if (answer == "ok") {
                DialogScript::AnswerButton(BoxAnswer::OK);
            } else if (answer == "escape") {
                DialogScript::Answer(ScriptedAnswer::Dismiss());
            } else if (answer == "cancel-dialog") {
                DialogScript::Answer(ScriptedAnswer::Cancel());
            } else {
                DialogScript::Answer(ScriptedAnswer::File(PathOf(answer), kTextReportType));
            }
        }
    }

    // The boxes and dialogs shown, as "question", "save-dialog", "replace", "error", "other".
    QStringList ShownKinds() const {
        QStringList kinds;
        // The branches run from the strictest match to the loosest. A save question with the right
        // words but the wrong buttons, icon or title falls through to "other" and fails the
        // comparison.
        for (const ShownDialog& dialog : DialogScript::Shown()) {
            if (dialog.kind == DialogKind::SaveFile) {
                kinds << "save-dialog";
            } else if (dialog.text == kSaveQuestion && dialog.buttons == BoxButtons::YesNo &&
                       dialog.icon == BoxIcon::None && dialog.title == "Korvane Tessaly") {
                kinds << "question";
            } else if (dialog.text.startsWith("Do you want to override")) {
                kinds << "replace";
            } else if (dialog.icon == BoxIcon::Exclamation &&
                       dialog.text.contains(folder_->path())) {
                kinds << "error";
            } else {
                // Keeps the text, so that a failed comparison prints which box was not expected.
                kinds << "other: " + dialog.text;
            }
        }
        return kinds;
    }

private slots:
    void init() {
        folder_ = new QTemporaryDir;
        QVERIFY(folder_->isValid());
        window_.Begin();
        QVERIFY(window_.Start());
        window_->SaveDialog.filterIndex = kTextReportType;
        // Boxes recorded while the window started would otherwise count in ShownKinds and in the
        // size checks.
        DialogScript::ClearShown();
    }

    void cleanup() {
        window_.End();
        delete folder_;
    }

    void checkUnsavedList_data() {
        QTest::addColumn<QString>("list");  // "none", "empty" or "rows"
        QTest::addColumn<bool>("listSaved");
        QTest::addColumn<QString>("title");  // "%D" stands for the test folder
        QTest::addColumn<QString>("answers");
        // True means that the user asked for a save and it did not happen, so the caller must keep
        // the list. Answering No gives false.
        QTest::addColumn<bool>("result");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QString>("written");  // the file holding the two rows afterwards

        const QString unnamed = kUnnamedReportTitle;
        // Qt calls the _data function before init has made the folder for the first row, so the
        // title carries %D and checkUnsavedList fills in the path.
        const QString savedTo = kReportTitlePrefix + "%D/earlier.txt";
        // In this row and the next the list counts as unsaved, yet there is nothing to lose, so no
        // question comes.
        QTest::newRow("no collection")
            << "none" << false << unnamed << "" << false << QStringList{} << "";
        QTest::newRow("empty collection")
            << "empty" << false << unnamed << "" << false << QStringList{} << "";
        // Here there are rows, and the flag alone keeps the question away.
        QTest::newRow("saved list")
            << "rows" << true << savedTo << "" << false << QStringList{} << "";
        QTest::newRow("no") << "rows" << false << unnamed << "no" << false
                            << QStringList{"question"} << "";
        // Escape and the close button do not answer the question; it waits for Yes or No.
        QTest::newRow("escape, then no") << "rows" << false << unnamed << "escape escape no"
                                         << false << QStringList{"question"} << "";
        QTest::newRow("escape, then yes, saved through the dialog")
            << "rows" << false << unnamed << "escape yes report.txt" << false
            << QStringList{"question", "save-dialog"} << "report.txt";
        QTest::newRow("yes, dialog cancelled")
            << "rows" << false << unnamed << "yes cancel-dialog" << true
            << QStringList{"question", "save-dialog"} << "";
        QTest::newRow("yes, saved through the dialog")
            << "rows" << false << unnamed << "yes report.txt" << false
            << QStringList{"question", "save-dialog"} << "report.txt";
        // The file earlier.txt exists already, so choosing it brings the replace question, and No
        // there counts as a save that did not happen.
        QTest::newRow("yes, replacement declined")
            << "rows" << false << unnamed << "yes earlier.txt no" << true
            << QStringList{"question", "save-dialog", "replace"} << "";
        // The title names a report, so Yes writes to that path with neither a save dialog nor a
        // replace question.
        QTest::newRow("yes, changed list rewritten in place")
            << "rows" << false << savedTo << "yes" << false << QStringList{"question"}
            << "earlier.txt";
        // The folder "gone" is not created, so the write fails; "ok" closes the error box.
        QTest::newRow("yes, write failed")
            << "rows" << false << kReportTitlePrefix + "%D/gone/report.txt"
            << "yes ok" << true << QStringList{"question", "error"} << "";
    }

    void checkUnsavedList() {
        QFETCH(QString, list);
        QFETCH(bool, listSaved);
        QFETCH(QString, title);
        QFETCH(QString, answers);
        QFETCH(bool, result);
        QFETCH(QStringList, shown);
        QFETCH(QString, written);

        // Written for each row, so that the rows that must not write can show it by unchanged
        // bytes.
        QFile earlier(PathOf("earlier.txt"));
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write(kEarlierReport);
        earlier.close();
        if (list == "rows") {
            ShowTwoRows();
        } else if (list == "empty") {
            gFiles = std::make_unique<clsFiles>();
        } else {
            // No collection at all, which is a different case from a collection with no records.
            gFiles.reset();
        }
        title.replace("%D", folder_->path());
        window_->setWindowTitle(title);
        window_->ListSaved = listSaved;
        ScriptAnswers(answers);

        QCOMPARE(window_->CheckUnsavedList(), result);
        QCOMPARE(ShownKinds(), shown);
        // An answer left over means that a dialog the row counts on did not come up.
        QCOMPARE(DialogScript::PendingAnswers(), 0);
        // The check leaves the flag alone even after a successful save; storing it is up to the
        // commands that call it.
        QCOMPARE(window_->ListSaved, listSaved);
        if (written.isEmpty()) {
            QCOMPARE(window_->windowTitle(), title);
            QCOMPARE(ReadAll(PathOf("earlier.txt")), kEarlierReport);
        } else {
            QCOMPARE(ReadAll(PathOf(written)), kTwoRowReport);
            QCOMPARE(window_->windowTitle(), kReportTitlePrefix + PathOf(written));
        }
    }

    // Save and Save As store whether the list was saved; a cancel makes a saved list unsaved.
    void saveCommandsSetListSaved() {
        ShowTwoRows();
        ScriptAnswers("report.txt");
        window_->mnuSave_Click();
        QVERIFY(window_->ListSaved);
        QCOMPARE(DialogScript::Shown().constFirst().title, QStringLiteral("Save"));
        const QString savedTitle = kReportTitlePrefix + PathOf("report.txt");
        QCOMPARE(window_->windowTitle(), savedTitle);

        window_->mnuSave_Click();  // plain Save: no dialog, no question
        QVERIFY(window_->ListSaved);
        QCOMPARE(DialogScript::Shown().size(), 1);

        ScriptAnswers("cancel-dialog");
        window_->mnuSaveAs_Click();
        QCOMPARE(DialogScript::Shown().constLast().title, QStringLiteral("Save As"));
        // A cancelled Save As changes the flag only: the title and the file stay as the first save
        // left them.
        QVERIFY(!window_->ListSaved);
        QCOMPARE(window_->windowTitle(), savedTitle);
        QCOMPARE(ReadAll(PathOf("report.txt")), kTwoRowReport);
    }

    // A list emptied by deleting every row is saved empty in place, asks nothing before New,
    // and a list shown again afterwards is saved whole.
    void saveAfterDeletingEveryRow() {
        ShowTwoRows();
        ScriptAnswers("report.txt");
        window_->mnuSave_Click();
        window_->mnuSelectAll_Click();
        window_->mnuDeleteItems_Click();
        QVERIFY(!window_->ListSaved);

        // The title still names report.txt from the first save, so no dialog comes and no answer
        // is queued.
        window_->mnuSave_Click();
        QVERIFY(window_->ListSaved);
        QCOMPARE(ReadAll(PathOf("report.txt")), QByteArray());
        // With the flag back at false, only the lack of rows can explain that nothing is asked.
        window_->ListSaved = false;
        QVERIFY(!window_->CheckUnsavedList());

        ShowTwoRows();
        window_->mnuSave_Click();
        QCOMPARE(ReadAll(PathOf("report.txt")), kTwoRowReport);
        QCOMPARE(DialogScript::Shown().size(), 1);  // the first save's dialog only
    }

    // New stops when the save that the user asked for did not happen.
    void newKeepsTheListWhenTheSaveFailed() {
        ShowTwoRows();
        ScriptAnswers("yes cancel-dialog");
        window_->mnuNew_Click();
        QCOMPARE(window_->ListViewFiles->Count(), 2);
        QCOMPARE(gFiles->Count(), 2);

        // The first New used up both of its answers, so the second one needs its own.
        ScriptAnswers("no");
        window_->mnuNew_Click();
        QCOMPARE(window_->ListViewFiles->Count(), 0);
        QCOMPARE(window_->windowTitle(), kUnnamedReportTitle);
    }

    // Closing keeps the records only when the save the user asked for did not happen; the
    // window closes either way.
    void closeRequest_data() {
        QTest::addColumn<QString>("answers");
        QTest::addColumn<bool>("recordsKept");
        QTest::newRow("no") << "no" << false;
        QTest::newRow("yes, saved") << "yes report.txt" << false;
        QTest::newRow("yes, cancelled") << "yes cancel-dialog" << true;
    }

    void closeRequest() {
        QFETCH(QString, answers);
        QFETCH(bool, recordsKept);
        ShowTwoRows();
        // Shown first, because the check that closing hid the window would otherwise prove
        // nothing.
        window_->show();
        ScriptAnswers(answers);
        QVERIFY(window_->close());
        QVERIFY(!window_->isVisible());
        QCOMPARE(DialogScript::PendingAnswers(), 0);
        // ShowTwoRows made the pointer non-null, so null here means that closing let the records
        // go.
        QCOMPARE(gFiles != nullptr, recordsKept);
    }
};

// The moc output is included below because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(ReportsWindowTest)
#include "tst_reports_window.moc"
