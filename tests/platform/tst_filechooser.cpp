// The open-file and folder dialogs as the user drives them, with keys and clicks, over a real
// folder whose names are not all UTF-8: what they list and show, and the bytes of what they give.

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <functional>

#include "../support/RawNames.h"
#include "Dialogs.h"
#include "FileChooser.h"
#include "FileNames.h"

namespace {
constexpr QChar kStandIn = QChar(0xFFFD);
const QString kOpenTitle = QStringLiteral("Korvane File Selection");
const QString kFolderTitle = QStringLiteral("Select Directory for search Korvane Files:");

// Runs `steps` on the dialog once it is up; a dialog that the steps leave open (or one that is not
// ours) is cancelled, so a failing step cannot hang the test.
void WhenChooserShows(std::function<void(FileChooser&)> steps) {
    QTimer::singleShot(0, [steps = std::move(steps)] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        const auto cancelLeftOpen = qScopeGuard([dialog] {
            if (dialog->isVisible()) {
                dialog->reject();
            }
        });
        auto* chooser = qobject_cast<FileChooser*>(dialog);
        QVERIFY2(chooser, dialog->metaObject()->className());
        QVERIFY(QTest::qWaitForWindowActive(chooser));
        steps(*chooser);
    });
}

// Keys go where the keyboard focus is, as when a user types.
void Press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), modifiers);
}

// A character beyond ASCII arrives as the text of a key that has no key code of its own.
void Type(const QString& text) {
    for (const QChar character : text) {
        if (character.unicode() < 0x80) {
            QTest::keyClick(QApplication::focusWidget(), character.toLatin1());
        } else {
            QTest::sendKeyEvent(QTest::Click, QApplication::focusWidget(), Qt::Key_unknown,
                                QString(character), Qt::NoModifier);
        }
    }
}

QTreeView& Entries(FileChooser& chooser) {
    return *chooser.findChild<QTreeView*>(QStringLiteral("entries"));
}

// The names as the view shows them, in its order.
QStringList ShownNames(FileChooser& chooser) {
    QStringList names;
    const QAbstractItemModel& model = *Entries(chooser).model();
    for (int row = 0; row < model.rowCount(); ++row) {
        names << model.index(row, 0).data().toString();
    }
    return names;
}

QModelIndex RowShowing(FileChooser& chooser, const QString& name) {
    const QAbstractItemModel& model = *Entries(chooser).model();
    for (int row = 0; row < model.rowCount(); ++row) {
        if (model.index(row, 0).data().toString() == name) {
            return model.index(row, 0);
        }
    }
    return {};
}

void DoubleClick(FileChooser& chooser, const QString& name) {
    QTreeView& view = Entries(chooser);
    const QPoint where = view.visualRect(RowShowing(chooser, name)).center();
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, where);
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, where);
}

QString Field(FileChooser& chooser, const char* name) {
    return chooser.findChild<QLineEdit*>(QLatin1String(name))->text();
}
}  // namespace

class tst_FileChooser : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void openDialogShowsAndPicksNamesThatAreNotUtf8();
    void openDialogGoesIntoAFolderThatIsNotUtf8();
    void openDialogTakesATypedName_data();
    void openDialogTakesATypedName();
    void openDialogGoesUpAndShowsMore();
    void folderDialogPicksAFolderThatIsNotUtf8_data();
    void folderDialogPicksAFolderThatIsNotUtf8();

private:
    QString OpenDialog();
    QByteArray Under(const QByteArray& relative) const { return tree->Path() + '/' + relative; }

    QTemporaryDir base;
    std::unique_ptr<rawnames::Tree> tree;
    QString root;  // the tree's path as the tool's string
    FileDialogRequest request;
};

void tst_FileChooser::init() {
    tree = std::make_unique<rawnames::Tree>(QFile::encodeName(base.filePath("designs")));
    root = FsDecodeName(tree->Path());
    for (const QByteArray name : {"caf\xE9.kam", "plain.kam", "part.kpt", "notes.txt",
                                  ".hidden.kam", "\xEE\xBE\x81.kam", "dir\xFF/inner.kam"}) {
        rawnames::WriteFile(Under(name), "KORVANE-DOCUMENT 1\n");
    }
    rawnames::MakeFolders(Under("sub"));
    // As File > Open asks for it.
    request = FileDialogRequest{};
    request.title = kOpenTitle;
    request.initialFolder = root;
    request.filters = {QStringLiteral("Part File (*.kpt)|*.kpt"),
                       QStringLiteral("Assembly File (*.kam)|*.kam"),
                       QStringLiteral("Drawing File (*.kdw)|*.kdw")};
    request.filterIndex = 2;
    request.defaultSuffix = QStringLiteral("kam");
    request.hideReadOnly = true;
}

void tst_FileChooser::cleanup() {
    tree.reset();
}

QString tst_FileChooser::OpenDialog() {
    return ShowOpenFileDialog(request);
}

// The assembly filter chosen: folders first, then the assembly files, hidden ones left out, the
// bytes that are not UTF-8 shown as stand-ins; picked from the keyboard alone.
void tst_FileChooser::openDialogShowsAndPicksNamesThatAreNotUtf8() {
    WhenChooserShows([&](FileChooser& chooser) {
        QCOMPARE(chooser.windowTitle(), kOpenTitle);
        QCOMPARE(chooser.findChild<QComboBox*>("fileType")->currentText(),
                 QStringLiteral("Assembly File (*.kam)"));
        QCOMPARE(Field(chooser, "lookIn"), root);
        const QStringList shown = ShownNames(chooser);
        QCOMPARE(shown.mid(0, 2), QStringList({"dir" + QString(kStandIn), "sub"}));
        QCOMPARE(QSet<QString>(shown.begin() + 2, shown.end()),
                 QSet<QString>({"caf" + QString(kStandIn) + ".kam", "plain.kam",
                                QString(3, kStandIn) + ".kam"}));
        QCOMPARE(QApplication::focusWidget(), chooser.findChild<QLineEdit*>("fileName"));
        Press(Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), &Entries(chooser));
        Type(QStringLiteral("caf"));
        QCOMPARE(Field(chooser, "fileName"), "caf" + QString(kStandIn) + ".kam");
        Press(Qt::Key_Return);
    });
    const QString chosen = OpenDialog();
    QCOMPARE(FsEncodeName(chosen), Under("caf\xE9.kam"));
    QCOMPARE(request.filterIndex, 2);
}

// Into "dir\xFF" with a double click, then a file in it with Enter on its row.
void tst_FileChooser::openDialogGoesIntoAFolderThatIsNotUtf8() {
    WhenChooserShows([&](FileChooser& chooser) {
        DoubleClick(chooser, "dir" + QString(kStandIn));
        QCOMPARE(FsEncodeName(chooser.Folder()), Under("dir\xFF"));
        QCOMPARE(Field(chooser, "lookIn"), root + "/dir" + kStandIn);
        QCOMPARE(ShownNames(chooser), QStringList{"inner.kam"});
        Entries(chooser).setFocus();
        Press(Qt::Key_Down);
        Press(Qt::Key_Enter);
    });
    QCOMPARE(FsEncodeName(OpenDialog()), Under("dir\xFF/inner.kam"));
}

// What is typed into the name field is text, relative to the folder shown; the default
// extension is added to a name without one; the folder shown keeps its bytes where the typed path
// starts with it as "Look in" shows it ("%SHOWN%"); a name picked from the list keeps its bytes
// although the field shows stand-ins.
void tst_FileChooser::openDialogTakesATypedName_data() {
    QTest::addColumn<QByteArray>("startIn");
    QTest::addColumn<QString>("pick");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("chosen");
    QTest::newRow("default extension") << QByteArray() << ""
                                       << "plain" << QByteArray("plain.kam");
    QTest::newRow("private-use characters typed are text")
        << QByteArray() << "" << QStringLiteral("\uEF81.kam") << QByteArray("\xEE\xBE\x81.kam");
    QTest::newRow("a path through a folder") << QByteArray() << ""
                                             << "sub/../part.kpt" << QByteArray("part.kpt");
    QTest::newRow("the folder shown, as its path shows it")
        << QByteArray("dir\xFF") << ""
        << "%SHOWN%/inner.kam" << QByteArray("dir\xFF/inner.kam");
    QTest::newRow("picked with the mouse") << QByteArray() << "caf" + QString(kStandIn) + ".kam"
                                           << "" << QByteArray("caf\xE9.kam");
}

void tst_FileChooser::openDialogTakesATypedName() {
    QFETCH(QByteArray, startIn);
    QFETCH(QString, pick);
    QFETCH(QString, typed);
    QFETCH(QByteArray, chosen);
    request.initialFolder = FsDecodeName(startIn.isEmpty() ? tree->Path() : Under(startIn));
    WhenChooserShows([&](FileChooser& chooser) {
        if (!pick.isEmpty()) {
            QTest::mouseClick(Entries(chooser).viewport(), Qt::LeftButton, {},
                              Entries(chooser).visualRect(RowShowing(chooser, pick)).center());
            QCOMPARE(Field(chooser, "fileName"), pick);
            QTest::mouseClick(chooser.findChild<QPushButton*>("accept"), Qt::LeftButton);
            return;
        }
        Type(QString(typed).replace(QStringLiteral("%SHOWN%"), Field(chooser, "lookIn")));
        Press(Qt::Key_Return);
    });
    QCOMPARE(FsEncodeName(OpenDialog()), Under(chosen));
}

// Backspace and Alt+Up go up, and the keyboard goes on from the folder just left; Ctrl+H shows
// hidden files; another filter lists its own files; Escape cancels.
void tst_FileChooser::openDialogGoesUpAndShowsMore() {
    request.initialFolder = FsDecodeName(Under("dir\xFF"));
    WhenChooserShows([&](FileChooser& chooser) {
        QTreeView& view = Entries(chooser);
        view.setFocus();
        Press(Qt::Key_Backspace);
        QCOMPARE(chooser.Folder(), root);
        QCOMPARE(view.currentIndex().data().toString(), "dir" + QString(kStandIn));
        Press(Qt::Key_Return);
        QCOMPARE(FsEncodeName(chooser.Folder()), Under("dir\xFF"));
        Press(Qt::Key_Up, Qt::AltModifier);
        QCOMPARE(chooser.Folder(), root);

        Press(Qt::Key_H, Qt::ControlModifier);
        QVERIFY(ShownNames(chooser).contains(".hidden.kam"));
        Press(Qt::Key_H, Qt::ControlModifier);
        QVERIFY(!ShownNames(chooser).contains(".hidden.kam"));
        chooser.findChild<QComboBox*>("fileType")->setFocus();
        Press(Qt::Key_Up);
        QCOMPARE(ShownNames(chooser), QStringList({"dir" + QString(kStandIn), "sub", "part.kpt"}));
        view.setFocus();
        Press(Qt::Key_Escape);
        QVERIFY(!chooser.isVisible());
    });
    QCOMPARE(OpenDialog(), QString());
}

void tst_FileChooser::folderDialogPicksAFolderThatIsNotUtf8_data() {
    QTest::addColumn<bool>("mouse");
    QTest::newRow("keyboard") << false;
    QTest::newRow("mouse") << true;
}

// The folder dialog starts at the top of the tree and lists folders only. From the keyboard: the
// path typed into "Look in", Tab into the list, whose first row it selects, then Choose; with the
// mouse: into the folder with a double click, then Choose.
void tst_FileChooser::folderDialogPicksAFolderThatIsNotUtf8() {
    QFETCH(bool, mouse);
    WhenChooserShows([&](FileChooser& chooser) {
        QCOMPARE(chooser.windowTitle(), kFolderTitle);
        QCOMPARE(chooser.Folder(), QStringLiteral("/"));
        QVERIFY(!chooser.findChild<QComboBox*>("fileType")->isVisible());
        Press(Qt::Key_I, Qt::AltModifier);
        Press(Qt::Key_A, Qt::ControlModifier);
        Type(root);
        Press(Qt::Key_Return);
        QCOMPARE(chooser.Folder(), root);
        QCOMPARE(ShownNames(chooser), QStringList({"dir" + QString(kStandIn), "sub"}));
        if (mouse) {
            DoubleClick(chooser, "dir" + QString(kStandIn));
            QCOMPARE(Field(chooser, "fileName"), QString());
            QTest::mouseClick(chooser.findChild<QPushButton*>("accept"), Qt::LeftButton);
            return;
        }
        for (int tab = 0; tab < 3; ++tab) {
            Press(Qt::Key_Tab);
        }
        QCOMPARE(QApplication::focusWidget(), &Entries(chooser));
        QCOMPARE(Field(chooser, "fileName"), "dir" + QString(kStandIn));
        // A button's mnemonic clicks it as the eye can follow, a moment later.
        Press(Qt::Key_C, Qt::AltModifier);
        QTRY_VERIFY(!chooser.isVisible());
    });
    const QString chosen = ShowFolderDialog(kFolderTitle);
    QCOMPARE(FsEncodeName(chosen), Under("dir\xFF"));
}

QTEST_MAIN(tst_FileChooser)
#include "tst_filechooser.moc"
