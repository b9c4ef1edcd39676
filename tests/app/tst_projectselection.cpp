/*
 * Drives the main window through start-up, a change of project in its drop-down and shutdown, and
 * checks that the selected project, the server's active project, the drop-down and the status bar
 * agree. Before each test a fresh temporary directory gets the project files, and the window is
 * loaded on a store prepared there, with the answers to its message boxes queued beforehand. The
 * expected results sit in data tables that refer to projects by short names, which are turned into
 * paths only when a test runs. The tests read the program's globals directly, so each window
 * session has to be ended before the next one begins.
 */
#include <QComboBox>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <map>

#include "../support/TestFiles.h"
#include "../support/WindowFixtures.h"
#include "Dialogs.h"
#include "ListView.h"
#include "MirrowServer.h"
#include "MirrowStore.h"
#include "ProjectFiles.h"
#include "StoreSettings.h"
#include "clsFiles.h"
#include "frmMain.h"

namespace {
// Compared as a whole with the text of the box, so a change of wording or punctuation in the
// window breaks the rows that expect it.
const QString kCendraRefusal = QStringLiteral(
    "Cendra projects should be handled via Cendra Explorer regarding check in/out operations.");
// The carriage return is part of the expected text: the comparison is exact, and a line feed in
// its place would fail.
const QString kSemiIsolatedNotice = QStringLiteral(
    "You are running in Semi-Isolated mode.\rPlease select the files from your server directory "
    "for check in/out operation.");
// Only the start of the backup warning is checked, with startsWith, so the rest of that box can
// change freely.
const QString kBackupFirstLine = QStringLiteral(
    "It is highly recommended to make a backup copy of your files before you use this tool.");

// The projects the server lists, in this order, by the name the test rows use.
const std::vector<std::pair<QString, QByteArray>> kListedProjects = {
    {QStringLiteral("single"), "[Project Defaults]\nMultiUser=Single User\n"},
    {QStringLiteral("shared"), "[Project Defaults]\nMultiUser=Shared\n"},
    {QStringLiteral("semi"), "[Project Defaults]\nMultiUser=Semi-Isolated\n"},
    {QStringLiteral("nocheckout"), "[Project Defaults]\nMultiUser=Semi-Isolated no checkout\n"},
    {QStringLiteral("cendra"), "[Project Defaults]\nMultiUser=Cendra\n"},
    {QStringLiteral("lowercendra"), "[Project Defaults]\nMultiUser=cendra\n"},
    {QStringLiteral("utf16cendra"),
     Utf16WithMark(QStringLiteral("[Project Defaults]\r\nMultiUser=Cendra\r\n"),
                   QStringConverter::Utf16LE)},
};

// The project the drop-down paints: its entry's text, or with no entry selected its placeholder.
// The project the drop-down shows, without the hint that follows it when no project is listed.
QString ShownProject(const QComboBox& combo) {
    // With an entry selected the placeholder plays no part, so the entry's own text is the answer.
    if (combo.currentIndex() >= 0) {
        return combo.currentText();
    }
    QString shown = combo.placeholderText();
    // The hint is demanded only of an empty drop-down. One that has entries but none selected, as
    // after a refused choice with the fallback unlisted, must show the bare path, and a hint there
    // would stay in the result and fail the comparison.
    if (combo.count() == 0) {
        const QString hint = kProjectHintSeparator + kNoProjectRegistered;
        if (!shown.endsWith(hint)) {
            // A missing hint is reported through the returned text: no path equals it, so the
            // caller's QCOMPARE fails and prints the reason.
            return QStringLiteral("(no hint how to register a project) ") + shown;
        }
        // Cuts exactly the separator and the hint off the end, so that the path alone is left to
        // compare with PathOf().
        shown.chop(hint.size());
    }
    return shown;
}

}  // namespace

// Qt Test runs each private slot as a test and takes the rows for it from the slot of the same
// name ending in _data. The names in those rows are keys of paths_, since the directory differs
// from run to run.
class tst_ProjectSelection : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test and before each data row, so no row sees files or settings left by
    // another.
    void init();
    void cleanup();

    void choosingAProject_data();
    void choosingAProject();
    void choosingWhileTheListHasRowsPutsTheDropDownBack();
    void startUp_data();
    void startUp();
    void shutdownGoesBackToTheStartProject();
    void startedOnAProjectNamedLikeTheCopy_data();
    void startedOnAProjectNamedLikeTheCopy();
    void aProjectThatCannotBeActivatedIsNotShown_data();
    void aProjectThatCannotBeActivatedIsNotShown();

private:
    // Lays out the projects, the fallback project's type and the start project in the store,
    // removes the files of the projects `gone`, then loads the window with the backup warning
    // answered.
    void LoadWindow(frmMain& window, bool listProjects, bool listFallback, const QString& start,
                    const QStringList& gone = {});
    // The name must be a key of paths_: at() throws for an unknown one instead of quietly adding
    // an empty path, which also lets the method be const.
    QString PathOf(const QString& name) const;
    // Texts of the boxes shown after the backup warning; each must be an information box.
    QStringList MessagesAfterBackupWarning() const;

    // Held by pointer so that init() can replace it; the directory and its contents are deleted
    // when the pointer lets go of it.
    std::unique_ptr<QTemporaryDir> root_;
    StartedWindow session_;  // each test loads the window it builds itself
    // Short name to full path. It is rebuilt by init(), and a test may add a project of its own,
    // as the one with the key "temp" does.
    std::map<QString, QString> paths_;
};

void tst_ProjectSelection::init() {
    root_ = std::make_unique<QTemporaryDir>();
    paths_.clear();
    for (const auto& [name, content] : kListedProjects) {
        // Each project gets a directory of its own, for example projects/semi/semi.kpj.
        paths_[name] = root_->filePath(QStringLiteral("projects/%1/%1.kpj").arg(name));
        WriteBytes(paths_[name], content);
    }
    // This file exists on disk but is never registered, so it can be the active project without
    // having an entry in the drop-down.
    paths_[QStringLiteral("unlisted")] = root_->filePath(QStringLiteral("elsewhere/unlisted.kpj"));
    WriteBytes(paths_[QStringLiteral("unlisted")], "[Project Defaults]\nMultiUser=Shared\n");
    // Only the path is noted here; LoadWindow() writes the file, at the place the store's settings
    // give for the default project. The tests that expect "fallback" rely on the two being the
    // same path.
    paths_[QStringLiteral("fallback")] = root_->filePath(QStringLiteral("home/default.kpj"));
    session_.Begin(root_->filePath(QStringLiteral("home")));
}

void tst_ProjectSelection::cleanup() {
    session_.End();
}

QString tst_ProjectSelection::PathOf(const QString& name) const {
    return paths_.at(name);
}

void tst_ProjectSelection::LoadWindow(frmMain& window, bool listProjects, bool listFallback,
                                      const QString& start, const QStringList& gone) {
    {
        // The store is opened in a block of its own, so that this handle is gone before the window
        // loads on the same home directory.
        auto store = MirrowStore::Open(root_->filePath(QStringLiteral("home")));
        // The fallback project is shared here, so that its own mode differs from the
        // "Single User" that a refused Cendra choice sets.
        WriteBytes(store->Settings().DefaultProjectFile(),
                   "[Project Defaults]\nMultiUser=Shared\n");
        // The order of registration is what the expected positions rest on: the seven listed
        // projects take 0 to 6, and the fallback, registered after them, takes 7.
        for (const auto& [name, content] : kListedProjects) {
            if (listProjects) {
                store->Settings().RegisterProjectFile(PathOf(name));
            }
        }
        if (listFallback) {
            store->Settings().RegisterProjectFile(store->Settings().DefaultProjectFile());
        }
        // Sets the project that is active when the window loads; it need not be a registered one.
        store->Settings().SetActiveProjectFile(PathOf(start));
    }
    // The files go only after registration and activation, so the store still names projects that
    // can no longer be opened.
    for (const QString& name : gone) {
        QVERIFY(QFile::remove(PathOf(name)));
    }
    // Answers are queued before Load() because the boxes appear while it runs. There are more than
    // the backup warning needs, which covers a further notice such as the semi-isolated one.
    for (int i = 0; i < 4; ++i) {
        DialogScript::AnswerButton(BoxAnswer::OK);
    }
    QVERIFY(window.Load());
    const QList<ShownDialog> shown = DialogScript::Shown();
    QVERIFY(!shown.isEmpty());
    // The backup warning has to be the first box, since MessagesAfterBackupWarning() skips index 0
    // without looking at it.
    QVERIFY(shown.first().text.startsWith(kBackupFirstLine));
}

QStringList tst_ProjectSelection::MessagesAfterBackupWarning() const {
    QStringList texts;
    const QList<ShownDialog> shown = DialogScript::Shown();
    // Starts at 1 to pass over the backup warning, which LoadWindow() has already checked.
    for (qsizetype i = 1; i < shown.size(); ++i) {
        texts << shown[i].text;
        if (shown[i].icon != BoxIcon::Information || shown[i].buttons != BoxButtons::OK ||
            shown[i].title != kBoxTitle || !shown[i].answered) {
            // A box of the wrong kind adds an extra entry to the list, so the comparison with the
            // expected messages fails even when the text itself is right.
            texts << QStringLiteral("(not an answered information box)");
        }
    }
    return texts;
}

// The window starts on the shared project; then the user picks `chosen`. Afterwards `selected`
// is the selected and active project, at position `position` of the drop-down.
void tst_ProjectSelection::choosingAProject_data() {
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<bool>("listFallback");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("mode");
    // Texts of the boxes expected after the backup warning, in order; an empty list means that no
    // further box may appear.
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QString>("modePanel");

    // Positions follow kListedProjects: "single" is entry 0, "shared" 1, "semi" 2 and so on.
    QTest::newRow("single user") << "single" << false << "single" << 0 << "Single User"
                                 << QStringList() << "Multi-User mode: Tessaly";
    QTest::newRow("semi-isolated: message once")
        << "semi" << false << "semi" << 2 << "Semi-Isolated" << QStringList{kSemiIsolatedNotice}
        << "Multi-User mode: Tessaly";
    QTest::newRow("semi-isolated no checkout: no message")
        << "nocheckout" << false << "nocheckout" << 3 << "Semi-Isolated no checkout"
        << QStringList() << "Multi-User mode: Semi-Isolated no checkout";
    // The refusal depends on the exact spelling "Cendra". With "cendra" the project is activated
    // like any other, without a message, and its mode is taken as "Single User".
    QTest::newRow("lower-case cendra is activated")
        << "lowercendra" << false << "lowercendra" << 5 << "Single User" << QStringList()
        << "Multi-User mode: Tessaly";
    // The nested run for position 0 activates the first project; the outer run then takes the
    // fallback project and the mode "Single User", and those win.
    // The nested run for position 0 activates the first project; the outer run then takes the
    // fallback project, which the drop-down shows without an entry.
    QTest::newRow("Cendra refused, fallback unlisted")
        << "cendra" << false << "fallback" << -1 << "Single User" << QStringList{kCendraRefusal}
        << "Multi-User mode: Tessaly";
    // With the fallback registered it is the eighth entry, hence position 7 where the row above
    // expects -1. The mode is "Single User" although the fallback's file says Shared, which shows
    // that the refusal sets it.
    QTest::newRow("Cendra refused, fallback listed")
        << "cendra" << true << "fallback" << 7 << "Single User" << QStringList{kCendraRefusal}
        << "Multi-User mode: Tessaly";
    // The same refusal for a file in UTF-16 with a byte order mark: it comes only if the file is
    // decoded before its mode is read.
    QTest::newRow("Cendra in a UTF-16 project file refused")
        << "utf16cendra" << true << "fallback" << 7 << "Single User" << QStringList{kCendraRefusal}
        << "Multi-User mode: Tessaly";
}

void tst_ProjectSelection::choosingAProject() {
    QFETCH(QString, chosen);
    QFETCH(bool, listFallback);
    QFETCH(QString, selected);
    QFETCH(int, position);
    QFETCH(QString, mode);
    QFETCH(QStringList, messages);
    QFETCH(QString, modePanel);

    frmMain& window = session_.Build();
    LoadWindow(window, true, listFallback, QStringLiteral("shared"));
    // Confirms the starting point, entry 1 with mode Shared, so that what is checked after the
    // pick is due to the pick.
    QCOMPARE(window.Combo1->currentIndex(), 1);
    QCOMPARE(gProjectMode, QStringLiteral("Shared"));
    QCOMPARE(window.StatusPanel2->text(), QStringLiteral("Multi-User mode: Shared"));

    // The window handles the change before setCurrentIndex() returns, so the checks can follow
    // without waiting. A path that is not listed would give -1 from findText() and clear the
    // selection instead.
    window.Combo1->setCurrentIndex(window.Combo1->findText(PathOf(chosen)));

    QCOMPARE(gSelectedProject, PathOf(selected));
    QCOMPARE(gServer->ProjectManager().ActiveProjectFile(), PathOf(selected));
    QCOMPARE(window.Combo1->currentIndex(), position);
    QCOMPARE(ShownProject(*window.Combo1), PathOf(selected));
    QCOMPARE(gProjectMode, mode);
    QCOMPARE(MessagesAfterBackupWarning(), messages);
    QCOMPARE(window.StatusPanel2->text(), modePanel);
}

void tst_ProjectSelection::choosingWhileTheListHasRowsPutsTheDropDownBack() {
    frmMain& window = session_.Build();
    LoadWindow(window, true, false, QStringLiteral("shared"));
    // A single row is enough to make the window refuse a change of project.
    window.ListViewFiles->AddItems(
        {ListItem{QStringLiteral("A1"), QStringLiteral("a.kpt"), {}, false}});
    const QString panel = window.StatusPanel2->text();
    // Created after loading, so that the index changes of start-up are not counted.
    QSignalSpy changes(window.Combo1, &QComboBox::currentIndexChanged);

    window.Combo1->setCurrentIndex(window.Combo1->findText(PathOf(QStringLiteral("semi"))));

    // The pick and the put-back; the nested run of the put-back selects nothing new.
    QCOMPARE(changes.count(), 2);
    QCOMPARE(window.Combo1->currentIndex(), 1);
    QCOMPARE(gSelectedProject, PathOf(QStringLiteral("shared")));
    QCOMPARE(gServer->ProjectManager().ActiveProjectFile(), PathOf(QStringLiteral("shared")));
    QCOMPARE(gProjectMode, QStringLiteral("Shared"));
    QCOMPARE(MessagesAfterBackupWarning(), QStringList());
    QCOMPARE(window.StatusPanel2->text(), panel);
}

// The server's active project when the window loads is `start`; `selected` is the selected and
// active project afterwards, at drop-down position `position` (-1: none).
void tst_ProjectSelection::startUp_data() {
    QTest::addColumn<QString>("start");
    QTest::addColumn<bool>("listProjects");
    QTest::addColumn<bool>("listFallback");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("messages");

    QTest::newRow("listed start project") << "nocheckout" << true << false << "nocheckout" << 3
                                          << "Semi-Isolated no checkout" << QStringList();
    QTest::newRow("unlisted start project: first listed")
        << "unlisted" << true << false << "single" << 0 << "Single User" << QStringList();
    QTest::newRow("semi-isolated start project: message once")
        << "semi" << true << false << "semi" << 2 << "Semi-Isolated"
        << QStringList{kSemiIsolatedNotice};
    // Unlike a refused choice in the drop-down, start-up takes the mode from the fallback's file,
    // so Shared is expected here and not "Single User".
    QTest::newRow("Cendra start project, fallback listed: its own mode, no message")
        << "cendra" << true << true << "fallback" << 7 << "Shared" << QStringList();
    QTest::newRow("Cendra start project, fallback unlisted: first listed")
        << "cendra" << true << false << "single" << 0 << "Single User" << QStringList();
    // With nothing listed there is no entry to select, so the start project remains and no
    // semi-isolated notice appears, in contrast to the row where "semi" is listed.
    QTest::newRow("no projects listed: start project stays")
        << "semi" << false << false << "semi" << -1 << "Semi-Isolated" << QStringList();
    QTest::newRow("no projects listed, Cendra start project: fallback")
        << "cendra" << false << false << "fallback" << -1 << "Shared" << QStringList();
}

void tst_ProjectSelection::startUp() {
    QFETCH(QString, start);
    QFETCH(bool, listProjects);
    QFETCH(bool, listFallback);
    QFETCH(QString, selected);
    QFETCH(int, position);
    QFETCH(QString, mode);
    QFETCH(QStringList, messages);

    frmMain& window = session_.Build();
    LoadWindow(window, listProjects, listFallback, start);

    // The start project is remembered as it was, even where another one ends up selected; shutdown
    // goes back to it.
    QCOMPARE(gStartProject, PathOf(start));
    QCOMPARE(gSelectedProject, PathOf(selected));
    QCOMPARE(gServer->ProjectManager().ActiveProjectFile(), PathOf(selected));
    QCOMPARE(window.Combo1->currentIndex(), position);
    QCOMPARE(ShownProject(*window.Combo1), PathOf(selected));
    // The bool counts as 0 or 1: seven listed projects give 7, or 8 with the fallback. The rows
    // without listed projects do not list the fallback either, so 0 holds for them.
    QCOMPARE(window.Combo1->count(), listProjects ? int(kListedProjects.size()) + listFallback : 0);
    QCOMPARE(gProjectMode, mode);
    QCOMPARE(MessagesAfterBackupWarning(), messages);
}

void tst_ProjectSelection::shutdownGoesBackToTheStartProject() {
    {
        frmMain& window = session_.Build();
        LoadWindow(window, true, false, QStringLiteral("unlisted"));
        // The start project has no entry, so the first listed one has become active. Without this
        // difference the check after shutdown would prove nothing.
        QCOMPARE(gServer->ProjectManager().ActiveProjectFile(), PathOf(QStringLiteral("single")));
        // Stands in for a temporary copy made during the run; the section written below carries
        // the mark by which shutdown recognises it.
        gTempProject = root_->filePath(QStringLiteral("projects/single/Temp$$$00.kpj"));
        WriteBytes(gTempProject,
                   "[Project Defaults]\nMultiUser=Shared\n[Korvane Tessaly]\n"
                   "Temporary Copy Of=/somewhere/project.kpj\n");
        window.close();
        // Closing the window has to release the server, before the session itself is closed.
        QVERIFY(!gServer);
        session_.Close();
    }
    QVERIFY(!QFileInfo::exists(gTempProject));
    // Opened anew, so the check reads what shutdown stored and not a value kept in memory.
    auto store = MirrowStore::Open(root_->filePath(QStringLiteral("home")));
    QCOMPARE(store->Settings().ActiveProjectFile(), PathOf(QStringLiteral("unlisted")));
}

void tst_ProjectSelection::startedOnAProjectNamedLikeTheCopy_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("removedAtExit");
    QTest::newRow("a run's leftover copy")
        << QByteArray(
               "[Project Defaults]\nMultiUser=Shared\n\n[Korvane Tessaly]\n"
               "Temporary Copy Of=/somewhere/project.kpj\n")
        << true;
    // Same file name but without the "Temporary Copy Of" entry, so the file belongs to the user
    // and must survive.
    QTest::newRow("a user's project of that name")
        << QByteArray("[Project Defaults]\nMultiUser=Shared\n") << false;
}

// Only a copy that carries the tool's mark counts as the latest run's copy and is removed.
void tst_ProjectSelection::startedOnAProjectNamedLikeTheCopy() {
    QFETCH(QByteArray, content);
    QFETCH(bool, removedAtExit);
    const QString start = root_->filePath(QStringLiteral("elsewhere/Temp$$$00.kpj"));
    WriteBytes(start, content);
    // Registered under a short name because LoadWindow() looks the start project up through
    // PathOf().
    paths_[QStringLiteral("temp")] = start;
    {
        frmMain& window = session_.Build();
        LoadWindow(window, true, false, QStringLiteral("temp"));
        window.close();
        session_.Close();
    }
    // The file must exist exactly when the row does not expect its removal.
    QCOMPARE(QFileInfo::exists(start), !removedAtExit);
}

// A listed project whose file is gone cannot be activated: a box names it, the server stays on
// the project it had, and the drop-down and the status bar show that one.
void tst_ProjectSelection::aProjectThatCannotBeActivatedIsNotShown_data() {
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("gone");
    QTest::addColumn<QString>("chosen");  // picked after start-up; empty for none
    QTest::addColumn<QString>("active");
    QTest::addColumn<QString>("modePanel");
    QTest::newRow("at start-up, the first entry for an unlisted start project")
        << "unlisted"
        << "single"
        << ""
        << "unlisted"
        << "Multi-User mode: Shared";
    // Both files are missing here: the server leaves "shared" for the fallback, then the window
    // tries the first entry, "single", and fails. The box therefore names "single", and the mode
    // Shared comes from the fallback's file.
    QTest::newRow("at start-up, the server fell back from a removed start project")
        << "shared"
        << "single"
        << ""
        << "fallback"
        << "Multi-User mode: Shared";
    QTest::newRow("chosen in the drop-down") << "nocheckout"
                                             << "semi"
                                             << "semi"
                                             << "nocheckout"
                                             << "Multi-User mode: Semi-Isolated no checkout";
}

void tst_ProjectSelection::aProjectThatCannotBeActivatedIsNotShown() {
    QFETCH(QString, start);
    QFETCH(QString, gone);
    QFETCH(QString, chosen);
    QFETCH(QString, active);
    QFETCH(QString, modePanel);
    QStringList removed{gone};
    // The row that starts on "shared" is about a removed start project, so that file goes as well;
    // the other rows keep theirs.
    if (start == QLatin1String("shared")) {
        removed << start;
    }
    frmMain& window = session_.Build();
    LoadWindow(window, true, false, start, removed);
    if (!chosen.isEmpty()) {
        // Queued before the pick, because the box about the missing file opens while the change is
        // being handled.
        DialogScript::AnswerButton(BoxAnswer::OK);
        window.Combo1->setCurrentIndex(window.Combo1->findText(PathOf(chosen)));
    }

    QCOMPARE(gServer->ProjectManager().ActiveProjectFile(), PathOf(active));
    QCOMPARE(gSelectedProject, PathOf(active));
    QCOMPARE(ShownProject(*window.Combo1), PathOf(active));
    QCOMPARE(window.StatusPanel2->text(), modePanel);
    const QList<ShownDialog> shown = DialogScript::Shown();
    // Exactly two boxes: the backup warning and the one naming the missing project. A failed
    // activation must not be reported twice.
    QCOMPARE(shown.size(), 2);
    QVERIFY2(shown.last().text.contains(PathOf(gone)), qPrintable(shown.last().text));
    QCOMPARE(shown.last().title, kBoxTitle);
}

// Supplies main() with a QApplication, which widgets need, and runs the test slots. The moc output
// is included below because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(tst_ProjectSelection)
#include "tst_projectselection.moc"
