/*
 * Checks which commands are enabled, how the controls are arranged, and what the menus, status
 * bar, list and input box show. The command states and layout numbers come from EnabledCommands()
 * and ComputeWindowLayout(), which are fed from data tables without building a window. The other
 * tests build a window through window_ and read its widgets, except the input box test, which
 * measures the real dialog. Load() is not called here, so tests that need records, a project mode
 * or a user set the globals themselves.
 */
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QHeaderView>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QMenuBar>
#include <QScreen>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include "../support/ShownHeaders.h"
#include "../support/WindowFixtures.h"
#include "Dialogs.h"
#include "ListView.h"
#include "ProjectFiles.h"
#include "Reservation.h"
#include "WindowLayout.h"
#include "clsFiles.h"
#include "frmMain.h"

namespace {
// Caption and shortcut of every entry of a menu, "-" for a separator, sub-menus indented.
QStringList Entries(const QMenu* menu, const QString& indent = {}) {
    QStringList entries;
    for (const QAction* action : menu->actions()) {
        // A separator becomes a bare "-" and skips the caption and shortcut handling below.
        if (action->isSeparator()) {
            entries << indent + "-";
            continue;
        }
        QString entry = indent + action->text();
        // The tab is added just for entries that have a shortcut: "&New\tCtrl+N", but "&Open...".
        if (!action->shortcut().isEmpty()) {
            entry += "\t" + action->shortcut().toString();
        }
        entries << entry;
        if (action->menu()) {
            // Recursion lists a sub-menu directly below its own caption, two spaces deeper at each
            // level: "Gridlines" is followed by "  &On" and "  O&ff".
            entries << Entries(action->menu(), indent + "  ");
        }
    }
    return entries;
}
// The names of the commands in `commands`, in the order of the menus.
QStringList CommandNames(Commands commands) {
    // A command absent from this table is silently left out of the result, so a new Command needs
    // an entry here before the situation test can notice it.
    static const std::pair<Command, const char*> kNames[] = {
        {Command::NewList, "New"},
        {Command::OpenDocument, "Open"},
        {Command::ChooseUser, "Check Out for User"},
        {Command::CheckOut, "Check Out"},
        {Command::CheckIn, "Check In"},
        {Command::Save, "Save"},
        {Command::SaveAs, "Save As"},
        {Command::FindDocuments, "Find"},
        {Command::FindReservedDocuments, "Find Reserved"},
        {Command::DeleteRows, "Delete"},
        {Command::DeleteRowsInPopup, "pop-up Delete"},
        {Command::StopSearch, "Stop"},
        {Command::Refresh, "Refresh"},
        {Command::ChooseProject, "project"},
    };
    QStringList names;
    for (const auto& [command, name] : kNames) {
        if (commands.testFlag(command)) {
            names << QString::fromLatin1(name);
        }
    }
    return names;
}
}  // namespace

class WindowTest : public QObject {
    Q_OBJECT
private slots:
    void init() { window_.Begin(); }
    void cleanup() { window_.End(); }

    // The table of command states in the situations a user meets.
    void commandsOfEachSituation_data() {
        QTest::addColumn<bool>("listMade");
        QTest::addColumn<bool>("documentOpened");
        QTest::addColumn<bool>("searching");
        QTest::addColumn<bool>("hasRows");
        QTest::addColumn<QStringList>("enabled");
        // Enabled in every row except the two searching ones, which leave nothing but Stop.
        const QStringList always = {"New", "Check Out for User", "Check Out", "Check In",
                                    "Find Reserved"};
        // The row without a list is the one that allows choosing a project. Delete is enabled even
        // without rows, whereas its pop-up counterpart needs some.
        QTest::newRow("started, or emptied by New")
            << false << false << false << false
            << always + QStringList{"Open", "Find", "Delete", "project"};
        // Making a list enables Save and Save As and takes the project choice away; an opened
        // document also disables Open.
        QTest::newRow("opened") << true << true << false << true
                                << always + QStringList{"Save",   "Save As",       "Find",
                                                        "Delete", "pop-up Delete", "Refresh"};
        // Without rows, Refresh and the pop-up Delete drop out, but the emptied list can still be
        // saved.
        QTest::newRow("opened, every row deleted")
            << true << true << false << false
            << always + QStringList{"Save", "Save As", "Find", "Delete"};
        // A list that came from a search keeps Open enabled, because documentOpened is false.
        QTest::newRow("found") << true << false << false << true
                               << always + QStringList{"Open",   "Save",          "Save As", "Find",
                                                       "Delete", "pop-up Delete", "Refresh"};
        QTest::newRow("found nothing")
            << true << false << false << false
            << always + QStringList{"Open", "Save", "Save As", "Find", "Delete"};
        // Searching overrides the other flags: this row and the next differ in documentOpened and
        // expect the same result.
        QTest::newRow("searching") << true << false << true << false << QStringList{"Stop"};
        QTest::newRow("searching after an open")
            << true << true << true << false << QStringList{"Stop"};
    }

    void commandsOfEachSituation() {
        QFETCH(bool, listMade);
        QFETCH(bool, documentOpened);
        QFETCH(bool, searching);
        QFETCH(bool, hasRows);
        QFETCH(QStringList, enabled);
        // Designated initialisers must follow the order in which the fields are declared, so
        // reordering WindowSituation breaks this line at compile time.
        const WindowSituation situation{.listMade = listMade,
                                        .documentOpened = documentOpened,
                                        .searching = searching,
                                        .hasRows = hasRows};
        QStringList table = CommandNames(EnabledCommands(situation));
        // The names come out in the order of kNames and the rows are written in another, so both
        // lists are sorted and just their contents count.
        table.sort();
        enabled.sort();
        QCOMPARE(table, enabled);
    }

    void layoutNumbers_data() {
        QTest::addColumn<QSize>("client");
        QTest::addColumn<QRect>("frame1");
        QTest::addColumn<int>("comboWidth");
        QTest::addColumn<QRect>("pboxRight");
        // With a status bar 312 high, the frame gets 7044 - 312 = 6732 and PBoxRight 6732 - 454 =
        // 6278. The combo box is 3000 narrower than the client area: 11436 - 3000 = 8436.
        QTest::newRow("first showing")
            << QSize(11436, 7044) << QRect(0, 0, 11436, 6732) << 8436 << QRect(0, 450, 11436, 6278);
        // 7000 - 3000 gives exactly the smallest combo width, 4000. The next row, one unit wider,
        // shows the width growing again.
        QTest::newRow("7000 wide")
            << QSize(7000, 5000) << QRect(0, 0, 7000, 4688) << 4000 << QRect(0, 450, 7000, 4234);
        QTest::newRow("7001 wide")
            << QSize(7001, 5000) << QRect(0, 0, 7001, 4688) << 4001 << QRect(0, 450, 7001, 4234);
        // 100 - 3000 would be negative, so the combo box keeps its 4000 and reaches beyond the
        // frame.
        QTest::newRow("narrow") << QSize(100, 5000) << QRect(0, 0, 100, 4688) << 4000
                                << QRect(0, 450, 100, 4234);
        // Negative heights lose their sign: 200 - 312 = -112 becomes 112 for the frame, and 112 -
        // 454 = -342 becomes 342 for PBoxRight.
        QTest::newRow("lower than the status bar")
            << QSize(8000, 200) << QRect(0, 0, 8000, 112) << 5000 << QRect(0, 450, 8000, 342);
        // Here just the second subtraction goes below zero: 600 - 312 = 288, then 288 - 454 = -166
        // becomes 166.
        QTest::newRow("frame lower than 454")
            << QSize(8000, 600) << QRect(0, 0, 8000, 288) << 5000 << QRect(0, 450, 8000, 166);
    }

    void layoutNumbers() {
        QFETCH(QSize, client);
        QFETCH(QRect, frame1);
        QFETCH(int, comboWidth);
        QFETCH(QRect, pboxRight);
        // 312 is the height of the status bar and 288 that of the combo box, as the rectangles
        // below show.
        const WindowLayout layout = ComputeWindowLayout(client, 312, 288);
        QCOMPARE(layout.frame1, frame1);
        QCOMPARE(layout.combo1, QRect(1050, 80, comboWidth, 288));
        QCOMPARE(layout.pboxRight, pboxRight);
        // The list starts at (0, 0) because its coordinates are relative to PBoxRight, its parent,
        // which it fills.
        QCOMPARE(layout.listViewFiles, QRect(QPoint(0, 0), pboxRight.size()));
        // Unlike the frame height, the top of the status bar keeps its sign: for a client height
        // of 200 it is -112.
        QCOMPARE(layout.statusBar1, QRect(0, client.height() - 312, client.width(), 312));
    }

    void resizingArrangesTheControlsAndMinimisingLeavesThem() {
        frmMain& window = window_.Build();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.resize(900, 600);
        // The new size reaches the controls through events, so the comparison is retried while the
        // event loop runs.
        QTRY_COMPARE(window.Frame1->width(), window.centralWidget()->width());
        QCOMPARE(window.ListViewFiles->size(), window.PBoxRight->size());
        // QRect::bottom() is top + height - 1, hence the - 1 for a bar that ends flush with the
        // central widget.
        QCOMPARE(window.StatusBar1->geometry().bottom(), window.centralWidget()->height() - 1);
        const QRect before = window.Combo1->geometry();
        window.showMinimized();
        // Called directly, so the test does not depend on whether minimising sends a resize event.
        window.ArrangeControls();
        QCOMPARE(window.Combo1->geometry(), before);
    }

    void statusTextsForEveryMode_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("shown");
        // Shared and "Semi-Isolated no checkout" appear under their own names, an unset mode stays
        // empty, and the other modes in this table appear as "Tessaly".
        QTest::newRow("single user") << "Single User"
                                     << "Tessaly";
        QTest::newRow("shared") << "Shared"
                                << "Shared";
        QTest::newRow("semi-isolated") << "Semi-Isolated"
                                       << "Tessaly";
        QTest::newRow("semi-isolated no checkout") << "Semi-Isolated no checkout"
                                                   << "Semi-Isolated no checkout";
        QTest::newRow("cendra") << "Cendra"
                                << "Tessaly";
        QTest::newRow("no mode set") << ""
                                     << "";
    }

    void statusTextsForEveryMode() {
        QFETCH(QString, mode);
        QFETCH(QString, shown);
        frmMain& window = window_.Build();
        // UpdateStatusbar() takes the mode and the user from these globals, so they have to be set
        // before the call.
        gProjectMode = mode;
        gCheckOutUser = QStringLiteral("Erik Lund");
        window.UpdateStatusbar();
        QCOMPARE(window.StatusPanel1->text(), QStringLiteral("User name: Erik Lund"));
        QCOMPARE(window.StatusPanel2->text(), QStringLiteral("Multi-User mode: ") + shown);
    }

    void statusbarRestoresPanelOneAfterAFixedWidth() {
        frmMain& window = window_.Build();
        window.FixStatusPanel1Width(3000);
        // Equal minimum and maximum widths are what pins a widget in a Qt layout.
        QCOMPARE(window.StatusPanel1->minimumWidth(), window.StatusPanel1->maximumWidth());
        window.UpdateStatusbar();
        // 0 and QWIDGETSIZE_MAX are Qt's values for "no limit", so both ends of the fixed width
        // must be undone.
        QCOMPARE(window.StatusPanel1->minimumWidth(), 0);
        QCOMPARE(window.StatusPanel1->maximumWidth(), QWIDGETSIZE_MAX);
    }

    void gridlineEntriesAreIdempotent() {
        frmMain& window = window_.Build();
        window.mnuGridlinesOn->trigger();
        // A lone checkable action flips at each trigger, so a second one would clear the mark. The
        // entries must act as a pair of which one stays checked.
        window.mnuGridlinesOn->trigger();
        QVERIFY(window.ListViewFiles->GridLines());
        QVERIFY(window.mnuGridlinesOn->isChecked());
        QVERIFY(!window.mnuGridlinesOff->isChecked());
        window.mnuGridlinesOff->trigger();
        window.mnuGridlinesOff->trigger();
        QVERIFY(!window.ListViewFiles->GridLines());
        QVERIFY(window.mnuGridlinesOff->isChecked());
        QVERIFY(!window.mnuGridlinesOn->isChecked());
        // Starts from the "off" state left by the triggers above, so one toggle has to bring the
        // lines back.
        window.ToggleGridlines();
        QVERIFY(window.ListViewFiles->GridLines());
    }

    void everyMenuEntryWithCaptionAndShortcut() {
        frmMain& window = window_.Build();
        QStringList bar;
        for (const QAction* action : window.menuBar()->actions()) {
            bar << action->text();
        }
        QCOMPARE(bar, QStringList({"&File", "&Edit", "&View", "&?"}));
        QCOMPARE(Entries(window.mnuFile),
                 QStringList({"&New\tCtrl+N", "&Open...", "-", "Check Out for &User...",
                              "Check Out &selected files", "Check &In selected files", "-",
                              "&Save\tCtrl+S", "Save &As...", "-", "&Exit"}));
        QCOMPARE(
            Entries(window.mnuEdit),
            QStringList({"&Find Korvane Documents...\tCtrl+F",
                         "Find &Reserved Documents\tCtrl+Shift+R",
                         "Find &My Reserved Documents\tCtrl+Shift+M", "-", "&Copy\tCtrl+C",
                         "Select All\tCtrl+A", "&Delete\tDel", "-", "St&op Documents Search"}));
        QCOMPARE(Entries(window.mnuView), QStringList({"Gridlines", "  &On", "  O&ff", "-",
                                                       "&Refresh\tF5", "&Follow Changes"}));
        QCOMPARE(Entries(window.mnuHelp), QStringList({"&Info..."}));
        // No two commands share a shortcut.
        QList<QKeySequence> seen;
        for (const QAction* action : window.findChildren<QAction*>()) {
            // Actions without a shortcut are skipped, as their empty sequences would count as
            // duplicates of each other. A real duplicate matters because Qt treats the key as
            // ambiguous and triggers neither action.
            if (!action->shortcut().isEmpty()) {
                QVERIFY2(!seen.contains(action->shortcut()),
                         qPrintable(action->shortcut().toString()));
                seen << action->shortcut();
            }
        }
    }

    void shortcutsReachTheirCommands() {
        frmMain& window = window_.Build();
        // Key events reach shortcuts just in a shown window, so the test waits until it is exposed
        // before sending any.
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The record list is made by hand, since no Load() has run. The records must be in it
        // before FillRowsFromRecords() turns them into rows.
        gFiles = std::make_unique<clsFiles>();
        for (const char* name : {"a.kpt", "b.kpt"}) {
            auto record = std::make_shared<clsFile>();
            record->SetFileName(QString::fromLatin1(name));
            gFiles->Add(record);
        }
        window.FillRowsFromRecords();
        window.ListViewFiles->setFocus();
        QTest::keyClick(&window, Qt::Key_A, Qt::ControlModifier);
        // Positions count from 1, so two selected rows give {1, 2}.
        QCOMPARE(window.ListViewFiles->SelectedPositions(), std::vector<int>({1, 2}));
        QTest::keyClick(&window, Qt::Key_Delete);
        // Delete has to remove the rows and the records behind them; a row without its record, or
        // the reverse, would put the list and gFiles out of step.
        QCOMPARE(window.ListViewFiles->Count(), 0);
        QCOMPARE(gFiles->Count(), qint16(0));
    }

    void controlsAndColumns() {
        frmMain& window = window_.Build();
        QCOMPARE(window.Label1->text(), QStringLiteral("Project file:"));
        QVERIFY(!window.Combo1->isEditable());
        QCOMPARE(window.ListViewFiles->parentWidget(), window.PBoxRight);
        QCOMPARE(window.PBoxRight->parentWidget(), window.Frame1);
        QStringList headers;
        for (int column = 0; column < 6; ++column) {
            headers << window.ListViewFiles->model()->headerData(column, Qt::Horizontal).toString();
        }
        QCOMPARE(headers, kShownHeaders);
        QCOMPARE(window.ListViewFiles->columnWidth(1), TwipsToPixelsX(3000));
        // A lower bound and not an exact width, because a column may be widened to fit its header
        // text.
        QVERIFY(window.ListViewFiles->columnWidth(5) >= TwipsToPixelsX(1200));
    }

    // Every header's text fits its column at the start ("Checked Out Version" is wider than the
    // 1200 twips it is given); a column narrowed later is cut at its end only.
    void everyHeaderFitsItsColumn() {
        frmMain& window = window_.Build();
        window.show();
        const QHeaderView* header = window.ListViewFiles->horizontalHeader();
        for (int column = 0; column < 6; ++column) {
            QVERIFY2(header->sectionSize(column) >= header->sectionSizeHint(column),
                     qPrintable(QString::number(column)));
        }
        QCOMPARE(header->textElideMode(), Qt::ElideRight);
    }

    // In a window wider than the columns, the header strip beyond the last column has the
    // header's colour, not the shadow colour of the frame around the list.
    void theHeaderStripKeepsItsColour() {
        frmMain& window = window_.Build();
        window.resize(1400, 500);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QHeaderView* header = window.ListViewFiles->horizontalHeader();
        // Right edge of the last column in the header's own coordinates; the strip under test
        // begins there.
        const int end = header->sectionViewportPosition(5) + header->sectionSize(5);
        // Leaves at least 40 pixels of strip, so the point sampled 20 pixels past the last column
        // is well inside it.
        QVERIFY(end + 40 < header->width());
        // The grabbed picture starts at the window's origin, so points in child widgets have to be
        // mapped to the window first.
        const QPoint beyond = header->mapTo(&window, QPoint(end + 20, header->height() / 2));
        const QImage painted = window.screen()->grabWindow(window.winId()).toImage();
        const QRgb colour = painted.pixel(beyond);
        QVERIFY(colour != QApplication::palette().color(QPalette::Dark).rgb());
        QCOMPARE(colour, QApplication::palette().color(QPalette::Window).rgb());
        // The frame itself keeps the shadow colour, right of the drop-down.
        QCOMPARE(
            painted.pixel(window.Frame1->mapTo(&window, QPoint(window.Frame1->width() - 5, 5))),
            QApplication::palette().color(QPalette::Dark).rgb());
    }

    // The check-out user box is wide enough for the title bar to show its whole title beside the
    // window manager's icon and three buttons, four squares of 24 pixels and the gaps between.
    void theInputBoxShowsItsWholeTitle() {
        DialogScript::Stop();  // the real box, whose frame is measured
        int width = 0;
        // ShowInputBox() does not return while the box is open, so the measuring is queued
        // beforehand and runs in the box's own event loop.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            // If no input dialog is active, width stays 0 and the check at the end fails.
            if (box) {
                // frameGeometry() includes the window manager's frame, which a plain width() would
                // leave out.
                width = box->frameGeometry().width();
                // Closes the box so that ShowInputBox() can return and the test can go on.
                box->reject();
            }
        });
        ShowInputBox(QStringLiteral("Check Out files for User:"), kBoxTitle, QStringLiteral("ann"),
                     QPoint(10, 10));
        const QFontMetrics title(QApplication::font("QMdiSubWindowTitleBar"));
        // Beside the text, 4 * (24 + 4) = 112 pixels are required for the icon, the buttons and
        // their gaps.
        QVERIFY2(width >= title.horizontalAdvance(kBoxTitle) + 4 * (24 + 4),
                 qPrintable(QString::number(width)));
    }

private:
    // Shared by the tests, but begun and ended around each one by init() and cleanup().
    StartedWindow window_;
};

// QTEST_MAIN supplies main() and the application object. The moc file is included after it because
// a class with Q_OBJECT is defined in this .cpp and its meta-object code needs that definition.
QTEST_MAIN(WindowTest)
#include "tst_window.moc"
