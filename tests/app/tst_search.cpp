/*
 * Runs the window's document search over real folder trees and checks it both while it runs and
 * after it ends. Triggering the search command returns only when the search is over, so whatever
 * must be seen or done in the middle sits in the callback of an EveryYield object created before
 * the trigger. Dialog answers are also queued before it, in the order of the dialogs: the save
 * question if an unsaved list is there, the notice, then the folder picker. Expected rows mostly
 * come from BreadthFirst, a second walk of the same tree, since listing order depends on the file
 * system.
 */
#include <unistd.h>
#include <QAction>
#include <QComboBox>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QStatusBar>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <deque>
#include <functional>

#include "../support/DocumentFixtures.h"
#include "../support/TestFiles.h"
#include "../support/WindowFixtures.h"
#include "Dialogs.h"
#include "ListView.h"
#include "Reservation.h"
#include "Win32FileAPI.h"
#include "clsFiles.h"
#include "frmMain.h"

namespace {
const QString kNotice = QStringLiteral(
    "The search of Korvane files should be done in the scope of your active project file.");
const QString kSaveQuestion = QStringLiteral("Do you want to save the display content ?");

// Lies next to the test program and not in a temporary folder, so it would outlive a test if init
// and cleanup did not remove it.
QString ProgramLog() {
    return QCoreApplication::applicationDirPath() + "/Error.log";
}

// Full paths of the rows, in row order.
QStringList RowPaths(const ListView& list) {
    QStringList paths;
    // Rows count from 1. Subitem 3 holds the folder and subitem 2 the file name, so the two are
    // joined in reverse order of their columns.
    for (int row = 1; row <= list.Count(); ++row) {
        paths << list.SubItem(row, 3) + '/' + list.SubItem(row, 2);
    }
    return paths;
}

// The folders of the tree breadth-first, subfolders in listing order, dot folders left out;
// and the files for which `wanted` holds, in the order of their folders.
struct Walk {
    QStringList folders;
    QStringList files;
};

// Folders leave the queue at the front and their subfolders join at the back, so all folders of
// one depth come before any deeper one. For a root with x/y and w/v that gives the root, then x
// and w in listing order, then y and v in the order of their parents. Folders already seen are not
// remembered, and links to folders are followed, so it must not be given a tree with a link loop.
Walk BreadthFirst(const QString& root, const std::function<bool(const QString&)>& wanted) {
    Walk walk;
    std::deque<QString> queue{root};
    while (!queue.empty()) {
        const QString folder = queue.front();
        queue.pop_front();
        walk.folders << folder;
        for (const QString& name : fixtures::ListingOrder(folder)) {
            const QString path = folder + '/' + name;
            if (QFileInfo(path).isDir()) {
                // A leading dot rules out folders only; a file such as .hidden.kpt still goes to
                // the wanted function.
                if (!name.startsWith('.')) {
                    queue.push_back(path);
                }
            } else if (wanted(name)) {
                walk.files << path;
            }
        }
    }
    return walk;
}

// What the window shows of a widget: its part of the window's painted image, as far as it lies
// in the window.
QImage Painted(const QWidget& widget) {
    // Copies pixels that are already there and does not ask the widget to paint, so a text that
    // was set but not painted yet still shows the old picture. The position is taken relative to
    // the window because grabWindow counts from the window's corner.
    QWidget* window = widget.window();
    const QPoint at = widget.mapTo(window, QPoint(0, 0));
    return window->screen()
        ->grabWindow(window->winId(), at.x(), at.y(), widget.width(), widget.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// The widget painted afresh with what it holds now, cut as Painted cuts it.
QImage Rendered(QWidget& widget) {
    // Unlike grabWindow, grab makes the widget paint itself. Both functions convert to RGB32,
    // because images of different formats do not compare equal.
    const QImage image = widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QPoint at = widget.mapTo(widget.window(), QPoint(0, 0));
    // A panel can reach past the window's edge. At x 10, a panel 500 wide in a window 400 wide is
    // cut to 390 pixels.
    return image.copy(0, 0, std::min(image.width(), widget.window()->width() - at.x()),
                      std::min(image.height(), widget.window()->height() - at.y()));
}

// The commands that must be off during a search and, in a window where no file was opened before,
// on again afterwards. Stop is not among them, since it works the other way round. The pointers
// belong to the window and are valid only as long as it is.
QList<QAction*> CommandsOffDuringASearch(const frmMain& window) {
    return {window.mnuNew,
            window.mnuOpen,
            window.mnuDocumentsSearch,
            window.mnuFindReservedDocuments,
            window.mnuFindMyReservedDocuments,
            window.mnuDeleteItems,
            window.pupmnuDeleteItems,
            window.mnuReserveForUser,
            window.mnuReserveSelectedFiles,
            window.mnuUnreserveSelectedFiles,
            window.pupmnuReserve,
            window.pupmnuUnreserve,
            window.mnuSave,
            window.mnuSaveAs};
}
}  // namespace

class SearchTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        home = std::make_unique<QTemporaryDir>();
        tree = std::make_unique<QTemporaryDir>();
        // A log left by a run that was broken off would fail the tests that expect none.
        QFile::remove(ProgramLog());
        window.Begin(home->path());
        QVERIFY(window.Start());
        DialogScript::ClearShown();
    }

    void cleanup() {
        window.End();
        // Removed after the window has ended, so that lines written during the ending go too.
        QFile::remove(ProgramLog());
    }

    void theSearchGoesBreadthFirst() {
        const QString root = tree->path() + "/designs";
        // Two branches of different depth: a search that went deep first would finish x or w
        // before it entered the other.
        for (const QString& name :
             {QString("top.kam"), QString("x/b.kam"), QString("x/y/c.kdw"), QString("x/z/d.kpt"),
              QString("w/e.kpt"), QString("w/v/f.kpt"), QString("w/v/u/g.kpt")}) {
            fixtures::WriteDocument(root + '/' + name, name);
        }
        // Gives no row, but its path must still turn up among the progress texts.
        QVERIFY(QDir().mkpath(root + "/empty"));
        // Walked once the tree is complete, so that this walk and the search list the same
        // entries.
        const Walk expected = BreadthFirst(root, [](const QString&) { return true; });
        QStringList searched;
        QList<QAction*> enabledDuring;
        // Starts true and is combined with "and", while the flags below start false and are
        // combined with "or"; one wrong moment settles each of them for good.
        bool stopEnabled = true;
        bool comboEnabled = false;
        bool rowsShown = false;
        int panelWidth = 0;
        EveryYield watch([&] {
            const QString text = window->StatusPanel1->text();
            // The callback can run several times within one folder, so a text is stored only when
            // it differs from the last one.
            if (searched.isEmpty() || searched.constLast() != text) {
                searched << text;
            }
            for (QAction* action : CommandsOffDuringASearch(*window)) {
                if (action->isEnabled() && !enabledDuring.contains(action)) {
                    enabledDuring << action;
                }
            }
            stopEnabled = stopEnabled && window->mnuStopDocumentsSearch->isEnabled();
            comboEnabled = comboEnabled || window->Combo1->isEnabled();
            rowsShown = rowsShown || window->ListViewFiles->Count() > 0;
            // Overwritten each time, so the value left over is the one from the end of the search.
            panelWidth = window->StatusPanel1->maximumWidth();
        });
        DialogScript::AnswerButton(BoxAnswer::OK);
        DialogScript::Answer(ScriptedAnswer::File(root));

        window->mnuDocumentsSearch->trigger();

        QStringList searchingTexts;
        for (const QString& folder : expected.folders) {
            searchingTexts << "Searching . . . " + folder;
        }
        // Compares the whole sequence: a folder left out or out of turn fails, and so does a
        // callback that sees some other text in the panel.
        QCOMPARE(searched, searchingTexts);
        QCOMPARE(RowPaths(*window->ListViewFiles), expected.files);
        QCOMPARE(gFiles->Count(), qint16(expected.files.size()));
        QVERIFY(enabledDuring.isEmpty());
        QVERIFY(stopEnabled);
        QVERIFY(!comboEnabled);
        QVERIFY(!rowsShown);
        // The 10 is taken off in twips and not in pixels. A twip is 1/1440 inch, so at 96 dpi ten
        // of them are less than one pixel.
        QCOMPARE(panelWidth, TwipsToPixelsX(PixelsToTwipsX(window->centralWidget()->width()) - 10));

        const QList<ShownDialog> shown = DialogScript::Shown();
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown[0].text, kNotice);
        QCOMPARE(shown[0].icon, BoxIcon::Information);
        QCOMPARE(shown[0].buttons, BoxButtons::OK);
        QCOMPARE(shown[0].title, QStringLiteral("Korvane Tessaly"));
        QCOMPARE(shown[1].kind, DialogKind::Folder);
        QCOMPARE(shown[1].title, QStringLiteral("Select Directory for search Korvane Files:"));
        // Afterwards: the commands are back, Stop is off, the project stays locked.
        for (QAction* action : CommandsOffDuringASearch(*window)) {
            QVERIFY2(action->isEnabled(), qPrintable(action->text()));
        }
        QVERIFY(!window->mnuStopDocumentsSearch->isEnabled());
        QVERIFY(!window->Combo1->isEnabled());
        QVERIFY(window->ListBoxDirs.IsEmpty());
        QCOMPARE(window->SearchPath, root);
        QCOMPARE(window->windowTitle(), QStringLiteral("Korvane Tessaly - Unnamed"));
        QVERIFY(!window->ListSaved);
        QCOMPARE(window->StatusPanel1->text(), "User name: " + gCheckOutUser);
        // QWIDGETSIZE_MAX is Qt's default maximum, so this shows that the limit set for the search
        // was lifted again.
        QCOMPARE(window->StatusPanel1->maximumWidth(), QWIDGETSIZE_MAX);
        QVERIFY(!QFile::exists(ProgramLog()));
    }

    // Folders that the search passes in no time, each leading to the next, and two where it
    // stays: what is painted there must be the folder's progress text soon after it came, also
    // when it came right after others.
    void theProgressIsPaintedWhileTheSearchRuns() {
        QString folder = tree->path() + "/chain";
        QStringList slowTexts;
        // Each folder is made inside the one before, so the search has just one way to go and
        // passes them in this order.
        for (const char* name : {"c1", "c2", "c3", "slowA", "c4", "c5", "slowB"}) {
            folder += QLatin1Char('/') + QLatin1String(name);
            QVERIFY(QDir().mkpath(folder));
            if (QByteArray(name).startsWith("slow")) {
                slowTexts << "Searching . . . " + folder;
                // Files that are no documents, there to hold the search in this folder. If each of
                // them brings one callback, 40 sleeps of 10 ms make 400 ms, well past the 250 ms
                // needed for a comparison below.
                for (int file = 0; file < 40; ++file) {
                    WriteBytes(QString("%1/n%2.txt").arg(folder).arg(file), "");
                }
            }
        }
        QString current;
        QElapsedTimer currentFor;
        QStringList compared;
        QStringList notPainted;
        bool panel2Shown = false;
        EveryYield sampler([&] {
            const QString text = window->StatusPanel1->text();
            // The clock starts again with each new text, so it tells how long the present one has
            // been in the panel.
            if (text != current) {
                current = text;
                currentFor.start();
            }
            // Leaves the quick folders without a sleep. Waiting there would give the panel time to
            // be painted, and the case of several texts in quick succession would no longer be
            // tested.
            if (!slowTexts.contains(text)) {
                return;
            }
            QThread::msleep(10);
            panel2Shown = panel2Shown || window->StatusPanel2->isVisible();
            // Compares once for each slow folder, and only after the text has had 250 ms to reach
            // the screen.
            if (currentFor.elapsed() >= 250 && !compared.contains(text)) {
                compared << text;
                if (Painted(*window->StatusPanel1) != Rendered(*window->StatusPanel1)) {
                    notPainted << text;
                }
            }
        });
        DialogScript::AnswerButton(BoxAnswer::OK);
        DialogScript::Answer(ScriptedAnswer::File(tree->path() + "/chain"));

        window->mnuDocumentsSearch->trigger();

        // Shows that both slow folders were really compared. Without it, a search too quick to
        // reach 250 ms would leave notPainted empty and pass.
        QCOMPARE(compared, slowTexts);
        QCOMPARE(notPainted, QStringList());
        QVERIFY(!panel2Shown);
        // Afterwards both panels have their usual texts and places, and are painted.
        QCoreApplication::processEvents();
        for (QWidget* panel :
             std::initializer_list<QWidget*>{window->StatusPanel1, window->StatusPanel2}) {
            QVERIFY(panel->isVisible());
            QVERIFY(window->StatusBar1->rect().contains(panel->geometry()));
            QCOMPARE(Painted(*panel), Rendered(*panel));
        }
        // The first panel was given a width limit of nearly the whole window during the search, so
        // this checks that the second one has its own place again.
        QVERIFY(!window->StatusPanel1->geometry().intersects(window->StatusPanel2->geometry()));
    }

    void openStaysOffAfterASearchThatFollowsAnOpen() {
        const QString root = tree->path();
        fixtures::WriteDocument(root + "/a.kpt", "A");
        // One answer is enough here: Open shows its file dialog with no save question, as there is
        // no list yet.
        DialogScript::Answer(ScriptedAnswer::File(root + "/a.kpt"));
        window->mnuOpen->trigger();
        QVERIFY(!window->mnuOpen->isEnabled());
        // The opened file left an unsaved list, so the search asks about it before it shows the
        // notice.
        DialogScript::AnswerButton(BoxAnswer::No);  // not saving the list
        DialogScript::AnswerButton(BoxAnswer::OK);
        DialogScript::Answer(ScriptedAnswer::File(root));

        window->mnuDocumentsSearch->trigger();

        // One row and not two, although Open had listed the same file: the search replaces the
        // list.
        QCOMPARE(RowPaths(*window->ListViewFiles), QStringList{root + "/a.kpt"});
        QVERIFY(!window->mnuOpen->isEnabled());
        QVERIFY(window->mnuNew->isEnabled());
        QVERIFY(window->mnuSave->isEnabled());
    }

    void documentFilesAndFoldersThatCount() {
        const QString root = tree->path();
        // Covers a hidden file, names that merely end in the letters of a document type, and a
        // document in a dot folder, which must not be found.
        for (const QString& name :
             {QString("good.kpt"), QString(".hidden.kpt"), QString("notes.xkam"),
              QString("drawkdw"), QString(".backup/old.kpt"), QString("sub/inner.kam")}) {
            fixtures::WriteDocument(root + '/' + name, name);
        }
        // Has the right ending but the wrong content, so it is tried and then logged.
        WriteBytes(root + "/sub/broken.kdw", "not a document\n");
        WriteBytes(root + "/readme.txt", "text\n");
        const auto judged = [](const QString& name) { return IsKorvaneDocumentFile(name); };
        const QStringList candidates = BreadthFirst(root, judged).files;
        QStringList listed;
        QStringList logged;
        for (const QString& path : candidates) {
            // Sorts the candidates by what should happen to them. good.kpt, .hidden.kpt and
            // sub/inner.kam end in a dot and a type and are listed; notes.xkam, drawkdw and
            // sub/broken.kdw are expected in the log.
            const bool opens = path.endsWith(".kpt") || path.endsWith(".kam");
            (opens ? listed : logged) << path;
        }
        DialogScript::AnswerButton(BoxAnswer::OK);
        DialogScript::Answer(ScriptedAnswer::File(root));

        window->mnuDocumentsSearch->trigger();

        QCOMPARE(RowPaths(*window->ListViewFiles), listed);
        // The candidates were picked by the program's own IsKorvaneDocumentFile, so this count and
        // the one for the log pin down what it accepts.
        QCOMPARE(listed.size(), 3);
        QByteArray lines;
        for (const QString& path : logged) {
            lines += "File has created Error: " + path.toLocal8Bit() + "\r\n";
        }
        QCOMPARE(logged.size(), 3);
        // One line for each file in search order, ended by CR LF, with the path in the local 8-bit
        // encoding.
        QCOMPARE(ReadAll(ProgramLog()), lines);
        // The notice and the picker only: files that do not open bring up no box.
        QCOMPARE(DialogScript::Shown().size(), 2);
    }

    void cancellingThePickerChangesNothing() {
        const QString root = tree->path();
        fixtures::WriteDocument(root + "/a.kpt", "A");
        DialogScript::AnswerButton(BoxAnswer::OK);
        DialogScript::Answer(ScriptedAnswer::File(root));
        window->mnuDocumentsSearch->trigger();
        window->mnuStopDocumentsSearch->setEnabled(false);
        // Stands for a stop request left from before. The command clears it even when the picker
        // is cancelled, while the list, title, panel text and command states must stay.
        gStopSearch = true;
        const QStringList rows = RowPaths(*window->ListViewFiles);
        const QString panel = window->StatusPanel1->text();
        // A title other than the one a search leaves, so that a reset would be noticed.
        window->setWindowTitle("Korvane Tessaly - /reports/earlier.txt");
        // A saved list brings no question, so the answers queued below start with the notice.
        window->ListSaved = true;
        // The states are recorded and compared as they are, so the test does not depend on which
        // commands happen to be on.
        QList<bool> states;
        for (QAction* action : CommandsOffDuringASearch(*window)) {
            states << action->isEnabled();
        }
        DialogScript::ClearShown();
        DialogScript::AnswerButton(BoxAnswer::OK);
        DialogScript::Answer(ScriptedAnswer::Cancel());

        window->mnuDocumentsSearch->trigger();

        QCOMPARE(DialogScript::Shown().size(), 2);
        QCOMPARE(DialogScript::Shown()[0].text, kNotice);
        QVERIFY(!gStopSearch);
        QCOMPARE(RowPaths(*window->ListViewFiles), rows);
        QCOMPARE(gFiles->Count(), qint16(1));
        QCOMPARE(window->SearchPath, root);
        QCOMPARE(window->StatusPanel1->text(), panel);
        QCOMPARE(window->windowTitle(), QStringLiteral("Korvane Tessaly - /reports/earlier.txt"));
        QVERIFY(window->ListSaved);
        QVERIFY(!window->mnuStopDocumentsSearch->isEnabled());
        QList<bool> after;
        for (QAction* action : CommandsOffDuringASearch(*window)) {
            after << action->isEnabled();
        }
        QCOMPARE(after, states);
    }

    void aFolderWithoutDocumentsGivesAnEmptyList() {
        QVERIFY(QDir().mkpath(tree->path() + "/nothing"));
        DialogScript::AnswerButton(BoxAnswer::OK);
        DialogScript::Answer(ScriptedAnswer::File(tree->path() + "/nothing"));

        window->mnuDocumentsSearch->trigger();

        QCOMPARE(window->ListViewFiles->Count(), 0);
        QCOMPARE(gFiles->Count(), qint16(0));
        QCOMPARE(window->StatusPanel1->text(), "User name: " + gCheckOutUser);
        // The second panel must have its usual text again even when nothing was found.
        QVERIFY(window->StatusPanel2->text().startsWith("Multi-User mode: "));
        QCOMPARE(DialogScript::Shown().size(), 2);
    }

    void stopEndsTheSearchAndASecondSearchRunsNormally() {
        const QString root = tree->path();
        for (int i = 0; i < 30; ++i) {
            fixtures::WriteDocument(QString("%1/d%2.kpt").arg(root).arg(i), "D");
        }
        // Together with d0 to d29 this makes 31 documents, and it gives the search a further
        // folder that it must not enter after the stop.
        fixtures::WriteDocument(root + "/deeper/e.kpt", "E");
        const QStringList all = BreadthFirst(root, [](const QString&) { return true; }).files;
        bool stopClicked = false;
        EveryYield clicker([&] {
            // Stop is clicked once five documents are listed.
            if (!stopClicked && gFiles && gFiles->Count() == 5) {
                // Set before the click, so that a later callback that still counts five documents
                // does not click again.
                stopClicked = true;
                // A failed QVERIFY leaves only this callback; the test is marked as failed, but
                // the search goes on.
                QVERIFY(window->mnuStopDocumentsSearch->isEnabled());
                window->mnuStopDocumentsSearch->trigger();
            }
        });
        DialogScript::AnswerButton(BoxAnswer::OK);
        DialogScript::Answer(ScriptedAnswer::File(root));

        window->mnuDocumentsSearch->trigger();

        QVERIFY(stopClicked);
        // No sixth document may be added once Stop was clicked.
        QCOMPARE(RowPaths(*window->ListViewFiles), all.mid(0, 5));
        // The request stays set after the stopped search, so the second search has to clear it
        // before it starts, or it would end at once.
        QVERIFY(gStopSearch);
        QVERIFY(window->ListBoxDirs.IsEmpty());
        QVERIFY(!window->mnuStopDocumentsSearch->isEnabled());
        QVERIFY(window->mnuDocumentsSearch->isEnabled());
        QCOMPARE(window->StatusPanel1->text(), "User name: " + gCheckOutUser);

        DialogScript::ClearShown();
        DialogScript::AnswerButton(BoxAnswer::No);  // not saving the stopped list
        DialogScript::AnswerButton(BoxAnswer::OK);
        DialogScript::Answer(ScriptedAnswer::File(root));

        window->mnuDocumentsSearch->trigger();

        // The value function gives an empty entry when nothing was shown, so the comparison fails
        // instead of reading past the end of the list.
        QCOMPARE(DialogScript::Shown().value(0).text, kSaveQuestion);
        QCOMPARE(RowPaths(*window->ListViewFiles), all);
        QCOMPARE(all.size(), 31);
        QVERIFY(!gStopSearch);
    }

    void aCloseRequestStopsTheSearchThenCloses() {
        const QString root = tree->path();
        for (int i = 0; i < 20; ++i) {
            fixtures::WriteDocument(QString("%1/d%2.kpt").arg(root).arg(i), "D");
        }
        bool closeRequested = false;
        bool stillOpen = false;
        EveryYield closer([&] {
            if (!closeRequested && gFiles && gFiles->Count() == 3) {
                closeRequested = true;
                // Asked for in the middle of the search. The window must still be visible when
                // this call returns and may close only after the search has ended.
                window->close();
                stillOpen = window->isVisible();
            }
        });
        DialogScript::AnswerButton(BoxAnswer::OK);
        DialogScript::Answer(ScriptedAnswer::File(root));
        // Used last: the three documents found so far are an unsaved list, so closing asks about
        // them.
        DialogScript::AnswerButton(BoxAnswer::No);  // not saving at closing

        window->mnuDocumentsSearch->trigger();

        QVERIFY(closeRequested);
        QVERIFY(stillOpen);
        QVERIFY(!window->isVisible());
        const QList<ShownDialog> shown = DialogScript::Shown();
        QCOMPARE(shown.size(), 3);
        QCOMPARE(shown[2].text, kSaveQuestion);
        // The view keeps its three rows although the records behind them are released, so gFiles
        // must not be used for them from here on.
        QCOMPARE(window->ListViewFiles->Count(), 3);
        QVERIFY(!gFiles);
        QVERIFY(!gServer);
    }

    void aFolderThatCannotBeListedIsSkippedSilently() {
        const QString root = tree->path();
        fixtures::WriteDocument(root + "/a/gone/lost.kpt", "Lost");
        fixtures::WriteDocument(root + "/a/kept.kpt", "Kept");
        fixtures::WriteDocument(root + "/b/other.kpt", "Other");
        // The folder is removed while it waits in the queue.
        bool removed = false;
        EveryYield remover([&] {
            const auto& queue = window->ListBoxDirs.Entries();
            // Waits until the folder is in the queue, which means that the search has found it but
            // not listed it yet. Removing it earlier would only test a smaller tree.
            if (!removed &&
                std::find(queue.begin(), queue.end(), root + "/a/gone") != queue.end()) {
                removed = QDir(root + "/a/gone").removeRecursively();
            }
        });
        DialogScript::AnswerButton(BoxAnswer::OK);
        DialogScript::Answer(ScriptedAnswer::File(root));

        window->mnuDocumentsSearch->trigger();

        QVERIFY(removed);
        QStringList rows = RowPaths(*window->ListViewFiles);
        // Sorted because the listing order of a and b does not matter here.
        rows.sort();
        QCOMPARE(rows, QStringList({root + "/a/kept.kpt", root + "/b/other.kpt"}));
        // The lost folder leaves neither a log line nor, as the next check shows, a further box.
        QVERIFY(!QFile::exists(ProgramLog()));
        QCOMPARE(DialogScript::Shown().size(), 2);
    }

    void aLinkLoopEndsAndAFolderReachedTwiceIsSearchedOnce() {
        const QString root = tree->path();
        fixtures::WriteDocument(root + "/a/x.kpt", "X");
        QVERIFY(QDir().mkpath(root + "/c"));
        // Three ways round: an absolute link to the root, a relative link to the parent, and a
        // second way into folder a. A search that told folders apart by path alone would take
        // a/loop/a/x.kpt for another document.
        fixtures::MakeSymlink(root, root + "/a/loop");
        fixtures::MakeSymlink("..", root + "/a/parent");
        // Lies one level below a itself, so breadth-first order reaches a by its own path first,
        // whichever of a and c is listed first.
        fixtures::MakeSymlink(root + "/a", root + "/c/side");
        DialogScript::AnswerButton(BoxAnswer::OK);
        DialogScript::Answer(ScriptedAnswer::File(root));

        window->mnuDocumentsSearch->trigger();

        QStringList rows = RowPaths(*window->ListViewFiles);
        rows.sort();
        // c/side is folder a, searched already under its first path.
        QCOMPARE(rows, QStringList({root + "/a/x.kpt"}));
        QVERIFY(window->ListBoxDirs.IsEmpty());
    }

    void aFullListShowsWhatFitsAndSaysWhereItStopped() {
        const QString root = tree->path();
        fixtures::WriteDocument(root + "/source.kpt", "Part");
        // Hard links give thousands of names to one document without writing its content again;
        // the file system must allow that many links to one file. With source.kpt the root then
        // holds 32768 documents, one more than fits.
        for (int i = 0; i < clsFiles::kMaxRecords; ++i) {
            const QByteArray link = QFile::encodeName(QString("%1/p%2.kpt").arg(root).arg(i));
            QCOMPARE(::link(QFile::encodeName(root + "/source.kpt").constData(), link.constData()),
                     0);
        }
        // Lies in a folder after the root, so it must not be reached once the list is full.
        fixtures::WriteDocument(root + "/later/late.kpt", "Late");
        const QStringList all = BreadthFirst(root, [](const QString&) { return true; }).files;
        DialogScript::AnswerButton(BoxAnswer::OK);
        DialogScript::Answer(ScriptedAnswer::File(root));
        // For the box that reports the full list, which comes after the notice and the picker.
        DialogScript::AnswerButton(BoxAnswer::OK);

        window->mnuDocumentsSearch->trigger();

        QCOMPARE(window->ListViewFiles->Count(), clsFiles::kMaxRecords);
        QCOMPARE(RowPaths(*window->ListViewFiles), all.mid(0, clsFiles::kMaxRecords));
        const QList<ShownDialog> shown = DialogScript::Shown();
        QCOMPARE(shown.size(), 3);
        QCOMPARE(shown[2].icon, BoxIcon::Exclamation);
        // The limit is spelled out as a number here, so a change of kMaxRecords needs a change of
        // this text too.
        QVERIFY2(shown[2].text.startsWith("The list is full: it holds 32767 documents"),
                 qPrintable(shown[2].text));
        // The list takes the documents at index 0 to 32766, so index 32767 is the first one that
        // found no room, and the message must name it.
        QVERIFY2(shown[2].text.contains("stopped at \"" + all[clsFiles::kMaxRecords] + '"'),
                 qPrintable(shown[2].text));
        QVERIFY(window->ListBoxDirs.IsEmpty());
        QVERIFY(!window->mnuStopDocumentsSearch->isEnabled());
        // The list is cut short but usable: it can be saved, and a new search can start.
        QVERIFY(window->mnuSave->isEnabled());
        QVERIFY(window->mnuDocumentsSearch->isEnabled());
    }

private:
    // init replaces both folders and cleanup leaves them, so a test's folders still exist while
    // its window ends.
    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<QTemporaryDir> tree;
    // Begin gets the path of home, so init must create that folder first.
    StartedWindow window;
};

QTEST_MAIN(SearchTest)
#include "tst_search.moc"
