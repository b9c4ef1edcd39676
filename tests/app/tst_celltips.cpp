// The tooltips of the list's cells on the real window: asked for as the system asks (a tooltip
// event on the list at a cell), a cell that cuts its text off shows the whole text, one that
// shows all of it shows none.

#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

#include "../support/ToolTips.h"
#include "../support/WindowFixtures.h"
#include "FileNames.h"
#include "ListView.h"
#include "frmMain.h"

namespace {
const QString kLongFolder =
    QStringLiteral("/srv/designs/pumps/2026/customer projects/north plant/assemblies/final");

// A text of `ch` as wide as `pixels` at most in the list's font.
QString TextOfWidth(const ListView& list, QChar ch, int pixels) {
    QString text;
    while (list.fontMetrics().horizontalAdvance(text + ch) <= pixels) {
        text += ch;
    }
    return text;
}
}  // namespace

class CellTipsTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        window.Begin();
        QVERIFY(window.Start());
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }
    void cleanup() {
        HideToolTip();
        window.End();
    }

    // Each case puts `text` into column `column` of a row whose other cells are short, and
    // gives that column `width` pixels (0: its width at start).
    void theWholeTextOfACutOffCellOnly_data() {
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("tip");
        QTest::newRow("a long File Path at its first width")
            << 4 << kLongFolder << 0 << kLongFolder;
        QTest::newRow("a short File Name") << 3 << "a.kpt" << 0 << "";
        QTest::newRow("a short File Path") << 4 << "/p" << 0 << "";
        QTest::newRow("a short name in a column narrowed by the user")
            << 3 << "assembly.kam" << 30 << "assembly.kam";
        QTest::newRow("the holder beside the check box") << 1 << "anna" << 0 << "";
        QTest::newRow("an empty cell") << 5 << "" << 0 << "";
        QTest::newRow("a line break hides the second line") << 3 << "a\nb.kpt" << 0 << "a\nb.kpt";
        QTest::newRow("markup is shown as text")
            << 4 << "<b>bold</b> " + kLongFolder << 0 << "<b>bold</b> " + kLongFolder;
        QTest::newRow("bytes that are not UTF-8 as their stand-ins")
            << 4 << FsDecodeName(kLongFolder.toUtf8() + "/caf\xE9") << 0
            << kLongFolder + QString::fromUtf8("/caf\uFFFD");
    }

    void theWholeTextOfACutOffCellOnly() {
        QFETCH(int, column);
        QFETCH(QString, text);
        QFETCH(int, width);
        QFETCH(QString, tip);
        QStringList row = {"anna", "21.12.2026 10:00:00", "a.kpt", "/p", "a", "3"};
        row[column - 1] = text;
        FillWindowWithRows(*window, {row});
        ListView& list = *window->ListViewFiles;
        if (width > 0) {
            list.setColumnWidth(column - 1, width);
        }

        QCOMPARE(AskForToolTip(list, 1, column), tip);
    }

    // The holder's text has less room than its column: the check box takes a part of it.
    void theCheckBoxTakesRoomFromTheHolder() {
        ListView& list = *window->ListViewFiles;
        const QString holder = TextOfWidth(list, 'm', list.columnWidth(0) - 8);
        FillWindowWithRows(*window, {{holder, "t", "a.kpt", "/p", "a", "3"}});
        QCOMPARE(AskForToolTip(list, 1, 1), holder);
    }

    // A double click on the column's divider fits it to its texts, and the tip goes; narrowed
    // again, the tip comes back. Moving on to a cell that fits hides a tip shown.
    void aColumnFittedByItsDividerShowsNoTip() {
        FillWindowWithRows(*window, {{"anna", "t", "a.kpt", kLongFolder, "a", "3"},
                                     {"ben", "t", "b.kpt", kLongFolder + "/sub", "b", "4"}});
        ListView& list = *window->ListViewFiles;
        QCOMPARE(AskForToolTip(list, 2, 4), kLongFolder + "/sub");
        SendToolTipEvent(list, 1, 3);
        QTRY_VERIFY(!QToolTip::isVisible());

        QHeaderView& header = *list.horizontalHeader();
        const int divider = header.sectionViewportPosition(3) + header.sectionSize(3) - 1;
        const int before = list.columnWidth(3);
        QTest::mouseDClick(header.viewport(), Qt::LeftButton, {},
                           QPoint(divider, header.height() / 2));
        QVERIFY(list.columnWidth(3) > before);
        for (int row : {1, 2}) {
            QCOMPARE(AskForToolTip(list, row, 4), QString());
        }

        list.setColumnWidth(3, list.columnWidth(3) - 2);
        QCOMPARE(AskForToolTip(list, 2, 4), kLongFolder + "/sub");
    }

private:
    StartedWindow window;
};

QTEST_MAIN(CellTipsTest)
#include "tst_celltips.moc"
