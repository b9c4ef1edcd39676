/*
 * Tests the document list of the main window by driving it with menu commands, mouse clicks, key
 * events and direct calls. FillWindow turns Doc values into records in the global gFiles and has
 * the window build its rows from them; the tests then compare the rows, and after deletions also
 * the records, with what is expected. Rows, records and columns count from 1 here, while the Qt
 * model and the header sections count from 0, so the helpers convert between the two. Sort key and
 * order outlive a refill within one test, but each test gets a newly started window.
 */
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include "../support/WindowFixtures.h"
#include "FileNames.h"
#include "ListView.h"
#include "clsFiles.h"
#include "frmMain.h"

namespace {
// Only the texts a case wants to vary; MakeRecord derives the reservation time and the browser
// name from them.
struct Doc {
    QString by;  // holder or the marker
    QString name;
    QString folder;
    QString version;
};

// Builds a record whose reservation has holder, time and version. The time is the marker for a
// free document and one fixed text for a held one, so held rows tie when sorted by time.
FileRecord MakeRecord(const Doc& doc) {
    auto record = std::make_shared<clsFile>();
    record->SetReservation(
        {doc.by,
         doc.by == kFreeDocumentMark ? kFreeDocumentMark : QStringLiteral("21.12.2026 10:00:00"),
         doc.version});
    // The browser name is the part before the first dot: "a.kpt" gives "a", and a name without a
    // dot, such as "c", is kept whole.
    record->SetBrowserName(doc.name.section('.', 0, 0));
    record->SetFileName(doc.name);
    record->SetFilePath(doc.folder);
    return record;
}

// Replaces both the records and the rows. The records must be complete before FillRowsFromRecords,
// which builds the rows from gFiles.
void FillWindow(frmMain& window, const QList<Doc>& docs) {
    gFiles = std::make_unique<clsFiles>();
    for (const Doc& doc : docs) {
        gFiles->Add(MakeRecord(doc));
    }
    window.ListViewFiles->Clear();
    // Sorting goes off so that rows appear in record order. The sort key and order are left as
    // they were, which newListIsShownUnsortedAndFirstClickOnSameKeyReverses relies on.
    window.ListViewFiles->SetSorted(false);
    window.FillRowsFromRecords();
}

// Reads one column from top to bottom. Column 1 is the row's own text and column c is sub-item c -
// 1, so column 3, the file name, is SubItem(row, 2). An empty list gives an empty result.
QStringList Column(const ListView& list, int column) {
    QStringList texts;
    for (int row = 1; row <= list.Count(); ++row) {
        texts << (column == 1 ? list.Text(row) : list.SubItem(row, column - 1));
    }
    return texts;
}

// Reads gFiles directly, in record order, so a test can tell that the right record went and not
// just the right row.
QStringList RecordFolders() {
    QStringList folders;
    for (int i = 1; i <= gFiles->Count(); ++i) {
        folders << gFiles->Item(i)->FilePath();
    }
    return folders;
}

// Gives a point in viewport coordinates, 8 pixels in from the left edge of the first cell and
// halfway down it. Row 1 is model row 0, and clicks with this point must go to the viewport, not
// to the list itself.
QPoint CheckBoxPoint(const ListView& list, int row) {
    const QRect cell = list.visualRect(list.model()->index(row - 1, 0));
    return QPoint(cell.left() + 8, cell.center().y());
}
}  // namespace

class ListViewTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        // Begin comes before Start, and a failed start ends the test here before its body touches
        // the window.
        window.Begin();
        QVERIFY(window.Start());
    }
    void cleanup() { window.End(); }

    void rowsMirrorRecordsWithKeysAndBoxes() {
        FillWindow(*window, {{"anna", "a.kpt", "/p", "3"},
                             {kFreeDocumentMark, "b.kam", "/p", kFreeDocumentMark},
                             {"Available", "c.kdw", "/q", "1"}});
        // Columns 3 to 6 are file name, folder, browser name and version; the keys are "A"
        // followed by the row's position.
        const ListView& list = *window->ListViewFiles;
        QCOMPARE(list.Count(), 3);
        QCOMPARE(QStringList({list.Key(1), list.Key(2), list.Key(3)}),
                 QStringList({"A1", "A2", "A3"}));
        QCOMPARE(Column(list, 3), QStringList({"a.kpt", "b.kam", "c.kdw"}));
        QCOMPARE(Column(list, 4), QStringList({"/p", "/p", "/q"}));
        QCOMPARE(Column(list, 5), QStringList({"a", "b", "c"}));
        QCOMPARE(Column(list, 6), QStringList({"3", kFreeDocumentMark, "1"}));
        // Only the exact marker means free: "Available" is a user name.
        QVERIFY(list.Checked(1));
        QVERIFY(!list.Checked(2));
        QVERIFY(list.Checked(3));
    }

    // Keys count in decimal up to the fullest list, whatever the number of digits.
    void keysOfTheFullestList() {
        QList<Doc> docs;
        for (int i = 1; i <= clsFiles::kMaxRecords; ++i) {
            docs.append(
                {kFreeDocumentMark, QStringLiteral("p%1.kpt").arg(i), "/p", kFreeDocumentMark});
        }
        FillWindow(*window, docs);
        const ListView& list = *window->ListViewFiles;
        // The positions lie on both sides of a step in the number of digits, such as 9 and 10 or
        // 9999 and 10000, and at the very last record.
        for (int position : {9, 10, 99, 100, 9999, 10000, clsFiles::kMaxRecords}) {
            QCOMPARE(list.Key(position), QStringLiteral("A%1").arg(position));
        }
    }

    void headerClicksCycleTheSortOrder() {
        FillWindow(*window, {{"b", "m.kpt", "/2", "9"},
                             {"c", "z.kpt", "/1", "10"},
                             {"a", "a.kpt", "/3", kFreeDocumentMark}});
        ListView& list = *window->ListViewFiles;
        // SortColumns takes the column counted from 1. The first call on a column sorts it
        // ascending, and each further call on the same column flips the order, so the third is
        // ascending again.
        window->SortColumns(list, 3);
        QCOMPARE(Column(list, 3), QStringList({"a.kpt", "m.kpt", "z.kpt"}));
        window->SortColumns(list, 3);
        QCOMPARE(Column(list, 3), QStringList({"z.kpt", "m.kpt", "a.kpt"}));
        window->SortColumns(list, 3);
        QCOMPARE(Column(list, 3), QStringList({"a.kpt", "m.kpt", "z.kpt"}));
        window->SortColumns(list, 4);
        QCOMPARE(Column(list, 4), QStringList({"/1", "/2", "/3"}));
        // Versions sort as text: "10" before "9", the marker after the digits.
        window->SortColumns(list, 6);
        QCOMPARE(Column(list, 6), QStringList({"10", "9", kFreeDocumentMark}));
        QVERIFY(list.horizontalHeader()->isSortIndicatorShown());
        // Header sections count from 0, so column 6 is section 5.
        QCOMPARE(list.horizontalHeader()->sortIndicatorSection(), 5);
    }

    // Covers the path from a real click to the sorting, which the direct calls of SortColumns in
    // the other tests bypass.
    void headerClickThroughTheWidget() {
        FillWindow(*window, {{"b", "m.kpt", "/", "1"}, {"a", "a.kpt", "/", "1"}});
        ListView& list = *window->ListViewFiles;
        const QHeaderView* header = list.horizontalHeader();
        // Section 2 is column 3. The point lies 5 pixels inside the section's left edge and at
        // half the header's height, in the coordinates of the header's viewport, which is where
        // the click is sent.
        const QPoint column3(header->sectionViewportPosition(2) + 5, header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, column3);
        QCOMPARE(Column(list, 3), QStringList({"a.kpt", "m.kpt"}));
    }

    void newListIsShownUnsortedAndFirstClickOnSameKeyReverses() {
        FillWindow(*window, {{"b", "m.kpt", "/", "1"}, {"a", "a.kpt", "/", "1"}});
        // Leaves column 3 as the sort key in ascending order before the list is filled anew.
        window->SortColumns(*window->ListViewFiles, 3);
        FillWindow(*window,
                   {{"b", "m.kpt", "/", "1"}, {"a", "a.kpt", "/", "1"}, {"c", "c", "/", "1"}});
        ListView& list = *window->ListViewFiles;
        // The rows stand in record order although a key is still set, because filling switched the
        // sorting off.
        QCOMPARE(Column(list, 3), QStringList({"m.kpt", "a.kpt", "c"}));
        QCOMPARE(QStringList({list.Key(1), list.Key(2), list.Key(3)}),
                 QStringList({"A1", "A2", "A3"}));
        window->SortColumns(list, 3);  // still the sort key: the order flips to descending
        QCOMPARE(Column(list, 3), QStringList({"m.kpt", "c", "a.kpt"}));
    }

    // A sorted list stays ordered by its key column when a row's text or sub-item changes, and the
    // selection moves with its rows. Rows: a.kpt (erik, 3), b.kpt (anna, 12), c.kpt (free),
    // d.kpt (mara, 7); b.kpt and c.kpt are selected before the change.
    void aSortedListStaysOrderedWhenTextsChange_data() {
        QTest::addColumn<int>("sortColumn");
        // 0 is ascending and 1 is descending, as passed to SetSortOrder.
        QTest::addColumn<int>("order");
        QTest::addColumn<QString>("changed");  // file name of the changed row
        QTest::addColumn<int>("column");       // 1 the row text, c the sub-item c - 1
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("names");  // file names afterwards, in row order

        // By holder the rows start as anna, available, erik, mara, that is b, c, a, d. With anna
        // changed to zoe the order is available, erik, mara, zoe, hence c, a, d, b.
        QTest::newRow("holder, ascending: to the end")
            << 1 << 0 << "b.kpt" << 1 << "zoe" << QStringList{"c.kpt", "a.kpt", "d.kpt", "b.kpt"};
        QTest::newRow("holder, ascending: to the front")
            << 1 << 0 << "d.kpt" << 1 << "Aaron" << QStringList{"d.kpt", "b.kpt", "c.kpt", "a.kpt"};
        // If case counted, the capital D would put "Dora" before "anna"; ignoring it places the
        // row between "available" and "erik".
        QTest::newRow("holder, ascending: letter case ignored")
            << 1 << 0 << "d.kpt" << 1 << "Dora" << QStringList{"b.kpt", "c.kpt", "d.kpt", "a.kpt"};
        // Descending, c.kpt starts between erik and anna; as "paul" it passes mara and becomes the
        // first row.
        QTest::newRow("holder, descending")
            << 1 << 1 << "c.kpt" << 1 << "paul" << QStringList{"c.kpt", "d.kpt", "a.kpt", "b.kpt"};
        // Compared as text, "100" comes before "12" and "12" before "7", and the marker follows
        // the digits. As numbers, 100 would come after 12.
        QTest::newRow("version, as text")
            << 6 << 0 << "a.kpt" << 6 << "100" << QStringList{"a.kpt", "b.kpt", "d.kpt", "c.kpt"};
        // The three held rows share one time text, so they keep their order a, b, d, and the new
        // text starting with "01" goes before their "21".
        QTest::newRow("time") << 2 << 0 << "c.kpt" << 2 << "01.01.2020 08:00:00"
                              << QStringList{"c.kpt", "a.kpt", "b.kpt", "d.kpt"};
        // "fred" still falls between "available" and "mara", so the row must not move.
        QTest::newRow("a change in place stays")
            << 1 << 0 << "a.kpt" << 1 << "fred" << QStringList{"b.kpt", "c.kpt", "a.kpt", "d.kpt"};
        // The version of b.kpt changes while the holder is the key, so the order must stay as it
        // was.
        QTest::newRow("another column than the key")
            << 1 << 0 << "b.kpt" << 6 << "1" << QStringList{"b.kpt", "c.kpt", "a.kpt", "d.kpt"};
    }

    void aSortedListStaysOrderedWhenTextsChange() {
        QFETCH(int, sortColumn);
        QFETCH(int, order);
        QFETCH(QString, changed);
        QFETCH(int, column);
        QFETCH(QString, text);
        QFETCH(QStringList, names);
        ListView& list = FourRowsSortedBy(sortColumn, order);
        // Sets the selection of every row by file name, since the position of b.kpt and c.kpt
        // depends on the sort order of the case.
        for (int row = 1; row <= list.Count(); ++row) {
            SelectRow(list, row,
                      list.SubItem(row, 2) == "b.kpt" || list.SubItem(row, 2) == "c.kpt");
        }
        // indexOf counts from 0 and rows count from 1, hence the + 1.
        const int row = static_cast<int>(Column(list, 3).indexOf(changed)) + 1;

        SetCellText(list, row, column, text);

        QCOMPARE(Column(list, 3), names);
        QStringList selected;
        // The positions are read after the change and turned back into file names, so a selection
        // that stayed at its old positions while the rows moved would show up here.
        for (int position : list.SelectedPositions()) {
            selected << list.SubItem(position, 2);
        }
        // Row order differs from case to case, so the names are sorted before they are compared.
        selected.sort();
        QCOMPARE(selected, QStringList({"b.kpt", "c.kpt"}));
    }

    // The same changes, each made with the row's other texts in one change of the row: the
    // views hear of the row once, and a sorted list stays ordered as above.
    void aRowChangedInOneStepStaysOrdered_data() { aSortedListStaysOrderedWhenTextsChange_data(); }

    void aRowChangedInOneStepStaysOrdered() {
        QFETCH(int, sortColumn);
        QFETCH(int, order);
        QFETCH(QString, changed);
        QFETCH(int, column);
        QFETCH(QString, text);
        QFETCH(QStringList, names);
        ListView& list = FourRowsSortedBy(sortColumn, order);
        const int row = static_cast<int>(Column(list, 3).indexOf(changed)) + 1;
        // A copy of the whole row, taken before the change, serves both to fill in the texts that
        // stay and to check them afterwards.
        const ListItem before = list.Item(row);
        // The spy is set up after the list has been filled and sorted, so it counts only the
        // signals of the change below.
        QSignalSpy changes(list.Model(), &QAbstractItemModel::dataChanged);

        // Sub-items are passed with their number, while before.subItems counts from 0: sub-item 1,
        // the time, is subItems[0], and sub-item 5, the version, is subItems[4]. The cases change
        // column 1, 2 or 6 only, so these three texts cover them. The box is flipped too, to see
        // that it travels with the row.
        list.SetRowTexts(row, column == 1 ? text : before.text,
                         {{1, column == 2 ? text : before.subItems[0]},
                          {5, column == 6 ? text : before.subItems[4]}},
                         !before.checked);

        QCOMPARE(changes.size(), 1);
        QCOMPARE(Column(list, 3), names);
        // The row may have moved, so it is looked up again by its file name, which none of the
        // cases changes.
        const int now = static_cast<int>(Column(list, 3).indexOf(changed)) + 1;
        QCOMPARE(list.Checked(now), !before.checked);
        QCOMPARE(list.Text(now), column == 1 ? text : before.text);
        QCOMPARE(list.SubItem(now, 1), column == 2 ? text : before.subItems[0]);
        QCOMPARE(list.SubItem(now, 5), column == 6 ? text : before.subItems[4]);
    }

    void anUnsortedListKeepsItsOrder() {
        FillWindow(*window, {{"erik", "a.kpt", "/", "3"}, {"anna", "b.kpt", "/", "12"}});
        ListView& list = *window->ListViewFiles;
        // Both new texts would move their rows if the list were sorted by that column: "zoe" after
        // "anna", and "0.kpt" before "a.kpt".
        SetCellText(list, 1, 1, "zoe");
        SetCellText(list, 2, 3, "0.kpt");
        QCOMPARE(Column(list, 3), QStringList({"a.kpt", "0.kpt"}));
    }

    void selectAllKeepsAndAddsSelection() {
        FillWindow(*window, {{"a", "1", "/", "1"}, {"a", "2", "/", "1"}, {"a", "3", "/", "1"}});
        ListView& list = *window->ListViewFiles;
        // Starts with the middle row selected, so a command that toggled the selection would leave
        // row 2 out.
        SelectRow(list, 2);
        window->mnuSelectAll->trigger();
        QCOMPARE(list.SelectedPositions(), std::vector<int>({1, 2, 3}));
    }

    void deleteWithNothingSelectedStillMarksTheListChanged() {
        FillWindow(*window, {{"a", "1", "/", "1"}});
        // Set to true first, so that the check at the end can only pass if the command itself
        // cleared it.
        window->ListSaved = true;
        window->mnuDeleteItems->trigger();
        QCOMPARE(window->ListViewFiles->Count(), 1);
        QCOMPARE(gFiles->Count(), qint16(1));
        QVERIFY(!window->ListSaved);
    }

    void deleteRemovesTheRowsOwnRecordByNameAndFolder() {
        // Two documents of the same name in different folders. Matching by name alone could take
        // the record of /X and leave /Y behind.
        FillWindow(*window, {{"a", "a.kpt", "/X", "1"}, {"a", "a.kpt", "/Y", "1"}});
        ListView& list = *window->ListViewFiles;
        SelectRow(list, 2);  // the row of /Y
        window->pupmnuDeleteItems->trigger();
        QCOMPARE(Column(list, 4), QStringList({"/X"}));
        QCOMPARE(RecordFolders(), QStringList({"/X"}));
    }

    void deleteAfterSortingRemovesTheRecordOfTheRowNotOfItsPosition() {
        FillWindow(*window,
                   {{"a", "c.kpt", "/", "1"}, {"a", "a.kpt", "/", "1"}, {"a", "b.kpt", "/", "1"}});
        ListView& list = *window->ListViewFiles;
        // Rows a, b, c now belong to records 2, 3 and 1. Deleting records by row position would
        // take records 1 and 3 and leave a.kpt instead of b.kpt.
        window->SortColumns(list, 3);  // a, b, c
        SelectRow(list, 1);            // a.kpt, record 2
        // Adds to the selection; row 1 stays selected.
        SelectRow(list, 3);            // c.kpt, record 1
        window->mnuDeleteItems->trigger();
        QCOMPARE(Column(list, 3), QStringList({"b.kpt"}));
        QCOMPARE(gFiles->Count(), qint16(1));
        QCOMPARE(gFiles->Item(1)->FileName(), QStringLiteral("b.kpt"));
    }

    void deletingRowsOfOneDocumentListedTwiceRemovesAsManyRecords() {
        FillWindow(*window, {{"a", "p.kpt", "/", "1"},
                             {"a", "q.kpt", "/", "1"},
                             {"a", "p.kpt", "/", "1"},
                             {"a", "p.kpt", "/", "1"}});
        ListView& list = *window->ListViewFiles;
        // Rows 1 and 4 name the same document as row 3, so two of the records 1, 3 and 4 must go.
        // The checks below want q.kpt first and then one p.kpt, which means that record 1 is among
        // those removed.
        SelectRow(list, 1);
        SelectRow(list, 4);
        window->mnuDeleteItems->trigger();
        QCOMPARE(list.Count(), 2);
        QCOMPARE(gFiles->Count(), qint16(2));
        QCOMPARE(gFiles->Item(1)->FileName(), QStringLiteral("q.kpt"));
        QCOMPARE(gFiles->Item(2)->FileName(), QStringLiteral("p.kpt"));
    }

    // Deleting every row takes every record, in whatever order the rows stand, with documents
    // listed more than once, or with a row naming its document by a copy of the texts; the same
    // collection and list then take new documents and delete a row of them as before.
    void deleteEveryRowThenFillAgain_data() {
        QTest::addColumn<QString>("arrangement");
        QTest::addColumn<QStringList>("refilledNames");  // in row order

        const QStringList inRecordOrder = {"m.kpt", "a.kpt", "x.kpt"};
        QTest::newRow("in the records' order") << "unsorted" << inRecordOrder;
        // The list is not cleared through FillWindow after the deletion, so the sorting stays on
        // and the new rows come out descending: x, m, a.
        QTest::newRow("sorted descending, kept sorted")
            << "sorted" << QStringList{"x.kpt", "m.kpt", "a.kpt"};
        QTest::newRow("documents listed more than once") << "repeated" << inRecordOrder;
        QTest::newRow("a row naming its document by a copy") << "copy" << inRecordOrder;
    }

    void deleteEveryRowThenFillAgain() {
        QFETCH(QString, arrangement);
        QFETCH(QStringList, refilledNames);
        QList<Doc> docs = {{"anna", "a.kpt", "/p", "3"},
                           {kFreeDocumentMark, "b.kam", "/p", kFreeDocumentMark},
                           {"erik", "c.kdw", "/q", "1"}};
        if (arrangement == "repeated") {
            // Lists each document twice: six records, the second three equal to the first.
            docs += docs;
        }
        FillWindow(*window, docs);
        ListView& list = *window->ListViewFiles;
        if (arrangement == "sorted") {
            // The first call sorts by file name ascending and the second turns it to descending.
            window->SortColumns(list, 3);
            window->SortColumns(list, 3);
        } else if (arrangement == "copy") {
            const QString name = list.SubItem(2, 2);
            // Builds a string with a buffer of its own but the same characters. The row must still
            // find its record, so comparing shared buffers instead of texts would not be enough.
            SetCellText(list, 2, 3, QString(name.constData(), name.size()));
        }
        window->ListSaved = true;

        window->mnuSelectAll->trigger();
        window->mnuDeleteItems->trigger();

        QCOMPARE(list.Count(), 0);
        QCOMPARE(gFiles->Count(), qint16(0));
        QVERIFY(list.SelectedPositions().empty());
        QVERIFY(!window->ListSaved);

        for (const Doc& doc : QList<Doc>{{"zoe", "m.kpt", "/p", "2"},
                                         {"anna", "a.kpt", "/r", "5"},
                                         {kFreeDocumentMark, "x.kpt", "/p", kFreeDocumentMark}}) {
            // Adds to the same collection instead of calling FillWindow, which would create a new
            // one and switch the sorting off.
            gFiles->Add(MakeRecord(doc));
        }
        window->FillRowsFromRecords();
        QCOMPARE(Column(list, 3), refilledNames);
        QCOMPARE(RecordFolders(), QStringList({"/p", "/r", "/p"}));
        QVERIFY(list.SelectedPositions().empty());

        // In the sorted case a.kpt is row 3 but record 2, so the row's position again does not
        // give the record.
        SelectRow(list, static_cast<int>(refilledNames.indexOf("a.kpt")) + 1);
        window->mnuDeleteItems->trigger();
        refilledNames.removeOne("a.kpt");
        QCOMPARE(Column(list, 3), refilledNames);
        QCOMPARE(RecordFolders(), QStringList({"/p", "/p"}));
        // With record 2 gone, x.kpt moves up from 3 to 2, so the records stay numbered without a
        // gap.
        QCOMPARE(gFiles->Item(2)->FileName(), QStringLiteral("x.kpt"));
    }

    // The box shows whether the document is held, and a click must not change it: the free row
    // stays unchecked and the held one checked.
    void clickOnACheckBoxPutsItBack() {
        FillWindow(*window, {{kFreeDocumentMark, "free.kpt", "/", kFreeDocumentMark},
                             {"erik", "held.kpt", "/", "2"}});
        ListView& list = *window->ListViewFiles;
        for (int row : {1, 2}) {
            QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, CheckBoxPoint(list, row));
        }
        QVERIFY(!list.Checked(1));
        QVERIFY(list.Checked(2));
        // A box changed behind the list's back is put back by the next click on the row.
        list.SetChecked(2, false);
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, CheckBoxPoint(list, 2));
        QVERIFY(list.Checked(2));
    }

    void rightClickShowsThePopupWithDeleteOnlyWhenThereAreRows() {
        QList<bool> deleteEnabled;
        // Stands in for opening the menu and records what would be shown. It captures a local by
        // reference, so it must not be called once the test function has returned. A failing
        // QCOMPARE leaves only the lambda, and the entry then missing from deleteEnabled also
        // fails the check below.
        window->ShowPopupMenu = [&](QMenu* menu, const QPoint&) {
            QCOMPARE(menu, window->pupmnuListView);
            deleteEnabled << window->pupmnuDeleteItems->isEnabled();
        };
        ListView& list = *window->ListViewFiles;
        FillWindow(*window, {});
        // An empty list has no row to aim at, so any point in the viewport will do.
        QTest::mouseClick(list.viewport(), Qt::RightButton, {}, QPoint(20, 20));
        FillWindow(*window, {{"a", "a.kpt", "/", "1"}});
        QTest::mouseClick(list.viewport(), Qt::RightButton, {}, CheckBoxPoint(list, 1));
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, CheckBoxPoint(list, 1));
        // Two entries for three clicks: the left click must not open the menu.
        QCOMPARE(deleteEnabled, QList<bool>({false, true}));
        // Separators have no useful text, so they are written as "-" to check where the groups
        // divide.
        const QStringList captions = [&] {
            QStringList texts;
            for (const QAction* action : window->pupmnuListView->actions()) {
                texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
            }
            return texts;
        }();
        QCOMPARE(captions, QStringList({"&Delete", "&Select all", "-", "Check &Out", "Check &In",
                                        "Tell Me When &Free", "-", "&Copy"}));
    }

    // A name keeps its bytes in the row; what is painted has the stand-in for each byte that is
    // not UTF-8.
    void aNameThatIsNotUtf8IsPaintedWithStandIns() {
        const QString name = FsDecodeName("caf\xE9\x80.kpt");
        const QString folder = FsDecodeName("/p/dir\xFF");
        // Fills the window anew and grabs its picture, so whatever is to be checked about the rows
        // of one call must be read before the next.
        const auto painted = [&](const QString& fileName, const QString& folderName) {
            FillWindow(*window, {{"anna", fileName, folderName, "1"}});
            return window->ListViewFiles->viewport()->grab().toImage();
        };
        const QImage withRawBytes = painted(name, folder);

        const ListView& list = *window->ListViewFiles;
        QCOMPARE(FsEncodeName(list.SubItem(1, 2)), QByteArray("caf\xE9\x80.kpt"));
        QCOMPARE(FsEncodeName(list.SubItem(1, 3)), QByteArray("/p/dir\xFF"));
        QCOMPARE(list.model()->index(0, 2).data().toString(),
                 QString::fromUtf16(u"caf\uFFFD\uFFFD.kpt"));
        QCOMPARE(withRawBytes, painted(QString::fromUtf16(u"caf\uFFFD\uFFFD.kpt"),
                                       QString::fromUtf16(u"/p/dir\uFFFD")));
        // Shows that the pictures do depend on the names; otherwise two blank images would also
        // count as equal.
        QVERIFY(withRawBytes != painted("cafe.kpt", "/p/dir"));
    }

    // The context-menu key (which the system delivers as a context-menu event from the keyboard)
    // and Shift+F10 open the pop-up menu on the current row, or at the top of an empty list, with
    // Delete enabled as for a right click.
    void thePopupOpensFromTheKeyboardAtTheCurrentRow_data() {
        QTest::addColumn<bool>("menuKey");
        QTest::newRow("menu key") << true;
        QTest::newRow("shift+F10") << false;
    }

    void thePopupOpensFromTheKeyboardAtTheCurrentRow() {
        QFETCH(bool, menuKey);
        QList<QPoint> shownAt;
        QList<bool> deleteEnabled;
        window->ShowPopupMenu = [&](QMenu* menu, const QPoint& globalPoint) {
            QCOMPARE(menu, window->pupmnuListView);
            // The menu point arrives in global coordinates and is mapped back to the viewport,
            // where the rectangle and HitTest below can judge it.
            shownAt << window->ListViewFiles->viewport()->mapFromGlobal(globalPoint);
            deleteEnabled << window->pupmnuDeleteItems->isEnabled();
        };
        ListView& list = *window->ListViewFiles;
        const auto press = [&] {
            if (menuKey) {
                // The event's point lies near the corner of the list, away from the current row 2,
                // so the menu must take its place from the row and not from the event.
                QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(3, 3),
                                        list.mapToGlobal(QPoint(3, 3)));
                QApplication::sendEvent(&list, &event);
            } else {
                QTest::keyClick(&list, Qt::Key_F10, Qt::ShiftModifier);
            }
        };
        FillWindow(*window, {});
        press();
        FillWindow(*window, {{"a", "a.kpt", "/", "1"}, {"b", "b.kpt", "/", "1"}});
        // Model row 1 is row 2 of the list, the row HitTest has to report.
        list.setCurrentIndex(list.model()->index(1, 2));
        press();
        // Other keys and a plain F10 open nothing.
        QTest::keyClick(&list, Qt::Key_F10);
        QTest::keyClick(&list, Qt::Key_Down);

        // Checked first, because a failure here returns before shownAt is indexed.
        QCOMPARE(shownAt.size(), 2);
        QVERIFY(list.viewport()->rect().contains(shownAt[0]));
        QCOMPARE(list.HitTest(shownAt[1]), 2);
        QCOMPARE(deleteEnabled, QList<bool>({false, true}));
    }

private:
    // The rows the sorted-list cases start from, sorted by `sortColumn` in `order`.
    ListView& FourRowsSortedBy(int sortColumn, int order) {
        // By holder these stand as b, c, a, d; by version as text "12", "3", "7" and the marker
        // give b, a, d, c.
        FillWindow(*window, {{"erik", "a.kpt", "/", "3"},
                             {"anna", "b.kpt", "/", "12"},
                             {kFreeDocumentMark, "c.kpt", "/", kFreeDocumentMark},
                             {"mara", "d.kpt", "/", "7"}});
        ListView& list = *window->ListViewFiles;
        // The key counts from 0, so column 6 is key 5. Key and order are set before the sorting is
        // switched on.
        list.SetSortKey(sortColumn - 1);
        list.SetSortOrder(order);
        list.SetSorted(true);
        return list;
    }

    // Its own members, such as Begin and End, are reached with a dot; the arrow and star reach the
    // main window inside it.
    StartedWindow window;
};

// Supplies main with a QApplication, which widgets need. The moc file is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_MAIN(ListViewTest)
#include "tst_listview.moc"
