#include <QComboBox>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include "../support/ProfileFiles.h"
#include "../support/ProjectFixtures.h"
#include "ProjectFiles.h"

using projectfixtures::ProjectHome;

class tst_ProjectFiles : public QObject {
    Q_OBJECT

private slots:
    void fillProjectListKeepsServerOrderWithoutSelecting();
    void selectProjectInList_data();
    void selectProjectInList();
    void serverWithoutProjects();
    void projectModeName_data();
    void projectModeName();
    void projectFileEntries_data();
    void projectFileEntries();
    void activeProjectFolders_data();
    void activeProjectFolders();
    void defaultProjectIsTheServersFallback();
    void iniFunctions();
    void pathSplitting_data();
    void pathSplitting();
};

// Adding the first item to an empty, non-editable QComboBox normally selects it. The test demands
// index -1 and no signal, and the spy is attached before the fill so that even a selection set and
// then undone would be noticed.
void tst_ProjectFiles::fillProjectListKeepsServerOrderWithoutSelecting() {
    ProjectHome home;
    const QStringList projects = {
        home.Register(QStringLiteral("z/zeta.kpj"), "[Project Defaults]\n"),
        home.Register(QStringLiteral("a/alpha.kpj"), "[Project Defaults]\n"),
        home.Register(QStringLiteral("m/Mu.kpj"), "[Project Defaults]\n"),
    };
    QComboBox combo;
    QSignalSpy changes(&combo, &QComboBox::currentIndexChanged);

    FillProjectList(combo);

    QStringList entries;
    for (int i = 0; i < combo.count(); ++i) {
        entries << combo.itemText(i);
    }
    QCOMPARE(entries, projects);
    QCOMPARE(combo.currentIndex(), -1);
    QCOMPARE(GetSelectedProject(combo), QString());
    QCOMPARE(changes.count(), 0);
}

// Three listed projects; the drop-down starts on `startAt` (-1: nothing selected).
void tst_ProjectFiles::selectProjectInList_data() {
    QTest::addColumn<int>("startAt");
    QTest::addColumn<QString>("project");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("raised");

    QTest::newRow("listed project") << -1 << "b.kpj" << 1 << 1;
    QTest::newRow("last listed project") << 0 << "c.kpj" << 2 << 1;
    QTest::newRow("unlisted project: position 0") << 2 << "elsewhere.kpj" << 0 << 1;
    QTest::newRow("letter case counts") << 2 << "B.KPJ" << 0 << 1;
    QTest::newRow("same position raises nothing") << 1 << "b.kpj" << 1 << 0;
    QTest::newRow("unlisted while on position 0 raises nothing") << 0 << "x.kpj" << 0 << 0;
}

void tst_ProjectFiles::selectProjectInList() {
    QFETCH(int, startAt);
    QFETCH(QString, project);
    QFETCH(int, position);
    QFETCH(int, raised);

    ProjectHome home;
    for (const char* name : {"a.kpj", "b.kpj", "c.kpj"}) {
        home.Register(QString::fromLatin1(name), "[Project Defaults]\n");
    }
    QComboBox combo;
    FillProjectList(combo);
    // The starting index is set before the spy exists, so its signal is not counted in `raised`.
    combo.setCurrentIndex(startAt);
    QSignalSpy changes(&combo, &QComboBox::currentIndexChanged);

    SelectProjectInList(home.Path(project), combo);

    QCOMPARE(combo.currentIndex(), position);
    QCOMPARE(changes.count(), raised);
    QCOMPARE(GetSelectedProject(combo), combo.itemText(position));
}

// The project is written and activated but not registered, so it exists while the list stays
// empty. Position 0, the choice for an unlisted project, does not exist here; the index must stay
// -1 and the active project must not change.
void tst_ProjectFiles::serverWithoutProjects() {
    ProjectHome home;
    const QString active = home.Write(QStringLiteral("p.kpj"), "[Project Defaults]\n");
    ProjectHome::Activate(active);
    QComboBox combo;
    QSignalSpy changes(&combo, &QComboBox::currentIndexChanged);

    FillProjectList(combo);
    SelectProjectInList(active, combo);

    QCOMPARE(combo.count(), 0);
    QCOMPARE(combo.currentIndex(), -1);
    QCOMPARE(GetSelectedProject(combo), QString());
    QCOMPARE(changes.count(), 0);
    QCOMPARE(ProjectHome::Active(), active);
}

// `before` is gProjectMode before the call.
void tst_ProjectFiles::projectModeName_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("mode");

    QTest::newRow("36353") << "Shared" << 36353 << "Single User";
    QTest::newRow("36354") << "" << 36354 << "Shared";
    QTest::newRow("36355") << "" << 36355 << "Semi-Isolated";
    QTest::newRow("36356") << "" << 36356 << "Semi-Isolated no checkout";
    QTest::newRow("36357") << "" << 36357 << "Cendra";
    // The codes on either side of 36353 to 36357 leave the mode as it was, whether it held a name
    // or was empty.
    QTest::newRow("36358 keeps the mode") << "Shared" << 36358 << "Shared";
    QTest::newRow("36352 keeps no mode") << "" << 36352 << "";
}

void tst_ProjectFiles::projectModeName() {
    QFETCH(QString, before);
    QFETCH(int, code);
    QFETCH(QString, mode);

    // gProjectMode is a global that still holds the previous row's result, so each row sets it.
    // The function both returns the mode and stores it there, hence one expected text for two
    // checks.
    gProjectMode = before;
    QCOMPARE(ProjectModeName(code), mode);
    QCOMPARE(gProjectMode, mode);
}

void tst_ProjectFiles::projectFileEntries_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("cendra");
    QTest::addColumn<QString>("included");

    QTest::newRow("Cendra") << QByteArray("[Project Defaults]\nMultiUser=Cendra\n") << true << "";
    QTest::newRow("lower-case cendra is not")
        << QByteArray("[Project Defaults]\nMultiUser=cendra\n") << false << "";
    QTest::newRow("lower-case names, quoted value")
        << QByteArray("[project defaults]\nmultiuser = \"Cendra\"\n") << true << "";
    QTest::newRow("included file")
        << QByteArray(
               "[Project Defaults]\nMultiUser=Semi-Isolated\n[Included Path File]\n"
               "Included Pathfile=/team/base.kpj\n")
        << false << "/team/base.kpj";
    // The entry counts only under [Included Path File]. The key spells Pathfile as one word, and a
    // section spelled like the key is ignored.
    QTest::newRow("one-word key in the three-word section only")
        << QByteArray("[Included Pathfile]\nIncluded Pathfile=/wrong.kpj\n") << false << "";
    QTest::newRow("empty included file entry")
        << QByteArray("[Included Path File]\nIncluded Pathfile=\n") << false << "";
}

void tst_ProjectFiles::projectFileEntries() {
    QFETCH(QByteArray, content);
    QFETCH(bool, cendra);
    QFETCH(QString, included);

    ProjectHome home;
    const QString project = home.Write(QStringLiteral("p.kpj"), content);
    QCOMPARE(IsCendraProject(project), cendra);
    QCOMPARE(GetIncludedPathFile(project), included);
    // The queries only read, so the bytes must be unchanged. A missing project file counts as not
    // Cendra.
    QCOMPARE(ReadAll(project), content);
    QCOMPARE(IsCendraProject(home.Path(QStringLiteral("missing.kpj"))), false);
}

void tst_ProjectFiles::activeProjectFolders_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("workspace");
    QTest::addColumn<QString>("firstWorkgroup");

    // Team stands before All in the file, so /work/team shows that "first" means file order, not
    // alphabetical order.
    QTest::newRow("workspace and two workgroups")
        << QByteArray(
               "[Workspace]\nWorkspace=/work/me\n[Workgroup Search Paths]\n"
               "Team=/work/team\nAll=/work/all\n")
        << "/work/me"
        << "/work/team";
    QTest::newRow("no folders") << QByteArray("[Project Defaults]\nMultiUser=Shared\n") << ""
                                << "";
    QTest::newRow("empty workgroup section") << QByteArray("[Workgroup Search Paths]\n\n") << ""
                                             << "";
}

void tst_ProjectFiles::activeProjectFolders() {
    QFETCH(QByteArray, content);
    QFETCH(QString, workspace);
    QFETCH(QString, firstWorkgroup);

    ProjectHome home;
    ProjectHome::Activate(home.Write(QStringLiteral("p.kpj"), content));
    QCOMPARE(HasWorkspacePath(), !workspace.isEmpty());
    QCOMPARE(GetWorkspacePath(), workspace);
    QCOMPARE(GetFirstWorkgroupPath(), firstWorkgroup);
}

// Asking for the default project has a side effect: p.kpj is active before the call, the server's
// fallback after it. A caller that still needs the previous project must remember it first.
void tst_ProjectFiles::defaultProjectIsTheServersFallback() {
    ProjectHome home;
    ProjectHome::Activate(home.Write(QStringLiteral("p.kpj"), "[Project Defaults]\n"));
    QCOMPARE(GetDefaultProject(), home.FallbackProject());
    QCOMPARE(ProjectHome::Active(), home.FallbackProject());
}

// The profile rules themselves are the profile service's; here the reader's buffer and its
// absent key, and a project file that takes the changes a run makes to its copy, or refuses them
// when it is read-only.
void tst_ProjectFiles::iniFunctions() {
    ProjectHome home;
    const QString file = home.Write(QStringLiteral("copy.kpj"), "[A]\na=" + QByteArray(300, 'v') +
                                                                    "\n[Workspace]\n"
                                                                    "Workspace=/w\n[B]\nb=1\n");
    QCOMPARE(ReadIniString(QStringLiteral("A"), QStringLiteral("a"), file), QString(254, 'v'));
    QCOMPARE(ReadIniString(QStringLiteral("A"), QStringLiteral("none"), file), QString());

    QVERIFY(ProfileDeleteSection(QStringLiteral("Workspace"), file));
    QVERIFY(
        ProfileWriteString(QStringLiteral("B"), QStringLiteral("b"), QStringLiteral("2"), file));
    QCOMPARE(ReadAll(file), "[A]\na=" + QByteArray(300, 'v') + "\n[B]\nb=2\n");

    QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner));
    QVERIFY(
        !ProfileWriteString(QStringLiteral("B"), QStringLiteral("b"), QStringLiteral("3"), file));
    QVERIFY(!ProfileDeleteSection(QStringLiteral("B"), file));
    QCOMPARE(ReadAll(file), "[A]\na=" + QByteArray(300, 'v') + "\n[B]\nb=2\n");
}

void tst_ProjectFiles::pathSplitting_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("name");

    QTest::newRow("project file") << "/team/projects/p.kpj"
                                  << "/team/projects"
                                  << "p.kpj";
    QTest::newRow("no separator") << "p.kpj"
                                  << ""
                                  << "p.kpj";
    // The root keeps its separator, which tells it apart from the empty folder of a path without
    // one.
    QTest::newRow("in the root") << "/p.kpj"
                                 << "/"
                                 << "p.kpj";
    // The name is what follows the last separator, here nothing.
    QTest::newRow("folder with trailing separator") << "/team/"
                                                    << "/team"
                                                    << "";
}

void tst_ProjectFiles::pathSplitting() {
    QFETCH(QString, path);
    QFETCH(QString, folder);
    QFETCH(QString, name);

    QCOMPARE(GetParentFolder(path), folder);
    QCOMPARE(GetFileName(path), name);
}

// QComboBox is a widget, so this test needs the application object with GUI support that
// QTEST_MAIN sets up.
QTEST_MAIN(tst_ProjectFiles)
#include "tst_projectfiles.moc"
