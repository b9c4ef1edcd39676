/*
 * Checks how the rows of a list are saved as a text report or as a workbook, mostly through
 * SaveReport with its dialogs answered from DialogScript, and in a few tests straight through
 * WriteTextReport and WriteSpreadsheetReport. Each test starts from a new folder, window and
 * filled list, queues its answers in the order the dialogs will come, saves, and then looks at the
 * dialogs shown, the window title, the files and the folder. The window title is input as well as
 * result: a plain save takes the report's path from it, and a save that succeeds puts the path
 * there. Text reports are compared byte for byte, while workbooks are mostly read back cell by
 * cell through xlrdreadback.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>
#include <csignal>
#include <optional>

#include "../support/FileSizeLimit.h"
#include "../support/ListRows.h"
#include "../support/SheetRows.h"
#include "../support/ShownHeaders.h"
#include "../support/TestFiles.h"
#include "../support/XlrdReadBack.h"
#include "Dialogs.h"
#include "FileFormats.h"
#include "FileSystem.h"
#include "ListView.h"
#include "Pointer.h"
#include "WorkbookWriter.h"

namespace {

// Stands in a file before a save. It has no "|" in it, so it can't equal a report of the test
// rows, and finding these bytes afterwards shows that the file was left alone.
const QString kEarlierReport = QStringLiteral("earlier report\r\n");
// The report types are used as filter indexes into this list, so its order has to agree with them.
const QStringList kFilters = {QStringLiteral("Excel 2002 Format (*.xls)|*.xls"),
                              QStringLiteral("Tessaly Report (*.txt)|*.txt")};
// Shares an int column with the BoxAnswer values, so it must stay different from each of those.
constexpr int kNoQuestion = -1;

// Looks at the first eight bytes only, the signature of an OLE compound file. That is enough to
// tell a workbook from a text report, but says nothing about the cells.
bool IsWorkbookFile(const QByteArray& bytes) {
    return bytes.startsWith(QByteArray::fromHex("D0CF11E0A1B11AE1"));
}

// The rows are chosen to differ under each check: sorting by user, file name or path gives three
// different orders, one text isn't ASCII, one field is empty, and only the second row has a user
// other than "available".
const QList<QStringList> kThreeRows = {
    {"available", "available", "frame.kam", "/designs/frame", "Frame", "available"},
    {"anna", "2024-03-01 10:15:00", "bolt.kpt", "/designs/parts", QString::fromUtf8("Bolt é"), "7"},
    {"available", "available", "base.kdw", "/designs/drawings", "", "available"}};

}  // namespace

// Qt Test calls init before and cleanup after every test function, and again for every data row,
// so no row sees files, dialogs or titles left by another.
class tst_FileFormats : public QObject {
    Q_OBJECT

private:
    // Made in init and deleted in cleanup. The data functions run before init has made the folder
    // for their rows, so they can't use any of these pointers.
    QTemporaryDir* folder_ = nullptr;
    QWidget* window_ = nullptr;
    ListView* list_ = nullptr;
    // Its filterIndex holds the type last chosen before a save; the tests set it before they call
    // SaveReport.
    FileDialogRequest saveDialog_;

    // Takes a relative name only, as QTemporaryDir::filePath gives an empty string for an absolute
    // one. The file need not exist.
    QString PathOf(const QString& relative) const { return folder_->filePath(relative); }
    ReportWindow Target() { return {*window_, *list_, saveDialog_}; }

    // Replaces the whole content of the list. The first field of a row becomes the item's text and
    // the next five its subitems, so row[1] goes to subItems[0] and row[5] to subItems[4]; the
    // keys run A1, A2 and so on.
    void Fill(const QList<QStringList>& rows) {
        list_->Clear();
        std::vector<ListItem> items;
        int key = 0;
        for (const QStringList& row : rows) {
            // The reference holds only until the next emplace_back, which may move the items, so
            // each item is completed within its own round.
            ListItem& item = items.emplace_back();
            item.key = QStringLiteral("A%1").arg(++key);
            item.text = row.value(0);
            // QStringList::value gives an empty string past the end, so a row with fewer than six
            // fields is filled up with empty ones.
            for (int k = 0; k < 5; ++k) {
                item.subItems[k] = row.value(k + 1);
            }
            // Of kThreeRows only the row of "anna" is checked.
            item.checked = item.text != QStringLiteral("available");
        }
        list_->AddItems(std::move(items));
    }

    // Every file in the test folder, hidden ones (a left-over temporary file) included.
    QStringList FolderEntries() const {
        // Sorted by name, so that two listings can be compared directly. Only the top level is
        // listed: a file inside a subfolder doesn't show up here.
        return QDir(folder_->path())
            .entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }

    // Builds the expected bytes without the writer under test. An empty field leaves two
    // separators side by side, a "|" inside a text isn't escaped, and no rows at all give no
    // bytes, not even a header.
    static QByteArray TextReportOf(const QList<QStringList>& rows) {
        QByteArray bytes;
        for (const QStringList& row : rows) {
            bytes += row.join('|').toUtf8() + "\r\n";
        }
        return bytes;
    }

private slots:
    void init() {
        folder_ = new QTemporaryDir;
        QVERIFY(folder_->isValid());
        window_ = new QWidget;
        window_->setWindowTitle(kUnnamedReportTitle);
        list_ = new ListView(window_);
        list_->SetColumns(kShownHeaders, {1800, 3000, 2400, 2400, 2400, 1200});
        Fill(kThreeRows);
        // A fresh request for each test, so that a filter index set by one data row can't reach
        // the next.
        saveDialog_ = FileDialogRequest{};
        saveDialog_.filters = kFilters;
        saveDialog_.filterIndex = 1;
        DialogScript::Start();
    }

    // Also runs after a failed check, which only leaves the test function. The list was created
    // with the window as its parent and goes with it, so it has no delete of its own.
    void cleanup() {
        DialogScript::Stop();
        delete window_;
        delete folder_;
    }

    // The save flow. Paths are relative to the test folder; "%D" in a title stands for it.
    void saveFlow_data() {
        // Streamed values are matched to these columns by position and type, so a new column needs
        // a value in every row below. Plain string literals are stored as QString.
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("saveAs");
        QTest::addColumn<int>("typeBefore");
        QTest::addColumn<QString>("existing");      // a file there before, "" for none
        QTest::addColumn<QString>("dialogAnswer");  // "" when no dialog, "cancel" to cancel
        QTest::addColumn<int>("dialogType");
        QTest::addColumn<int>("replaceAnswer");  // kNoQuestion when the question must not come
        QTest::addColumn<bool>("saved");
        QTest::addColumn<QString>("written");  // the report file, "" when nothing is written
        QTest::addColumn<int>("writtenType");

        const QString unnamed = kUnnamedReportTitle;
        // The folder's name isn't known yet when the rows are built, hence the "%D", which
        // saveFlow replaces.
        const QString savedAs = kReportTitlePrefix + "%D/report.txt";
        const int none = kNoQuestion;
        const int yes = int(BoxAnswer::Yes);
        const int no = int(BoxAnswer::No);
        const int cancel = int(BoxAnswer::Cancel);
        const int xls = kSpreadsheetReportType;
        const int txt = kTextReportType;
        // title, save as, type before, existing, dialog answer, type chosen, question, saved,
        // written, type written
        QTest::newRow("unnamed, text")
            << unnamed << false << xls << ""
            << "report.txt" << txt << none << true << "report.txt" << txt;
        QTest::newRow("unnamed, workbook")
            << unnamed << false << txt << ""
            << "report.xls" << xls << none << true << "report.xls" << xls;
        // With nothing written, the dialog type and the written type are not looked at, so 0 fills
        // both places.
        QTest::newRow("unnamed, cancelled") << unnamed << false << xls << ""
                                            << "cancel" << 0 << none << false << "" << 0;
        // The report named in the title is replaced without a dialog or a question, although it
        // exists.
        QTest::newRow("second plain save") << savedAs << false << txt << "report.txt"
                                           << "" << 0 << none << true << "report.txt" << txt;
        // The title ends in .txt while the workbook filter is set: the name decides and a text
        // report is expected.
        QTest::newRow("plain save writes the type of the name, not the one last chosen")
            << savedAs << false << xls << "report.txt"
            << "" << 0 << none << true << "report.txt" << txt;
        QTest::newRow("workbook name typed with the text type chosen")
            << unnamed << false << txt << ""
            << "pump.xls" << txt << none << true << "pump.xls" << xls;
        QTest::newRow("text name typed with the workbook type chosen")
            << unnamed << false << xls << ""
            << "pump.txt" << xls << none << true << "pump.txt" << txt;
        QTest::newRow("extension in capitals")
            << unnamed << false << txt << ""
            << "PUMP.XLS" << txt << none << true << "PUMP.XLS" << xls;
        // ".2" is not one of the report extensions, so the name counts as having none and the
        // chosen type adds its own: "Report v1.2" becomes "Report v1.2.xls".
        QTest::newRow("dot inside the name is no extension")
            << unnamed << false << txt << ""
            << "Report v1.2" << xls << none << true << "Report v1.2.xls" << xls;
        // A missing earlier report is written anew at the path in the title, still without a
        // dialog.
        QTest::newRow("plain save, earlier report gone")
            << savedAs << false << txt << ""
            << "" << 0 << none << true << "report.txt" << txt;
        QTest::newRow("save as onto existing, yes")
            << savedAs << true << txt << "other.txt"
            << "other.txt" << txt << yes << true << "other.txt" << txt;
        QTest::newRow("save as onto existing, no") << savedAs << true << txt << "other.txt"
                                                   << "other.txt" << txt << no << false << "" << 0;
        QTest::newRow("save as onto existing, cancel")
            << savedAs << true << txt << "other.txt"
            << "other.txt" << txt << cancel << false << "" << 0;
        QTest::newRow("unnamed onto existing, yes")
            << unnamed << false << xls << "report.xls"
            << "report.xls" << xls << yes << true << "report.xls" << xls;
        QTest::newRow("save as, cancelled") << savedAs << true << txt << ""
                                            << "cancel" << 0 << none << false << "" << 0;
        // The path itself contains " - ", as the title prefix does, so a path cut at the last dash
        // of the title would come out as "v2.txt" and fail here.
        QTest::newRow("title path with dashes")
            << kReportTitlePrefix + "%D/my-report - v2.txt" << false << txt << "my-report - v2.txt"
            << "" << 0 << none << true << "my-report - v2.txt" << txt;
        QTest::newRow("no extension, text")
            << unnamed << false << xls << ""
            << "Tessaly Report" << txt << none << true << "Tessaly Report.txt" << txt;
        QTest::newRow("no extension, workbook")
            << unnamed << false << txt << ""
            << "Tessaly Report" << xls << none << true << "Tessaly Report.xls" << xls;
        // The name typed doesn't exist, but the completed one does. The question must therefore
        // come after the extension is added, or "Tessaly Report.txt" would be replaced unasked.
        QTest::newRow("no extension, completed name exists")
            << unnamed << false << xls << "Tessaly Report.txt"
            << "Tessaly Report" << txt << no << false << "" << 0;
        // An extension other than the two report types is kept as part of the name and the chosen
        // one is added behind it.
        QTest::newRow("other extension completed")
            << unnamed << false << xls << ""
            << "report.csv" << txt << none << true << "report.csv.txt" << txt;
    }

    // One run of a row: set the scene, queue the answers, save once, then compare the dialogs and
    // the traces on disk with the row.
    void saveFlow() {
        QFETCH(QString, title);
        QFETCH(bool, saveAs);
        QFETCH(int, typeBefore);
        QFETCH(QString, existing);
        QFETCH(QString, dialogAnswer);
        QFETCH(int, dialogType);
        QFETCH(int, replaceAnswer);
        QFETCH(bool, saved);
        QFETCH(QString, written);
        QFETCH(int, writtenType);

        // The local title is changed too, since it is compared with the window's title later when
        // nothing may have been written.
        title.replace("%D", folder_->path());
        window_->setWindowTitle(title);
        saveDialog_.filterIndex = typeBefore;
        if (!existing.isEmpty()) {
            WriteBytes(PathOf(existing), kEarlierReport.toUtf8());
        }
        // "cancel" is a reserved word in this column and can't be used as a file name.
        if (dialogAnswer == "cancel") {
            DialogScript::Answer(ScriptedAnswer::Cancel());
        } else if (!dialogAnswer.isEmpty()) {
            DialogScript::Answer(ScriptedAnswer::File(PathOf(dialogAnswer), dialogType));
        }
        // Queued after the file answer because the question about replacing comes after the file
        // dialog.
        if (replaceAnswer != kNoQuestion) {
            DialogScript::AnswerButton(BoxAnswer(replaceAnswer));
        }
        // Taken after the existing file is written, so that the file belongs to the state before
        // the save.
        const QStringList entriesBefore = FolderEntries();
        // Only the difference counts, so hourglasses shown by earlier tests don't matter.
        const int hourglassBefore = HourglassCount();

        QCOMPARE(SaveReport(Target(), "Tessaly Report", saveAs), saved);

        // The dialogs, in order, and nothing else.
        const QList<ShownDialog> shown = DialogScript::Shown();
        // An answer still waiting means that an expected dialog didn't come.
        QCOMPARE(DialogScript::PendingAnswers(), 0);
        // Walks through the shown dialogs in step with the row; at the end it must equal their
        // number, which catches a dialog too many. A cancelled file dialog counts as shown.
        int next = 0;
        if (!dialogAnswer.isEmpty()) {
            QVERIFY(shown.size() > next);
            QCOMPARE(shown[next].kind, DialogKind::SaveFile);
            QCOMPARE(shown[next].defaultText, QString("Tessaly Report"));
            QCOMPARE(shown[next].initialFolder, FsProgramFolder());
            QCOMPARE(shown[next].filters, kFilters);
            QCOMPARE(shown[next].filterIndex, typeBefore);
            // The dialog is not asked to complete names. The rows without an extension still
            // expect one, so it has to be added after the dialog has answered.
            QCOMPARE(shown[next].defaultSuffix, QString());
            ++next;
        }
        if (replaceAnswer != kNoQuestion) {
            QVERIFY(shown.size() > next);
            QCOMPARE(shown[next].kind, DialogKind::Message);
            QCOMPARE(shown[next].title, QString("Korvane Tessaly"));
            // Compared letter for letter, so a change of the wording must be made here as well.
            QCOMPARE(shown[next].text, QString("Do you want to override excisting file ?"));
            QCOMPARE(shown[next].buttons, BoxButtons::YesNoCancel);
            QCOMPARE(shown[next].icon, BoxIcon::None);
            ++next;
        }
        QCOMPARE(shown.size(), next);
        QCOMPARE(CurrentMousePointer(), PointerShape::Normal);

        // A refused or cancelled save must leave no trace: same title, same folder listing, same
        // bytes in the existing file, and no hourglass shown.
        if (written.isEmpty()) {
            QCOMPARE(window_->windowTitle(), title);
            QCOMPARE(FolderEntries(), entriesBefore);
            if (!existing.isEmpty()) {
                QCOMPARE(ReadAll(PathOf(existing)), kEarlierReport.toUtf8());
            }
            QCOMPARE(HourglassCount(), hourglassBefore);
            return;
        }
        // The title shows the name after completion, not as typed, since the next plain save goes
        // by it.
        QCOMPARE(window_->windowTitle(), kReportTitlePrefix + PathOf(written));
        QCOMPARE(HourglassCount(), hourglassBefore + 1);
        const QByteArray bytes = ReadAll(PathOf(written));
        if (writtenType == kTextReportType) {
            QCOMPARE(bytes, TextReportOf(kThreeRows));
        } else {
            QVERIFY(IsWorkbookFile(bytes));
        }
        // Replacing a file leaves the listing as it was, while a new file adds one name, put in
        // its sorted place to match FolderEntries.
        QStringList expectedEntries = entriesBefore;
        if (!expectedEntries.contains(written)) {
            expectedEntries.append(written);
            expectedEntries.sort();
        }
        QCOMPARE(FolderEntries(), expectedEntries);  // no temporary file left behind
    }

    // The exact bytes: six fields joined by "|", CR LF after every line, UTF-8 (the locale's
    // encoding here), no byte-order mark.
    void threeRowTextReport() {
        // The expected bytes are written out by hand, which also ties down the format that
        // TextReportOf assumes in the other tests. The rows are those that init put into the list.
        const QString path = PathOf("three.txt");
        WriteTextReport(*window_, *list_, path);
        QCOMPARE(ReadAll(path),
                 QByteArray("available|available|frame.kam|/designs/frame|Frame|available\r\n"
                            "anna|2024-03-01 10:15:00|bolt.kpt|/designs/parts|Bolt \xC3\xA9|7\r\n"
                            "available|available|base.kdw|/designs/drawings||available\r\n"));
        QCOMPARE(window_->windowTitle(), "Korvane Tessaly - " + path);
    }

    // Text of every length in UTF-8, from ASCII to characters outside the Basic Multilingual
    // Plane, in lists where some lines take three or four bytes a unit: the bytes are those of
    // Qt's own encoder, whatever the mix, also in lists long enough to be encoded in several
    // pieces at once.
    void textReportOfEveryCharacterWidth() {
        // A fixed seed, so that a failure comes back with the same texts on the next run.
        QRandomGenerator random(1222);
        // Picks one of four ranges first and then a character in it, so that UTF-8 lengths of one,
        // two, three and four bytes are equally likely. None of the ranges touches the surrogates.
        // A "|" can come up, and the writer is expected to leave it as it is, just as TextReportOf
        // does.
        const auto character = [&]() -> QString {
            const char32_t ranges[][2] = {
                {0x20, 0x7E}, {0xA0, 0x7FF}, {0x3000, 0x9FFF}, {0x1F300, 0x1FAFF}};
            const auto& range = ranges[random.bounded(4)];
            // bounded leaves out its upper end, so 1 is added to reach the last character: 0x7E -
            // 0x20 + 1 = 95 choices for the first range.
            const char32_t c = range[0] + random.bounded(range[1] - range[0] + 1);
            // A character of the last range becomes two UTF-16 units in the QString, so one
            // character isn't always one unit.
            return QString::fromUcs4(&c, 1);
        };
        // The two random counts lie between 1 and 399; the two fixed ones make the long lists.
        for (const int rowCount :
             {int(random.bounded(1, 400)), int(random.bounded(1, 400)), 4500, 7001}) {
            QList<QStringList> rows;
            for (int row = rowCount; row > 0; --row) {
                QStringList texts;
                // About half the rows are wide, made of one character that takes three bytes for a
                // single UTF-16 unit. Such a row can reach 6 * 199 = 1194 units but 3582 bytes, so
                // room reckoned at fewer than three bytes a unit would not do.
                const bool wide = random.bounded(2) == 0;
                for (int field = 0; field < 6; ++field) {
                    QString text;
                    // The length is drawn once, when the loop starts. It may be 0, which gives an
                    // empty field.
                    for (int length = random.bounded(wide ? 200 : 20); length > 0; --length) {
                        text += wide ? QString::fromUcs4(U"\u4E2D", 1) : character();
                    }
                    texts.append(text);
                }
                rows.append(texts);
            }
            Fill(rows);
            // Every round writes to the same path. A report shorter than the one before would show
            // leftover bytes if the old content weren't fully replaced.
            const QString path = PathOf("widths.txt");
            WriteTextReport(*window_, *list_, path);
            QCOMPARE(ReadAll(path), TextReportOf(rows));
        }
    }

    // Both writers take every row in the list's display order, selected or not.
    void rowsInDisplayOrder_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("sortKey");  // -1 for unsorted
        // 0 is ascending and 1 descending; the value is ignored while sortKey is -1.
        QTest::addColumn<int>("sortOrder");
        QTest::addColumn<QList<QStringList>>("rows");
        QTest::addColumn<QList<int>>("expectedOrder");  // indexes into rows
        const QList<QStringList> rows = kThreeRows;
        for (int type : {kTextReportType, kSpreadsheetReportType}) {
            const char* name = type == kTextReportType ? "text" : "workbook";
            // With no rows, the text report must be an empty file, while the workbook still has
            // its header row.
            QTest::addRow("%s, empty list", name)
                << type << -1 << 0 << QList<QStringList>{} << QList<int>{};
            QTest::addRow("%s, unsorted", name) << type << -1 << 0 << rows << QList<int>{0, 1, 2};
            // Descending puts "available" before "anna". Rows 0 and 2 have the same user and are
            // expected to keep the order in which they were added, hence 0, 2, 1.
            QTest::addRow("%s, by user descending", name)
                << type << 0 << 1 << rows << QList<int>{0, 2, 1};
            // base.kdw, bolt.kpt, frame.kam: exactly the reverse of the order in which they were
            // added.
            QTest::addRow("%s, by file name ascending", name)
                << type << 2 << 0 << rows << QList<int>{2, 1, 0};
            // /designs/drawings, /designs/frame, /designs/parts.
            QTest::addRow("%s, by path ascending", name)
                << type << 3 << 0 << rows << QList<int>{2, 0, 1};
        }
    }

    void rowsInDisplayOrder() {
        QFETCH(int, type);
        QFETCH(int, sortKey);
        QFETCH(int, sortOrder);
        QFETCH(QList<QStringList>, rows);
        QFETCH(QList<int>, expectedOrder);
        Fill(rows);
        // An unsorted row leaves the sort settings of the new list alone, so the rows must come
        // out as they were added.
        if (sortKey >= 0) {
            list_->SetSortKey(sortKey);
            list_->SetSortOrder(sortOrder);
            list_->SetSorted(true);
        }
        // One row is selected so that a writer taking only the selection would fail. The empty
        // list has nothing to select.
        if (list_->Count() > 1) {
            SelectRow(*list_, 2);
        }
        QList<QStringList> expected;
        for (int index : expectedOrder) {
            expected.append(rows[index]);
        }
        saveDialog_.filterIndex = type;
        const QString path = PathOf(type == kTextReportType ? "ordered.txt" : "ordered.xls");
        DialogScript::Answer(ScriptedAnswer::File(path, type));
        // Goes through the dialog with a name that doesn't exist yet, so no question about
        // replacing has to be answered.
        QVERIFY(SaveReport(Target(), "Tessaly Report", true));
        QCOMPARE(window_->windowTitle(), kReportTitlePrefix + path);

        if (type == kTextReportType) {
            QCOMPARE(ReadAll(path), TextReportOf(expected));
            return;
        }
        const xlrdreadback::Result read = xlrdreadback::Read(path);
        QVERIFY2(read.ok, qPrintable(read.error));
        QCOMPARE(read.sheets.size(), 1);
        QCOMPARE(read.sheets[0].name, QString("Tessaly Summary"));
        // The text report has no header line, but the first row of the sheet holds the column
        // titles.
        expected.prepend(kShownHeaders);
        QCOMPARE(read.sheets[0].cells, expected);
    }

    // The workbook as an independent reader sees it.
    void workbookReadBack() {
        const QList<QStringList> rows = {
            {"available", "available", "a.kpt", "/d", "A", "available"},
            {QString::fromUtf8("Jürgen"), "2024-03-01 10:15:00", QString::fromUtf8("Gehäuse €.kam"),
             QString::fromUtf8("/projekte/設計/baugruppen/gehäuse"), QString::fromUtf8("外殼"),
             "12"}};
        Fill(rows);
        const QString path = PathOf("summary.xls");
        WriteSpreadsheetReport(*window_, *list_, path);
        QCOMPARE(window_->windowTitle(), kReportTitlePrefix + path);

        const xlrdreadback::Result read = xlrdreadback::Read(path);
        QVERIFY2(read.ok, qPrintable(read.error));
        // The reader must also have nothing to remark on, not merely manage to read the file.
        QCOMPARE(read.log, QString());
        QCOMPARE(read.sheets.size(), 1);
        const xlrdreadback::Sheet& sheet = read.sheets[0];
        QCOMPARE(sheet.name, QString("Tessaly Summary"));
        QVERIFY(sheet.selected);
        QVERIFY(sheet.visible);
        QCOMPARE(sheet.cells, QList<QStringList>{kShownHeaders} + rows);
        // Each column as wide as its longest text, the header included: "Checked Out By", the
        // time, "Gehäuse €.kam", the folder (its two CJK characters twice as wide as a digit),
        // "Browser Name", "Checked Out Version".
        const QList<int> digits = {14, 19, 13, 33, 12, 19};
        QCOMPARE(sheet.widths.size(), 6);
        for (int c = 0; c < 6; ++c) {
            // For the folder column the count is 10 for "/projekte/", 2 * 2 for the two CJK
            // characters, 12 for "/baugruppen/" and 7 for "gehäuse", 33 in all.
            QCOMPARE(sheet.widths[c], ColumnWidthForDigits(digits[c]));
        }
        // The widths above are compared with the result of ColumnWidthForDigits, which would also
        // agree if it gave the same width for every count. These two lines require that more
        // digits give a wider column.
        QVERIFY(sheet.widths[3] > sheet.widths[1]);
        QVERIFY(sheet.widths[1] > sheet.widths[0]);
    }

    // One path far longer than a cell holds: the workbook is saved all the same, that cell cut to
    // the most it holds, every other cell whole, and a notice names the file and the cell.
    void longCellDoesNotStopTheWorkbook() {
        // "/designs/" has 9 characters, so the text is 509 characters longer than a cell may hold.
        const QString longPath = "/designs/" + QString(kWorkbookMaxCellText + 500, 'p');
        QList<QStringList> rows = kThreeRows;
        rows[1][3] = longPath;
        Fill(rows);
        const QString path = PathOf("long.xls");
        DialogScript::Answer(ScriptedAnswer::File(path, kSpreadsheetReportType));
        // Answers the notice, which comes after the file dialog.
        DialogScript::AnswerButton(BoxAnswer::OK);

        // A shortened cell still counts as a successful save.
        QVERIFY(SaveReport(Target(), "Tessaly Report", true));

        QCOMPARE(window_->windowTitle(), kReportTitlePrefix + path);
        QCOMPARE(DialogScript::PendingAnswers(), 0);
        const ShownDialog notice = DialogScript::Shown().constLast();
        QCOMPARE(notice.kind, DialogKind::Message);
        QCOMPARE(notice.icon, BoxIcon::Information);
        // The long text is in rows[1][3]. Field 3 is column D, and the header takes sheet row 1,
        // so rows[0] is row 2 and rows[1] is row 3: D3.
        QVERIFY2(notice.text.contains("\"" + path + "\"") && notice.text.contains("D3"),
                 qPrintable(notice.text));
        const xlrdreadback::Result read = xlrdreadback::Read(path);
        QVERIFY2(read.ok, qPrintable(read.error));
        rows[1][3] = longPath.left(kWorkbookMaxCellText);
        QCOMPARE(read.sheets[0].cells, QList<QStringList>{kShownHeaders} + rows);
    }

    // A report that cannot be written is reported by file and reason; the title and the earlier
    // report stay as they were and the list counts as unsaved.
    void writeFailures_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("saveAs");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("dialogAnswer");  // "" when no dialog
        QTest::addColumn<int>("replaceAnswer");
        QTest::addColumn<int>("sizeLimit");  // the largest file the process may write; 0: none
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("target");

        const QString savedAs = kReportTitlePrefix + "%D/earlier.txt";
        const int none = kNoQuestion;
        const int yes = int(BoxAnswer::Yes);
        // The 43 rows come to 62 + 60 + 59 bytes for kThreeRows and 40 * 60 for the repeated
        // second row, 2581 bytes as text, so the limit is passed.
        const int full = 1024;                   // less than the first write: as a full disk
        // 20000 rows make about 1.2 MB as text. The first piece of 256 KB fits under this limit
        // and the second doesn't, so the failure comes when part of the report is already on disk.
        const int pastFirstPieces = 300 * 1024;  // a file is written in pieces of 256 KB
        // "plain-file" is a regular file, so no path can lead through it.
        QTest::newRow("folder is a file")
            << kUnnamedReportTitle << false << kTextReportType << "plain-file/report.txt" << none
            << 0 << 43 << "plain-file/report.txt";
        // The name belongs to a folder, and no question about replacing it is expected, only the
        // error.
        QTest::newRow("name is a folder") << savedAs << true << kSpreadsheetReportType
                                          << "folder.xls" << none << 0 << 43 << "folder.xls";
        // The missing folder must not be created by the save; the unchanged folder listing checks
        // that.
        QTest::newRow("folder gone on plain save")
            << kReportTitlePrefix + "%D/gone/report.txt" << false << kTextReportType << "" << none
            << 0 << 43 << "gone/report.txt";
        QTest::newRow("disk full, plain save, text")
            << savedAs << false << kTextReportType << "" << none << full << 43 << "earlier.txt";
        QTest::newRow("disk full, plain save, workbook")
            << savedAs << false << kSpreadsheetReportType << "" << none << full << 43
            << "earlier.txt";
        QTest::newRow("disk full, replacement agreed")
            << savedAs << true << kTextReportType << "earlier.txt" << yes << full << 43
            << "earlier.txt";
        QTest::newRow("too large past the first pieces, text")
            << savedAs << false << kTextReportType << "" << none << pastFirstPieces << 20000
            << "earlier.txt";
        QTest::newRow("too large past the first pieces, workbook")
            << savedAs << false << kSpreadsheetReportType << "" << none << pastFirstPieces << 20000
            << "earlier.txt";
    }

    // Whatever the cause, a failed save must end the same way: false returned, one error box at
    // the end, and title, files and folder as before.
    void writeFailures() {
        QFETCH(QString, title);
        QFETCH(bool, saveAs);
        QFETCH(int, type);
        QFETCH(QString, dialogAnswer);
        QFETCH(int, replaceAnswer);
        QFETCH(int, sizeLimit);
        QFETCH(int, rows);
        QFETCH(QString, target);

        title.replace("%D", folder_->path());
        window_->setWindowTitle(title);
        // These files and the folder are set up for every row, needed or not, so each failure is
        // also checked against files it has no business with.
        WriteBytes(PathOf("earlier.txt"), kEarlierReport.toUtf8());
        WriteBytes(PathOf("plain-file"), "not a folder");
        QVERIFY(QDir(folder_->path()).mkpath("folder.xls/inside"));
        // Longer rows than the size limit lets through.
        Fill(kThreeRows + QList<QStringList>(rows - kThreeRows.size(), kThreeRows[1]));
        saveDialog_.filterIndex = type;
        if (!dialogAnswer.isEmpty()) {
            DialogScript::Answer(ScriptedAnswer::File(PathOf(dialogAnswer), type));
        }
        if (replaceAnswer != kNoQuestion) {
            DialogScript::AnswerButton(BoxAnswer(replaceAnswer));
        }
        // The error box comes last, after the file dialog and the question, so its answer is
        // queued last.
        DialogScript::AnswerButton(BoxAnswer::OK);
        const QStringList entriesBefore = FolderEntries();

        // Starts as true, so that the check for failure can pass only on what SaveReport returned.
        bool result = true;
        {
            // The limit applies to the whole process, so it is kept to this block around the save;
            // the checks and the test log shouldn't run under it.
            std::optional<FileSizeLimit> limit;
            if (sizeLimit > 0) {
                limit.emplace(rlim_t(sizeLimit));
            }
            result = SaveReport(Target(), "Tessaly Report", saveAs);
        }
        QVERIFY(!result);
        QCOMPARE(DialogScript::PendingAnswers(), 0);
        const ShownDialog box = DialogScript::Shown().constLast();
        QCOMPARE(box.kind, DialogKind::Message);
        QCOMPARE(box.title, QString("Korvane Tessaly"));
        QCOMPARE(box.icon, BoxIcon::Exclamation);
        QCOMPARE(box.buttons, BoxButtons::OK);
        QVERIFY2(box.text.contains("\"" + PathOf(target) + "\""), qPrintable(box.text));
        // section takes what follows the path in the message. The closing quote and some
        // punctuation alone don't make more than 6 characters, so a reason has to stand there.
        QVERIFY2(box.text.section(PathOf(target), 1).size() > 6, qPrintable(box.text));  // reason
        QCOMPARE(window_->windowTitle(), title);
        // For the rows that target earlier.txt this shows that a write broken off midway never
        // reached the old report.
        QCOMPARE(ReadAll(PathOf("earlier.txt")), kEarlierReport.toUtf8());
        QCOMPARE(ReadAll(PathOf("plain-file")), QByteArray("not a folder"));
        // Also fails if a partly written temporary file stays behind.
        QCOMPARE(FolderEntries(), entriesBefore);
        QCOMPARE(CurrentMousePointer(), PointerShape::Normal);
    }

    // A replaced report keeps its mode, so a private report stays private; a new one gets the
    // usual mode of a new file. A read-only report is not replaced, also not for root.
    void reportModes_data() {
        QTest::addColumn<int>("type");
        // Both ways of saving are covered because they reach the writer differently: a save as
        // asks before replacing, a plain save doesn't.
        QTest::addColumn<bool>("saveAs");     // else a plain Save of the report in the title
        QTest::addColumn<int>("modeBefore");  // -1: no report there yet
        QTest::addColumn<int>("modeAfter");   // -1: refused

        const int xls = kSpreadsheetReportType;
        const int txt = kTextReportType;
        // 0644 is what 0666 leaves under the umask of 022 that reportModes sets.
        QTest::newRow("new text report") << txt << true << -1 << 0644;
        QTest::newRow("new workbook") << xls << true << -1 << 0644;
        QTest::newRow("private text report, plain save") << txt << false << 0600 << 0600;
        QTest::newRow("private workbook, save as") << xls << true << 0600 << 0600;
        QTest::newRow("group-readable workbook, plain save") << xls << false << 0640 << 0640;
        QTest::newRow("read-only text report, plain save") << txt << false << 0444 << -1;
        QTest::newRow("read-only text report, save as") << txt << true << 0444 << -1;
        QTest::newRow("read-only workbook, plain save") << xls << false << 0444 << -1;
        QTest::newRow("owner-read-only workbook, save as") << xls << true << 0400 << -1;
    }

    void reportModes() {
        QFETCH(int, type);
        QFETCH(bool, saveAs);
        QFETCH(int, modeBefore);
        QFETCH(int, modeAfter);

        const QString name = type == kSpreadsheetReportType ? "report.xls" : "report.txt";
        const QString path = PathOf(name);
        const QString title = kReportTitlePrefix + path;
        window_->setWindowTitle(title);
        saveDialog_.filterIndex = type;
        if (modeBefore >= 0) {
            WriteBytes(path, kEarlierReport.toUtf8());
            // The mode is set after the file is written, since the mode of a new file depends on
            // the umask while chmod's doesn't.
            QCOMPARE(chmod(QFile::encodeName(path).constData(), mode_t(modeBefore)), 0);
        }
        if (saveAs) {
            DialogScript::Answer(ScriptedAnswer::File(path, type));
            // The question comes for a read-only report too, so its Yes is queued before the OK
            // for the refusal.
            if (modeBefore >= 0) {
                DialogScript::AnswerButton(BoxAnswer::Yes);
            }
        }
        if (modeAfter < 0) {
            DialogScript::AnswerButton(BoxAnswer::OK);
        }
        // Fixed for the save so that the mode of a new report doesn't depend on the user's
        // settings. It holds for the whole process, so it is put back right after the save, before
        // any check can leave the function.
        const mode_t umaskBefore = umask(022);

        const bool saved = SaveReport(Target(), "Tessaly Report", saveAs);

        umask(umaskBefore);
        QCOMPARE(DialogScript::PendingAnswers(), 0);
        struct stat after {};
        QCOMPARE(stat(QFile::encodeName(path).constData(), &after), 0);
        if (modeAfter >= 0) {
            QVERIFY(saved);
            // The mask drops the file type bits of st_mode and keeps the permissions with the
            // setuid, setgid and sticky bits.
            QCOMPARE(int(after.st_mode & 07777), modeAfter);
            // Without this, a save that did nothing would pass for the rows whose mode stays the
            // same.
            QVERIFY(ReadAll(path) != kEarlierReport.toUtf8());
            return;
        }
        QVERIFY(!saved);
        const ShownDialog box = DialogScript::Shown().constLast();
        QCOMPARE(box.icon, BoxIcon::Exclamation);
        QVERIFY2(box.text.startsWith("The report was not saved.\r"), qPrintable(box.text));
        QVERIFY2(box.text.contains("\"" + path + "\""), qPrintable(box.text));
        QVERIFY2(box.text.contains("read-only"), qPrintable(box.text));
        QCOMPARE(window_->windowTitle(), title);
        QCOMPARE(int(after.st_mode & 07777), modeBefore);
        QCOMPARE(ReadAll(path), kEarlierReport.toUtf8());
        // The report is the only entry, so the refusal left no temporary file either.
        QCOMPARE(FolderEntries(), QStringList{name});
    }

    // Permissions do not hold back root, so this case runs only for a regular user.
    void readOnlyFolder() {
        if (geteuid() == 0) {
            QSKIP("running as root, which may write into a read-only folder");
        }
        QVERIFY(QDir(folder_->path()).mkdir("locked"));
        WriteBytes(PathOf("locked/report.txt"), kEarlierReport.toUtf8());
        // Without write permission on the folder no file can be created, renamed or removed in it.
        // The report itself stays writable, so it is the folder alone that stops the save.
        QVERIFY(QFile::setPermissions(PathOf("locked"), QFile::ReadOwner | QFile::ExeOwner));
        window_->setWindowTitle(kReportTitlePrefix + PathOf("locked/report.txt"));
        saveDialog_.filterIndex = kTextReportType;
        DialogScript::AnswerButton(BoxAnswer::OK);
        const bool saved = SaveReport(Target(), "Tessaly Report", false);
        // Unlocked before the checks, because a failed check leaves the function at once and the
        // temporary folder could then not be removed.
        QFile::setPermissions(PathOf("locked"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(!saved);
        QVERIFY(DialogScript::Shown().constLast().text.contains(PathOf("locked/report.txt")));
        QCOMPARE(ReadAll(PathOf("locked/report.txt")), kEarlierReport.toUtf8());
    }
};

// Builds a QApplication, which the widgets need, and runs the slots. The moc output is included
// below because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(tst_FileFormats)
#include "tst_fileformats.moc"
