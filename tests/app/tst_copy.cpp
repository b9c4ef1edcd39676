// Edit > Copy on the real window and the real clipboard: the selected rows with the header line,
// as tab-separated text and as an HTML table, read back by Qt's HTML reader and by LibreOffice.

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QMimeData>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>

#include "../support/ShownHeaders.h"
#include "../support/TableReadBack.h"
#include "../support/WindowFixtures.h"
#include "FileNames.h"
#include "ListView.h"
#include "clsFiles.h"
#include "frmMain.h"

namespace {
using tablereadback::Rows;

// Every expected text starts with this line. It ends in a line break because each copied row, the
// last one included, ends in one too.
const QString kHeaderLine = kShownHeaders.join('\t') + '\n';

// Replaces the selection rather than adding to it. Positions count from 1 in the order shown, so
// after a sort they name the sorted rows. An empty list leaves nothing selected, which the cases
// without a selection rely on.
void Select(ListView& list, const QList<int>& positions) {
    list.clearSelection();
    for (int position : positions) {
        SelectRow(list, position);
    }
}

// The cells of the first table of an HTML text, as Qt's HTML reader takes them.
Rows HtmlCells(const QString& html) {
    QTextDocument document;
    document.setHtml(html);
    // A QTextTable is a QTextFrame, so the first table is looked for among the root frame's
    // children. Without a frame, or when the first one is no table, `table` is null, the loop does
    // not run and no rows come back.
    const QList<QTextFrame*> frames = document.rootFrame()->childFrames();
    const auto* table = frames.isEmpty() ? nullptr : qobject_cast<QTextTable*>(frames.first());
    Rows rows;
    for (int row = 0; table && row < table->rows(); ++row) {
        QStringList cells;
        for (int column = 0; column < table->columns(); ++column) {
            const QTextTableCell cell = table->cellAt(row, column);
            // Selecting from the first to the last position takes in the whole cell even when it
            // holds several lines. The selected text has U+2028 where the HTML has a line break,
            // not '\n', so the caller compares with QChar::LineSeparator.
            QTextCursor cursor = cell.firstCursorPosition();
            cursor.setPosition(cell.lastCursorPosition().position(), QTextCursor::KeepAnchor);
            cells << cursor.selectedText();
        }
        rows << cells;
    }
    return rows;
}

// What an HTML table can hold of a text: a tab is a blank there, a line break a line break
// (`lineBreak` as the reader gives it). A reader that follows the browsers, as Qt's does, also
// folds a run of blanks into one; LibreOffice keeps the run.
enum class Blanks { Kept, Folded };

QString AsHtmlHoldsIt(QString text, QChar lineBreak, Blanks blanks) {
    // The pair goes first so that it counts as one break: "two\nlines\r\nand \rthree" gets three
    // breaks, while replacing '\n' and '\r' before it would make four.
    text.replace(QStringLiteral("\r\n"), QString(lineBreak));
    text.replace('\n', lineBreak);
    text.replace('\r', lineBreak);
    // Tabs become blanks before the folding, so a tab beside a blank is folded together with it.
    text.replace('\t', ' ');
    if (blanks == Blanks::Folded) {
        text.replace(QRegularExpression(QStringLiteral(" {2,}")), QStringLiteral(" "));
    }
    return text;
}

// Works on its own copy of the rows, so a caller can go on using the unchanged rows for the
// tab-separated form.
Rows AsHtmlHoldsIt(Rows rows, QChar lineBreak, Blanks blanks) {
    for (QStringList& cells : rows) {
        for (QString& cell : cells) {
            cell = AsHtmlHoldsIt(cell, lineBreak, blanks);
        }
    }
    return rows;
}

// Cells stand in the order of the shown columns. The file names ascend from a to c, so a
// descending sort must turn the rows round, and the versions 3 and 10 sort differently as text and
// as numbers.
const QStringList kAnna = {"anna", "21.12.2026 10:00:00", "a.kpt", "/p", "a", "3"};
const QStringList kFree = {"available", "available", "b.kam", "/p", "b", "available"};
const QStringList kBen = {"ben", "22.12.2026 09:30:00", "c.kdw", "/q", "c", "10"};
}  // namespace

class CopyTest : public QObject {
    Q_OBJECT
private slots:
    // Runs before each data row. The clipboard outlives the window, so it is cleared lest a text
    // left by an earlier case pass for a fresh copy.
    void init() {
        window.Begin();
        QVERIFY(window.Start());
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QGuiApplication::clipboard()->clear();
    }
    void cleanup() { window.End(); }

    // `headerClicks` holds columns counted from 1, sorted one after the other; `selected` holds
    // the rows to pick after that. `cells` leaves out the header, which the test puts in front
    // itself.
    void theSelectedRowsInTheOrderShown_data() {
        QTest::addColumn<Rows>("rows");
        QTest::addColumn<QList<int>>("headerClicks");
        QTest::addColumn<QList<int>>("selected");
        QTest::addColumn<QString>("text");
        QTest::addColumn<Rows>("cells");

        QTest::newRow("two of three rows, the header first")
            << Rows{kAnna, kFree, kBen} << QList<int>{} << QList<int>{1, 3}
            << kHeaderLine +
                   "anna\t21.12.2026 10:00:00\ta.kpt\t/p\ta\t3\n"
                   "ben\t22.12.2026 09:30:00\tc.kdw\t/q\tc\t10\n"
            << Rows{kAnna, kBen};
        // The second sort by the same column reverses the first: a, b, c becomes c, b, a.
        QTest::newRow("sorted by file name, descending")
            << Rows{kAnna, kFree, kBen} << QList<int>{3, 3} << QList<int>{1, 2, 3}
            << kHeaderLine +
                   "ben\t22.12.2026 09:30:00\tc.kdw\t/q\tc\t10\n"
                   "available\tavailable\tb.kam\t/p\tb\tavailable\n"
                   "anna\t21.12.2026 10:00:00\ta.kpt\t/p\ta\t3\n"
            << Rows{kBen, kFree, kAnna};
        QTest::newRow("sorted by version as text: 10 before 3")
            << Rows{kAnna, kBen} << QList<int>{6} << QList<int>{1}
            << kHeaderLine + "ben\t22.12.2026 09:30:00\tc.kdw\t/q\tc\t10\n"
            << Rows{kBen};
        // A cell with a tab, a line break or a quote is expected in quotes, with its own quotes
        // doubled; the plain cells x, y and 1 stay bare.
        const QStringList odd = {
            "x", "y", "tab\there.kpt", "/p/two\nlines\r\nand \rthree", "the \"big\" one", "1"};
        QTest::newRow("tabs, line breaks and quotes stay in their cell")
            << Rows{odd} << QList<int>{} << QList<int>{1}
            << kHeaderLine +
                   "x\ty\t\"tab\there.kpt\"\t\"/p/two\nlines\r\nand \rthree\"\t\"the \"\"big\"\" "
                   "one\"\t1\n"
            << Rows{odd};
        // The tab-separated form carries these characters as they are. In the HTML they must be
        // escaped: "/p/&amp;" has to read back with its "&amp;" intact, not as "/p/&".
        const QStringList markup = {"<i>me</i>", "y",   "<b>bold</b> & co.kpt",
                                    "/p/&amp;",  "a<b", "1"};
        QTest::newRow("markup is text")
            << Rows{markup} << QList<int>{} << QList<int>{1}
            << kHeaderLine + "<i>me</i>\ty\t<b>bold</b> & co.kpt\t/p/&amp;\ta<b\t1\n"
            << Rows{markup};
        // Each undecodable byte gives one U+FFFD, so the two bytes after "dir" give two.
        QTest::newRow("bytes that are not UTF-8 as their stand-ins")
            << Rows{{"x", "y", FsDecodeName("caf\xE9.kpt"), FsDecodeName("/p/dir\xFF\xFE"), "b",
                     "1"}}
            << QList<int>{} << QList<int>{1}
            << kHeaderLine + QString::fromUtf8("x\ty\tcaf\uFFFD.kpt\t/p/dir\uFFFD\uFFFD\tb\t1\n")
            << Rows{{"x", "y", QString::fromUtf8("caf\uFFFD.kpt"),
                     QString::fromUtf8("/p/dir\uFFFD\uFFFD"), "b", "1"}};
        // The text form keeps the runs of blanks, and the empty last cell still leaves its tab
        // before the line break.
        const QStringList blanks = {"x", "y", "two  blanks.kpt", "/p", "three   too", ""};
        QTest::newRow("runs of blanks and an empty cell")
            << Rows{blanks} << QList<int>{} << QList<int>{1}
            << kHeaderLine + "x\ty\ttwo  blanks.kpt\t/p\tthree   too\t\n"
            << Rows{blanks};
    }

    void theSelectedRowsInTheOrderShown() {
        QFETCH(Rows, rows);
        QFETCH(QList<int>, headerClicks);
        QFETCH(QList<int>, selected);
        QFETCH(QString, text);
        QFETCH(Rows, cells);
        FillWindowWithRows(*window, rows);
        // Sorting comes before selecting, because the positions refer to the rows as shown
        // afterwards.
        for (int column : headerClicks) {
            window->SortColumns(*window->ListViewFiles, column);
        }
        Select(*window->ListViewFiles, selected);

        window->mnuCopy->trigger();

        const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
        QVERIFY(copied);
        QCOMPARE(copied->text(), text);
        QVERIFY(copied->hasHtml());
        const Rows html = HtmlCells(copied->html());
        const QString difference = tablereadback::FirstDifference(
            AsHtmlHoldsIt(Rows{kShownHeaders} + cells, QChar::LineSeparator, Blanks::Folded), html);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
        // No private-use character of the names' own spelling leaves the window.
        for (const QString& form : {copied->text(), copied->html()}) {
            // Scans the raw markup as well, which the cell comparison above does not: that sees
            // only the text the reader shows.
            QVERIFY(std::none_of(form.begin(), form.end(), [](QChar c) {
                return c.unicode() >= 0xEF80 && c.unicode() <= 0xEFFF;
            }));
        }
    }

    void everyWayToCopy_data() {
        QTest::addColumn<QString>("way");
        QTest::addColumn<QList<int>>("selected");
        // These names must match the strings compared in the test, where a name it does not know
        // would run the pop-up branch.
        for (const char* way : {"Edit > Copy", "Ctrl+C in the list", "pop-up Copy"}) {
            QTest::addRow("%s, two rows", way) << QString(way) << QList<int>{1, 2};
            QTest::addRow("%s, nothing selected", way) << QString(way) << QList<int>{};
        }
    }

    // Ctrl+C in the list copies the rows, not the current cell; with nothing selected the
    // clipboard keeps what it held.
    void everyWayToCopy() {
        QFETCH(QString, way);
        QFETCH(QList<int>, selected);
        FillWindowWithRows(*window, {kAnna, kFree, kBen});
        ListView& list = *window->ListViewFiles;
        window->activateWindow();
        list.setFocus();
        // The current cell is "a.kpt" in the first row, so copying the cell instead of the rows
        // would show up. Making a cell current can select it, so the wanted selection is set only
        // afterwards.
        list.setCurrentIndex(list.model()->index(0, 2));
        Select(list, selected);
        // A known text tells a clipboard left alone from one that was emptied.
        QGuiApplication::clipboard()->setText("held before");

        if (way == "Edit > Copy") {
            window->mnuCopy->trigger();
        } else if (way == "Ctrl+C in the list") {
            QTest::keyClick(&list, Qt::Key_C, Qt::ControlModifier);
        } else {
            window->pupmnuCopy->trigger();
        }

        QCOMPARE(QGuiApplication::clipboard()->text(),
                 selected.isEmpty()
                     ? QString("held before")
                     : kHeaderLine + kAnna.join('\t') + '\n' + kFree.join('\t') + '\n');
    }

    // What a spreadsheet makes of each form: LibreOffice's text import (tab-separated, text
    // columns) and its HTML import, cell for cell.
    void aSpreadsheetTakesBothFormsCellForCell() {
        // A missing LibreOffice fails the test instead of skipping it.
        QVERIFY2(!QStandardPaths::findExecutable("soffice").isEmpty(),
                 "soffice is missing: scripts/install-deps.sh installs it");
        // "007", "1-2" and "1e5" are here because a spreadsheet that guesses types would turn them
        // into a number or a date.
        const Rows rows = {
            kAnna,
            {"x", "y", "tab\there.kpt", "/p/two\nlines", "the \"big\" one", "007"},
            {"\"quoted\"", "1-2", "<b>bold</b> & co.kpt", "/p/&amp;", "two  blanks", "1e5"},
            {"x", "y", FsDecodeName("caf\xE9.kpt"), "/p", QString::fromUtf8("Pumpe € ü"), "9"}};
        FillWindowWithRows(*window, rows);
        window->SelectAll();
        window->mnuCopy->trigger();
        const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
        QVERIFY(copied);

        // The header takes index 0, so the fourth row, whose file name is not UTF-8, is
        // `expected[4]`.
        Rows expected = Rows{kShownHeaders} + rows;
        expected[4][2] = QString::fromUtf8("caf\uFFFD.kpt");
        QTemporaryDir folder;
        // The file closes when the lambda returns, so its content is on disk before LibreOffice
        // opens it.
        const auto write = [&](const QString& name, const QString& content) {
            QFile file(folder.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content.toUtf8());
        };
        write("copied.txt", copied->text());
        write("copied.html", copied->html());
        struct Form {
            const char* file;
            QString filter;
            Rows cells;
        };
        // The text filter ends in column and format pairs, 1/2 to 6/2, which make all six columns
        // text; another column would need its own pair. The HTML filter is given no column
        // formats, so there the copied table itself must keep "007" from becoming 7.
        for (const Form& form :
             {Form{"copied.txt", "Text - txt - csv (StarCalc):9,34,76,1,1/2/2/2/3/2/4/2/5/2/6/2",
                   expected},
              Form{"copied.html", "HTML (StarCalc)",
                   AsHtmlHoldsIt(expected, '\n', Blanks::Kept)}}) {
            QString error;
            const QString csv = tablereadback::LibreOfficeCsv(folder.filePath(form.file),
                                                              form.filter, folder.path(), error);
            // Checked before the cells, so a failed conversion is reported with its own reason and
            // not as a difference.
            QVERIFY2(error.isEmpty(), qPrintable(error));
            const QString difference =
                tablereadback::FirstDifference(form.cells, tablereadback::ReadCsv(csv));
            QVERIFY2(difference.isEmpty(), qPrintable(QString(form.file) + ": " + difference));
        }
    }

private:
    StartedWindow window;
};

QTEST_MAIN(CopyTest)
#include "tst_copy.moc"
