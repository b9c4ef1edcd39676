// Folders and documents dropped on the real window, on a real server's store in a temporary
// folder: the drag and the drop are sent to the window as the system sends them, with the file
// URLs a file manager puts into text/uri-list.

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDropEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <optional>

#include "../support/DocumentFixtures.h"
#include "../support/RawNames.h"
#include "../support/WindowFixtures.h"
#include "Dialogs.h"
#include "FileNames.h"
#include "ListView.h"
#include "Reservation.h"
#include "StatusPanel.h"
#include "clsFiles.h"
#include "frmMain.h"

namespace {
const QString kNotice = QStringLiteral(
    "The search of Korvane files should be done in the scope of your active project file.");
const QString kSaveQuestion = QStringLiteral("Do you want to save the display content ?");
constexpr Qt::DropActions kFileManagerActions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;

// A file URL line of text/uri-list: the path's bytes, percent-encoded where they must be.
QByteArray FileUrl(const QByteArray& path) {
    return "file://" + path.toPercentEncoding("/");
}

// A URL line of a test's table, "{root}" standing for the test's folder.
QByteArray UrlIn(const QString& root, const QByteArray& url) {
    QByteArray line = url;
    return line.replace("{root}", QFile::encodeName(root).toPercentEncoding("/"));
}

std::unique_ptr<QMimeData> UriList(const QList<QByteArray>& urls) {
    auto data = std::make_unique<QMimeData>();
    QByteArray list;
    for (const QByteArray& url : urls) {
        list += url + "\r\n";
    }
    data->setData(QStringLiteral("text/uri-list"), list);
    return data;
}

struct Answer {
    bool accepted = false;
    Qt::DropAction action = Qt::IgnoreAction;
};

// What the window answered to a drag that entered it over the list and was dropped there, and
// to the drop.
struct DragAndDrop {
    Answer entered;
    Answer dropped;
};

DragAndDrop SendDragAndDrop(frmMain& window, const QMimeData& data, Qt::DropActions actions,
                            Qt::KeyboardModifiers modifiers) {
    QWindow* handle = window.windowHandle();
    const QPoint at = window.ListViewFiles->viewport()->mapTo(&window, QPoint(30, 30));
    DragAndDrop answers;
    QDragEnterEvent enter(at, actions, &data, Qt::LeftButton, modifiers);
    QCoreApplication::sendEvent(handle, &enter);
    answers.entered = {enter.isAccepted(), enter.dropAction()};
    QDropEvent drop(at, actions, &data, Qt::NoButton, modifiers);
    QCoreApplication::sendEvent(handle, &drop);
    answers.dropped = {drop.isAccepted(), drop.dropAction()};
    return answers;
}

// The same, and the commands a drop starts have run when it returns.
DragAndDrop DragAndDropOnList(frmMain& window, const QMimeData& data,
                              Qt::DropActions actions = kFileManagerActions,
                              Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    const DragAndDrop answers = SendDragAndDrop(window, data, actions, modifiers);
    for (int pass = 0; pass < 3; ++pass) {
        QCoreApplication::processEvents();
    }
    return answers;
}

bool Taken(const DragAndDrop& answers) {
    return answers.entered.accepted && answers.dropped.accepted &&
           answers.entered.action == Qt::CopyAction && answers.dropped.action == Qt::CopyAction;
}

bool Refused(const DragAndDrop& answers) {
    return !answers.entered.accepted && !answers.dropped.accepted;
}

QStringList RowPaths(const ListView& list) {
    QStringList paths;
    for (int row = 1; row <= list.Count(); ++row) {
        paths << list.SubItem(row, 3) + '/' + list.SubItem(row, 2);
    }
    return paths;
}
}  // namespace

class DropTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        home = std::make_unique<QTemporaryDir>();
        tree = std::make_unique<QTemporaryDir>();
        root = tree->path();
        window.Begin(home->path());
        QVERIFY(window.Start());
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        DialogScript::ClearShown();
        fixtures::WriteDocument(root + "/designs/frame.kam", "Frame", {"parts/bolt.kpt"});
        fixtures::WriteDocument(root + "/designs/parts/bolt.kpt", "Bolt");
        fixtures::WriteDocument(root + "/other/nut.kpt", "Nut");
    }

    void cleanup() { window.End(); }

    // Find without its folder picker: the notice, then the search of the folder dropped.
    void aDroppedFolderIsSearched_data() {
        QTest::addColumn<QByteArray>("url");
        QTest::newRow("a folder") << QByteArray("file://{root}/designs");
        QTest::newRow("a folder with a closing slash") << QByteArray("file://{root}/designs/");
    }

    void aDroppedFolderIsSearched() {
        QFETCH(QByteArray, url);
        DialogScript::AnswerButton(BoxAnswer::OK);  // the notice

        QVERIFY(Taken(DragAndDropOnList(*window, *UriList({UrlIn(root, url)}))));

        const QList<ShownDialog> shown = DialogScript::Shown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].text, kNotice);
        QCOMPARE(shown[0].icon, BoxIcon::Information);
        QCOMPARE(RowPaths(*window->ListViewFiles),
                 QStringList({root + "/designs/frame.kam", root + "/designs/parts/bolt.kpt"}));
        QCOMPARE(window->SearchPath, root + "/designs");
        QCOMPARE(CommandsShownOtherwise(*window, kFoundList), QStringList());
        QCOMPARE(window->windowTitle(), QStringLiteral("Korvane Tessaly - Unnamed"));
        QVERIFY(!window->ListSaved);
        QCOMPARE(window->StatusPanel1->text(), "User name: " + gCheckOutUser);
    }

    // Open without its dialog: the document and its references, no box at all.
    void aDroppedDocumentIsOpened() {
        const QString frame = root + "/designs/frame.kam";

        QVERIFY(Taken(DragAndDropOnList(*window, *UriList({FileUrl(QFile::encodeName(frame))}))));

        QCOMPARE(DialogScript::Shown().size(), 0);
        QCOMPARE(RowPaths(*window->ListViewFiles),
                 QStringList({frame, root + "/designs/parts/bolt.kpt"}));
        QCOMPARE(window->SearchPath, frame);
        QCOMPARE(CommandsShownOtherwise(*window, kOpenedList), QStringList());
        QVERIFY(!window->ListSaved);
    }

    // Names that are not UTF-8 come percent-encoded byte by byte and are listed under their
    // real bytes.
    void namesThatAreNotUtf8() {
        const QByteArray folder = QFile::encodeName(root) + "/dir\xFF";
        rawnames::WriteDocument(folder + "/caf\xE9.kpt", "Cafe");
        DialogScript::AnswerButton(BoxAnswer::OK);  // the notice

        QVERIFY(Taken(DragAndDropOnList(*window, *UriList({FileUrl(folder)}))));
        QCOMPARE(RowPaths(*window->ListViewFiles),
                 QStringList{FsDecodeName(folder + "/caf\xE9.kpt")});

        DialogScript::AnswerButton(BoxAnswer::No);  // not saving the list
        window->mnuNew->trigger();
        QVERIFY(Taken(DragAndDropOnList(*window, *UriList({FileUrl(folder + "/caf\xE9.kpt")}))));
        QCOMPARE(RowPaths(*window->ListViewFiles),
                 QStringList{FsDecodeName(folder + "/caf\xE9.kpt")});
        QCOMPARE(window->ListViewFiles->SubItem(1, 4), QStringLiteral("Cafe"));
    }

    // An unsaved list is offered for saving first, as by the menu commands: No gives it up, Yes
    // with the save dialog cancelled keeps it and ends the command there.
    void anUnsavedListIsOfferedForSavingFirst_data() {
        QTest::addColumn<QString>("dropped");
        QTest::addColumn<bool>("save");
        for (const char* dropped : {"/designs", "/designs/frame.kam"}) {
            QTest::addRow("%s, given up", dropped) << QString(dropped) << false;
            QTest::addRow("%s, saving cancelled", dropped) << QString(dropped) << true;
        }
    }

    void anUnsavedListIsOfferedForSavingFirst() {
        QFETCH(QString, dropped);
        QFETCH(bool, save);
        DialogScript::AnswerButton(BoxAnswer::OK);
        DialogScript::Answer(ScriptedAnswer::File(root + "/other"));
        window->mnuDocumentsSearch->trigger();
        const QStringList before = RowPaths(*window->ListViewFiles);
        QCOMPARE(before, QStringList{root + "/other/nut.kpt"});
        DialogScript::ClearShown();
        DialogScript::AnswerButton(save ? BoxAnswer::Yes : BoxAnswer::No);
        if (save) {
            DialogScript::Answer(ScriptedAnswer::Cancel());  // the save dialog
        } else if (!dropped.endsWith(".kam")) {
            DialogScript::AnswerButton(BoxAnswer::OK);  // the notice
        }

        QVERIFY(Taken(
            DragAndDropOnList(*window, *UriList({FileUrl(QFile::encodeName(root + dropped))}))));

        const QList<ShownDialog> shown = DialogScript::Shown();
        QCOMPARE(shown.value(0).text, kSaveQuestion);
        QCOMPARE(shown.value(0).buttons, BoxButtons::YesNo);
        QCOMPARE(DialogScript::PendingAnswers(), 0);
        if (save) {
            QCOMPARE(shown.size(), 2);
            QCOMPARE(shown[1].kind, DialogKind::SaveFile);
            QCOMPARE(RowPaths(*window->ListViewFiles), before);
            QCOMPARE(window->SearchPath, root + "/other");
        } else {
            QCOMPARE(RowPaths(*window->ListViewFiles).value(0), root + "/designs/frame.kam");
            QCOMPARE(window->SearchPath, root + dropped);
        }
    }

    // What the commands would refuse now, or what no command takes, is not taken, and changes
    // nothing; what they allow is taken, a copy or a link, never a move.
    void whatNoCommandWouldTakeIsRefused_data() {
        QTest::addColumn<QString>("before");  // "open": a document opened first
        QTest::addColumn<QList<QByteArray>>("urls");
        QTest::addColumn<int>("actions");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("taken");  // the drop action, or 0 when refused
        const QByteArray designs = "file://{root}/designs";
        const QByteArray frame = "file://{root}/designs/frame.kam";
        const int fromFileManager = int(kFileManagerActions);
        QTest::newRow("two documents")
            << "" << QList<QByteArray>{frame, "file://{root}/other/nut.kpt"} << fromFileManager << 0
            << 0;
        QTest::newRow("a folder and a document")
            << "" << QList<QByteArray>{designs, frame} << fromFileManager << 0 << 0;
        QTest::newRow("a file that is not a document")
            << "" << QList<QByteArray>{"file://{root}/designs/notes.txt"} << fromFileManager << 0
            << 0;
        QTest::newRow("a document that is not there")
            << "" << QList<QByteArray>{"file://{root}/gone.kam"} << fromFileManager << 0 << 0;
        QTest::newRow("a URL of another machine")
            << "" << QList<QByteArray>{"file://elsewhere{root}/designs"} << fromFileManager << 0
            << 0;
        QTest::newRow("a web address") << "" << QList<QByteArray>{"https://example.org/frame.kam"}
                                       << fromFileManager << 0 << 0;
        QTest::newRow("only a move offered")
            << "" << QList<QByteArray>{frame} << int(Qt::MoveAction) << 0 << 0;
        QTest::newRow("a document after an Open")
            << "open" << QList<QByteArray>{frame} << fromFileManager << 0 << 0;
        QTest::newRow("a folder after an Open, as Edit > Find")
            << "open" << QList<QByteArray>{designs} << fromFileManager << 0 << int(Qt::CopyAction);
        QTest::newRow("a document in capitals")
            << "" << QList<QByteArray>{"file://{root}/designs/FRAME2.KAM"} << fromFileManager << 0
            << int(Qt::CopyAction);
        QTest::newRow("a move proposed, Shift held")
            << "" << QList<QByteArray>{frame} << fromFileManager << int(Qt::ShiftModifier)
            << int(Qt::CopyAction);
        QTest::newRow("only a link offered")
            << "" << QList<QByteArray>{frame} << int(Qt::LinkAction) << 0 << int(Qt::LinkAction);
    }

    void whatNoCommandWouldTakeIsRefused() {
        QFETCH(QString, before);
        QFETCH(QList<QByteArray>, urls);
        QFETCH(int, actions);
        QFETCH(int, modifiers);
        QFETCH(int, taken);
        WriteBytes(root + "/designs/notes.txt", "notes");
        WriteBytes(root + "/designs/FRAME2.KAM", "KORVANE-DOCUMENT 1\nName=Frame 2\n");
        for (QByteArray& url : urls) {
            url = UrlIn(root, url);
        }
        if (before == "open") {
            DialogScript::Answer(ScriptedAnswer::File(root + "/other/nut.kpt"));
            window->mnuOpen->trigger();
            window->ListSaved = true;  // no question in between
        }
        DialogScript::ClearShown();
        const QStringList rows = RowPaths(*window->ListViewFiles);
        const QList<ShownCommand> states = ShownCommands(*window);
        DialogScript::AnswerButton(BoxAnswer::OK);  // the notice, should a search start

        const DragAndDrop answers = DragAndDropOnList(
            *window, *UriList(urls), Qt::DropActions(actions), Qt::KeyboardModifiers(modifiers));

        if (taken == 0) {
            QVERIFY(Refused(answers));
            QCOMPARE(DialogScript::Shown().size(), 0);
            QCOMPARE(RowPaths(*window->ListViewFiles), rows);
            QVERIFY(ShownCommands(*window) == states);
        } else {
            QVERIFY(answers.entered.accepted && answers.dropped.accepted);
            QCOMPARE(int(answers.entered.action), taken);
            QCOMPARE(int(answers.dropped.action), taken);
            QVERIFY(RowPaths(*window->ListViewFiles) != rows);
        }
    }

    // While a search runs, Find and Open are off: a folder or a document dropped then is not
    // taken, and the search's list is the one shown afterwards.
    void nothingIsTakenWhileASearchRuns() {
        const auto frame = UriList({FileUrl(QFile::encodeName(root + "/designs/frame.kam"))});
        const auto designs = UriList({FileUrl(QFile::encodeName(root + "/designs"))});
        QList<bool> refused;
        EveryYield during([&] {
            if (refused.isEmpty() && window->mnuStopDocumentsSearch->isEnabled()) {
                refused << Refused(DragAndDropOnList(*window, *frame))
                        << Refused(DragAndDropOnList(*window, *designs));
            }
        });
        DialogScript::AnswerButton(BoxAnswer::OK);
        DialogScript::Answer(ScriptedAnswer::File(root + "/other"));

        window->mnuDocumentsSearch->trigger();
        for (int pass = 0; pass < 3; ++pass) {
            QCoreApplication::processEvents();
        }

        QCOMPARE(refused, QList<bool>({true, true}));
        QCOMPARE(RowPaths(*window->ListViewFiles), QStringList{root + "/other/nut.kpt"});
        QCOMPARE(DialogScript::Shown().size(), 2);
    }

    // A drop is taken at once and its command runs after it: a second drop taken meanwhile
    // finds what the first one left, here Open off.
    void aSecondDropMeetsWhatTheFirstLeft() {
        const auto frame = UriList({FileUrl(QFile::encodeName(root + "/designs/frame.kam"))});
        const auto nut = UriList({FileUrl(QFile::encodeName(root + "/other/nut.kpt"))});
        QVERIFY(Taken(SendDragAndDrop(*window, *frame, kFileManagerActions, Qt::NoModifier)));
        QVERIFY(Taken(SendDragAndDrop(*window, *nut, kFileManagerActions, Qt::NoModifier)));
        for (int pass = 0; pass < 3; ++pass) {
            QCoreApplication::processEvents();
        }
        QCOMPARE(RowPaths(*window->ListViewFiles),
                 QStringList({root + "/designs/frame.kam", root + "/designs/parts/bolt.kpt"}));
        QCOMPARE(DialogScript::Shown().size(), 0);
    }

    // A box that a command shows holds the window's commands back: a drop meanwhile is not
    // taken. The real box, answered by a click.
    void nothingIsTakenWhileABoxAsks() {
        DialogScript::AnswerButton(BoxAnswer::OK);
        DialogScript::Answer(ScriptedAnswer::File(root + "/other"));
        window->mnuDocumentsSearch->trigger();
        DialogScript::Stop();
        const auto designs = UriList({FileUrl(QFile::encodeName(root + "/designs"))});
        std::optional<bool> refused;
        QMessageBox* question = nullptr;
        QString asked;
        QStringList otherDialogs;  // any a drop would have started, closed at once
        QTimer answer;
        answer.setInterval(10);
        QObject::connect(&answer, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog) {
                return;
            }
            if (!question) {
                question = qobject_cast<QMessageBox*>(dialog);
                if (!question) {
                    return;
                }
                asked = question->text();
                refused = Refused(
                    SendDragAndDrop(*window, *designs, kFileManagerActions, Qt::NoModifier));
                QTimer::singleShot(100, [&] { question->button(QMessageBox::No)->click(); });
            } else if (dialog != question) {
                otherDialogs << dialog->windowTitle();
                dialog->reject();
            }
        });
        answer.start();

        window->mnuNew->trigger();

        answer.stop();
        QCOMPARE(asked, kSaveQuestion);
        QCOMPARE(refused, std::optional<bool>(true));
        QCOMPARE(otherDialogs, QStringList());
        QCOMPARE(window->ListViewFiles->Count(), 0);
        QCOMPARE(window->SearchPath, root + "/other");
        DialogScript::Start();
    }

private:
    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<QTemporaryDir> tree;
    QString root;
    StartedWindow window;
};

QTEST_MAIN(DropTest)
#include "tst_drop.moc"
