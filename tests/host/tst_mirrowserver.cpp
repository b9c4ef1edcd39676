// The server itself: its home and store, settings that persist, projects and their types, and
// stores that cannot be used.

#include "HostFixture.h"
#include "MirrowStore.h"
#include "StoreDatabases.h"
#include "StoreSettings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <QDirIterator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

// Checks the server from outside, with real files, databases and processes. Qt Test runs
// initTestCase first and then the tests in declared order, and a slot ending in _data fills the
// table of rows for the test of the same name. The tests build their own HostFixture for a home
// and paths to write in, so what they could share is only process state, the environment and the
// umask. Persistence is shown by asking a second server on the same home, and changes from outside
// by opening MirrowStore on that home beside a running server. Refusals are caught with ErrorOf
// and compared as text.
class MirrowServerTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void newHomeGetsStoreAndDefaultProject();
    void homeComesFromTheEnvironment();
    void userNameAndActiveProjectSurviveANewInstance();
    void clearingTheActiveProjectFallsBackToDefault();
    void activatingAMissingProjectIsRefused_data();
    void activatingAMissingProjectIsRefused();
    void removedActiveProjectGivesWayToDefaultOnStart();
    void projectTypeFollowsMultiUser_data();
    void projectTypeFollowsMultiUser();
    void aChangedProjectFileIsSeenAtOnce_data();
    void aChangedProjectFileIsSeenAtOnce();
    void workspaceAndWorkgroupsComeFromTheActiveProject();
    void registeredProjectsKeepTheirOrder();
    void majorVersionIsAStoreSetting();
    void createFailsNamingTheCause_data();
    void createFailsNamingTheCause();
    void foreignDatabaseIsLeftUntouched();
    void processesCreatingOneStoreAtOnceAllSucceed();
    void ownStateStaysInTheHomeWhereTheSharedStateGoes();
    void homeIsPrivateWhateverTheUmask_data();
    void homeIsPrivateWhateverTheUmask();
};

// Qt Test calls this once before the first test; a failure or a skip here keeps all the others
// from running.
void MirrowServerTest::initTestCase() {
    REQUIRE_TEST_STORE();
}

void MirrowServerTest::newHomeGetsStoreAndDefaultProject() {
    HostFixture fixture;
    // None of the three folders exists yet, so Create has to make the parents as well as the home
    // itself.
    const QString home = fixture.Path(QStringLiteral("a/b/home"));
    const auto server = MirrowServer::Create(home);
    QVERIFY(QFileInfo(home + QStringLiteral("/mirrow.db")).isFile());
    const QString fallback = home + QStringLiteral("/default.kpj");
    QVERIFY(QFileInfo(fallback).isFile());
    QCOMPARE(server->ProjectManager().ActiveProjectFile(), fallback);
    QCOMPARE(server->ProjectType(), kProjectSingleUser);
    QCOMPARE(server->MajorVersion(), 8);
    // Without a stored name the server takes the login name of the real user id from the password
    // database, so the test asks there and not in an environment variable.
    QCOMPARE(server->UserName(), QString::fromLocal8Bit(::getpwuid(::getuid())->pw_name));
    // Both start with values the call must overwrite: a call that left them alone, or only
    // appended to the list, would fail the two checks below.
    qint32 count = -1;
    QStringList files{QStringLiteral("stale")};
    server->ProjectManager().ListProjectFiles(count, files);
    QCOMPARE(count, 0);
    QVERIFY(files.isEmpty());
}

void MirrowServerTest::homeComesFromTheEnvironment() {
    HostFixture fixture;
    qputenv("KORVANE_MIRROW_HOME", QFile::encodeName(fixture.Home()));
    QCOMPARE(MirrowServer::DefaultHomeFolder(), fixture.Home());
    // Without an argument the home is the default folder. The server is not kept; only the store
    // file it leaves behind matters here.
    MirrowServer::Create();
    QVERIFY(QFileInfo(fixture.Home() + QStringLiteral("/mirrow.db")).isFile());
    // Removed before the next step, so that the answer there can come only from XDG_DATA_HOME.
    qunsetenv("KORVANE_MIRROW_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(fixture.Path(QStringLiteral("data"))));
    // XDG_DATA_HOME is a folder shared by many programs, so the home is a subfolder of it, while
    // the server's own variable names the home itself.
    QCOMPARE(MirrowServer::DefaultHomeFolder(),
             fixture.Path(QStringLiteral("data/korvane/mirrow")));
    // The environment belongs to the whole process; left set, it would move the default home for
    // later tests too.
    qunsetenv("XDG_DATA_HOME");
}

void MirrowServerTest::userNameAndActiveProjectSurviveANewInstance() {
    HostFixture fixture;
    const QString project =
        fixture.WriteProject(QStringLiteral("p/Team.kpj"), QStringLiteral("Shared"));
    {
        // The scope lets go of this server before the next one is asked for, so the values read
        // below must have come from the store.
        const auto server = fixture.Server();
        // Letters outside ASCII show that the name keeps its encoding on the way into the store
        // and back.
        server->SetUserName(QStringLiteral("Zoë Müller"));
        server->ProjectManager().SetActiveProjectFile(project);
    }
    const auto later = fixture.Server();
    QCOMPARE(later->UserName(), QStringLiteral("Zoë Müller"));
    QCOMPARE(later->ProjectManager().ActiveProjectFile(), project);
    QCOMPARE(later->ProjectType(), kProjectShared);
}

void MirrowServerTest::clearingTheActiveProjectFallsBackToDefault() {
    HostFixture fixture;
    const auto server = fixture.Server();
    const QString fallback = fixture.Home() + QStringLiteral("/default.kpj");
    server->ProjectManager().SetActiveProjectFile(
        fixture.WriteProject(QStringLiteral("Team.kpj"), QStringLiteral("Shared")));
    // The default project can vanish while another is active. Clearing must then write the file
    // again, not just point to its path.
    QVERIFY(QFile::remove(fallback));
    server->ProjectManager().SetActiveProjectFile(QString());
    QCOMPARE(server->ProjectManager().ActiveProjectFile(), fallback);
    QVERIFY(QFileInfo(fallback).isFile());
    QCOMPARE(server->ProjectType(), kProjectSingleUser);
    // A new server gives the same answer, so the fallback holds beyond the instance that was asked
    // to clear.
    QCOMPARE(fixture.Server()->ProjectManager().ActiveProjectFile(), fallback);
}

// The reason is the tail of the message; the test puts the path and the fixed words around it.
void MirrowServerTest::activatingAMissingProjectIsRefused_data() {
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing file") << "nowhere/Gone.kpj"
                                  << "the file does not exist";
    QTest::newRow("folder") << "Folder.kpj"
                            << "it is a folder";
    QTest::newRow("named pipe") << "Pipe.kpj"
                                << "it is not a regular file";
    QTest::newRow("link to a device") << "Device.kpj"
                                      << "it is not a regular file";
    // 17 * 1024 * 1024 = 17825792 bytes, one megabyte over the limit that the message names.
    QTest::newRow("file of 17 MB")
        << "Large.kpj"
        << "the file has 17825792 bytes, more than a project file can have (16 MB)";
}

void MirrowServerTest::activatingAMissingProjectIsRefused() {
    QFETCH(QString, relative);
    QFETCH(QString, reason);
    HostFixture fixture;
    // All the obstacles are made for every row and the row's path picks one; nowhere/Gone.kpj is
    // the one that is never made.
    QDir().mkpath(fixture.Path(QStringLiteral("Folder.kpj")));
    // Opening a pipe for reading waits until someone writes to it, so the kind of file has to be
    // known before it is opened, or this row would hang.
    QCOMPARE(
        ::mkfifo(QFile::encodeName(fixture.Path(QStringLiteral("Pipe.kpj"))).constData(), 0666), 0);
    // The link leads to a device that never reaches an end of file. The check has to look at the
    // link's target, since reading until the end would not stop.
    QVERIFY(QFile::link(QStringLiteral("/dev/zero"), fixture.Path(QStringLiteral("Device.kpj"))));
    QFile large(fixture.Path(QStringLiteral("Large.kpj")));
    // resize sets the length without the test writing 17 MB of data.
    QVERIFY(large.open(QIODevice::WriteOnly) && large.resize(17 * 1024 * 1024));
    large.close();
    const QString before =
        fixture.WriteProject(QStringLiteral("Team.kpj"), QStringLiteral("Shared"));
    const auto server = fixture.Server();
    // A valid project is made active first, so that the checks below can tell "kept the old one"
    // from "fell back to the default".
    server->ProjectManager().SetActiveProjectFile(before);
    const QString path = fixture.Path(relative);
    const QString error = ErrorOf([&] { server->ProjectManager().SetActiveProjectFile(path); });
    QCOMPARE(error,
             QStringLiteral("The project \"%1\" cannot be activated: %2.").arg(path, reason));
    // The running server keeps its project, and the next check shows that the refused path did not
    // reach the store either.
    QCOMPARE(server->ProjectManager().ActiveProjectFile(), before);
    QCOMPARE(fixture.Server()->ProjectManager().ActiveProjectFile(), before);
}

void MirrowServerTest::removedActiveProjectGivesWayToDefaultOnStart() {
    HostFixture fixture;
    const QString project =
        fixture.WriteProject(QStringLiteral("Team.kpj"), QStringLiteral("Shared"));
    // The server lives only for this statement, so the project is removed while it is recorded in
    // the store but no server from this test is running.
    fixture.Server()->ProjectManager().SetActiveProjectFile(project);
    QVERIFY(QFile::remove(project));
    QCOMPARE(fixture.Server()->ProjectManager().ActiveProjectFile(),
             fixture.Home() + QStringLiteral("/default.kpj"));
}

// Section and entry names match in any case, blanks around the equals sign and quotes around the
// value are dropped, but the value itself must match exactly. Whatever is not recognised, or not
// there, means single user.
void MirrowServerTest::projectTypeFollowsMultiUser_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint32>("type");
    QTest::newRow("Shared") << QByteArray("[Project Defaults]\nMultiUser=Shared\n")
                            << kProjectShared;
    QTest::newRow("Semi-Isolated")
        << QByteArray("[Project Defaults]\nMultiUser=Semi-Isolated\n") << kProjectSemiIsolated;
    // This value begins with the whole of the row before it, so comparing only the start of the
    // text would give the wrong type.
    QTest::newRow("no checkout") << QByteArray(
                                        "[Project Defaults]\nMultiUser=Semi-Isolated no checkout\n")
                                 << kProjectSemiIsolatedNoCheckout;
    QTest::newRow("Cendra") << QByteArray("[Project Defaults]\nMultiUser=Cendra\n")
                            << kProjectCendra;
    QTest::newRow("names in other case")
        << QByteArray("[project defaults]\nmultiuser = \"Shared\"\n") << kProjectShared;
    // Unlike the names in the row above, "shared" is not "Shared": the project counts as single
    // user.
    QTest::newRow("value in other case")
        << QByteArray("[Project Defaults]\nMultiUser=shared\n") << kProjectSingleUser;
    QTest::newRow("other value") << QByteArray("[Project Defaults]\nMultiUser=Vault\n")
                                 << kProjectSingleUser;
    QTest::newRow("no entry") << QByteArray("[Workspace]\nWorkspace=/w\n") << kProjectSingleUser;
    QTest::newRow("empty file") << QByteArray() << kProjectSingleUser;
}

void MirrowServerTest::projectTypeFollowsMultiUser() {
    QFETCH(QByteArray, text);
    QFETCH(qint32, type);
    HostFixture fixture;
    const auto server = fixture.Server();
    // The project is activated through the server and not written into default.kpj, so the type
    // read next is that of a file the server was told about.
    server->ProjectManager().SetActiveProjectFile(fixture.WriteFile(QStringLiteral("P.kpj"), text));
    QCOMPARE(server->ProjectType(), type);
}

namespace {

// Sets the file's modification time, as a program that keeps it would.
void SetModified(const QString& path, const timespec& time) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    const timespec times[2] = {time, time};
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0);
}

// Keeps the nanoseconds: a time cut to whole seconds and put back later would differ from the one
// the file had.
timespec ModifiedOf(const QString& path) {
    struct stat status {};
    ::stat(QFile::encodeName(path).constData(), &status);
    return status.st_mtim;
}

}  // namespace

// The type of the active project is asked at every reservation; a change of the file shows at
// the next one, however the file was changed: in place with the same length, with its time put
// back, replaced by a file of the same time, or twice in a row within the clock's resolution.
void MirrowServerTest::aChangedProjectFileIsSeenAtOnce_data() {
    QTest::addColumn<bool>("settledBefore");  // the file was last changed long before
    QTest::addColumn<bool>("timeKept");       // the change keeps the file's modification time
    QTest::addColumn<bool>("byRename");
    QTest::newRow("in place, same length") << true << false << false;
    QTest::newRow("in place, its time put back") << true << true << false;
    QTest::newRow("replaced by a file of the same time") << true << true << true;
    QTest::newRow("in place, right after the last change") << false << false << false;
}

void MirrowServerTest::aChangedProjectFileIsSeenAtOnce() {
    QFETCH(bool, settledBefore);
    QFETCH(bool, timeKept);
    QFETCH(bool, byRename);
    HostFixture fixture;
    const QString path = fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    const QString project =
        fixture.WriteProject(QStringLiteral("Team.kpj"), QStringLiteral("Shared"));
    if (settledBefore) {
        // An hour ago, so a rewrite without the time put back gets a clearly different
        // modification time.
        SetModified(project, {QDateTime::currentSecsSinceEpoch() - 3600, 0});
    }
    const auto server = fixture.Server();
    server->SetUserName(QStringLiteral("anna"));
    server->ProjectManager().SetActiveProjectFile(project);
    // The same document object is used before and after the change, so a project type remembered
    // when it was opened would show up as a wrong answer at the end.
    const auto document = server->Open(path);
    for (int round = 0; round < 2; ++round) {  // asked again while nothing changed
        QCOMPARE(server->ProjectType(), kProjectShared);
        document->ReserveForWrite(true);
        // Released in each round, so that the refusal at the end is due to the project's type and
        // not to a reservation still held.
        document->ReleaseReservation();
    }

    // Read before anything is written, because in the rows without a rename the next write goes to
    // this very file.
    const timespec modified = ModifiedOf(project);
    // "Cendra" is as long as "Shared".
    const QString written = byRename ? fixture.Path(QStringLiteral("Team.kpj.new")) : project;
    fixture.WriteProject(QFileInfo(written).fileName(), QStringLiteral("Cendra"));
    QCOMPARE(QFileInfo(written).size(), QFileInfo(project).size());
    if (timeKept) {
        // Length and modification time are now as before. What still tells the change is the
        // inode, the inode's change time, which utimensat cannot put back, or the content. The
        // time is set before the rename, which carries it along.
        SetModified(written, modified);
    }
    if (byRename) {
        // rename puts the new file in place in one step, so the path names another inode and is
        // never missing in between.
        QVERIFY(::rename(QFile::encodeName(written).constData(),
                         QFile::encodeName(project).constData()) == 0);
    }
    QCOMPARE(server->ProjectType(), kProjectCendra);
    // Another multi-user type is not enough: a reservation for writing asks for the shared type,
    // and the new type counts without reopening the document.
    QCOMPARE(ErrorOf([&] { document->ReserveForWrite(true); }),
             QStringLiteral("\"%1\" cannot be reserved: the active project \"%2\" is not in "
                            "shared mode.")
                 .arg(path, project));
}

void MirrowServerTest::workspaceAndWorkgroupsComeFromTheActiveProject() {
    HostFixture fixture;
    const auto server = fixture.Server();
    auto manager = server->ProjectManager();
    // The workspace path has a blank inside that must stay, Library has blanks around the equals
    // sign and quotes that must go, and X stands in another section and must not be listed. That
    // leaves two workgroups.
    manager.SetActiveProjectFile(
        fixture.WriteProject(QStringLiteral("Single.kpj"), QStringLiteral("Single User"),
                             "[Workspace]\nWorkspace=/data/work space\n[Workgroup Search Paths]\n"
                             "Designs=/data/designs\nLibrary = \"/data/lib\"\n[Other]\nX=/x\n"));
    QCOMPARE(manager.WorkspacePath(), QStringLiteral("/data/work space"));
    qint32 count = 0;
    QStringList names;
    QStringList folders;
    manager.ListWorkgroups(count, names, folders);
    QCOMPARE(count, 2);
    QCOMPARE(names, QStringList({QStringLiteral("Designs"), QStringLiteral("Library")}));
    QCOMPARE(folders, QStringList({QStringLiteral("/data/designs"), QStringLiteral("/data/lib")}));

    // The default project names no workspace and no workgroups. The count and both lists still
    // hold the two entries from above, so the call has to clear them.
    manager.SetActiveProjectFile(QString());
    QCOMPARE(server->ProjectManager().WorkspacePath(), QString());
    server->ProjectManager().ListWorkgroups(count, names, folders);
    QCOMPARE(count, 0);
    QVERIFY(names.isEmpty() && folders.isEmpty());
}

void MirrowServerTest::registeredProjectsKeepTheirOrder() {
    HostFixture fixture;
    // Folders and names are chosen so that registration order (Zeta, Alpha, Mu) differs from
    // sorted order (Alpha, Mu, Zeta).
    const QString first = fixture.WriteProject(QStringLiteral("z/Zeta.kpj"), QString());
    const QString second = fixture.WriteProject(QStringLiteral("a/Alpha.kpj"), QString());
    const QString third = fixture.WriteProject(QStringLiteral("m/Mu.kpj"), QString());
    // Started before anything is registered, so its list below must be read from the store when
    // asked, not at the start.
    const auto server = fixture.Server();
    {
        const auto admin = MirrowStore::Open(fixture.Home());
        StoreSettings& settings = admin->Settings();
        settings.RegisterProjectFile(first);
        settings.RegisterProjectFile(second);
        settings.RegisterProjectFile(first);  // already there: stays first
        settings.RegisterProjectFile(third);
        QVERIFY(settings.UnregisterProjectFile(second));
        settings.RegisterProjectFile(second);
        const QString missing = fixture.Path(QStringLiteral("Gone.kpj"));
        // The error names the path, and the count of 3 below shows that the missing file was not
        // added.
        QVERIFY(ErrorOf([&] { settings.RegisterProjectFile(missing); }).contains(missing));
    }
    qint32 count = 0;
    QStringList files;
    server->ProjectManager().ListProjectFiles(count, files);
    QCOMPARE(count, 3);
    // Step by step: Zeta, Alpha; Zeta again changes nothing; Mu goes to the end; Alpha is taken
    // out, leaving Zeta, Mu; registered again, Alpha goes last.
    QCOMPARE(files, QStringList({first, third, second}));
}

void MirrowServerTest::majorVersionIsAStoreSetting() {
    HostFixture fixture;
    const auto server = fixture.Server();
    QCOMPARE(server->MajorVersion(), 8);
    // Changed through a second opening of the same store while the server runs; the server reports
    // 9 without a restart.
    MirrowStore::Open(fixture.Home())->Settings().SetMajorVersion(9);
    QCOMPARE(server->MajorVersion(), 9);
    QCOMPARE(fixture.Server()->MajorVersion(), 9);
}

// "@" stands for the fixture's folder, known only at run time. The expected text is the start of
// the message, so the read-only row can leave out the reason that follows the colon.
void MirrowServerTest::createFailsNamingTheCause_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected");
    QTest::newRow("home below a file")
        << "below file"
        << "The home folder \"@/file/home\" cannot be created: \"@/file\" is not a folder.";
    QTest::newRow("home not writable") << "read-only"
                                       << "The home folder \"@/home\" is not writable: ";
    QTest::newRow("garbage database")
        << "garbage"
        << "The store \"@/home/mirrow.db\" cannot be read: file is not a database.";
    // The server fills every store file it makes before it names it so: an empty one was
    // damaged, and its registered projects and reservations are not silently begun anew.
    QTest::newRow("empty database")
        << "empty"
        << "The store \"@/home/mirrow.db\" cannot be read: it is empty, so it was damaged (cut off "
           "or emptied) and its reservations and registered projects are gone; restore it from a "
           "backup, or remove it to begin a new store.";
    QTest::newRow("database is a folder")
        << "folder"
        << "The store \"@/home/mirrow.db\" cannot be read: it is not a file.";
    QTest::newRow("database of another program")
        << "foreign"
        << "\"@/home/mirrow.db\" is not a store of the Korvane Mirrow Server.";
    QTest::newRow("store of a newer server")
        << "newer"
        << "The store \"@/home/mirrow.db\" was made by a newer version of the Korvane "
           "Mirrow Server (store version 7).";
}

void MirrowServerTest::createFailsNamingTheCause() {
    QFETCH(QString, kind);
    QFETCH(QString, expected);
    HostFixture fixture;
    expected.replace(QLatin1Char('@'), fixture.dir.path());
    QString home = fixture.Home();
    const QString database = fixture.Home() + QStringLiteral("/mirrow.db");
    // The home exists beforehand in all rows, so that the damaged or foreign database can be put
    // into it; the first row then points to another home, below a plain file.
    QDir().mkpath(home);
    if (kind == QLatin1String("below file")) {
        fixture.WriteFile(QStringLiteral("file"), "x");
        home = fixture.Path(QStringLiteral("file/home"));
    } else if (kind == QLatin1String("read-only")) {
        if (RunningAsRoot()) {
            QSKIP(
                "runs as root, who may write into any folder; a read-only home cannot be made "
                "here (the home-below-a-file row covers a home that cannot be used)");
        }
        // Reading and entering stay allowed and only writing is taken away, so the home can be
        // looked into but no store can be made there.
        QVERIFY(QFile::setPermissions(home, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    } else if (kind == QLatin1String("garbage")) {
        // Long enough to hold a database header, but the bytes are not one, so SQLite itself
        // refuses the file.
        fixture.WriteFile(QStringLiteral("home/mirrow.db"), QByteArray(8192, '\x5a'));
    } else if (kind == QLatin1String("empty")) {
        fixture.WriteFile(QStringLiteral("home/mirrow.db"), QByteArray());
    } else if (kind == QLatin1String("folder")) {
        QDir().mkpath(database);
    } else {
        if (kind == QLatin1String("newer")) {
            // Makes a real store first; only its version number is then raised, so nothing but the
            // version can be the cause.
            MirrowStore::Open(home);
        }
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kind);
            db.setDatabaseName(database);
            QVERIFY(db.open());
            QSqlQuery query(db);
            if (kind == QLatin1String("foreign")) {
                QVERIFY(query.exec(QStringLiteral("CREATE TABLE invoices (id INTEGER)")));
            } else {
                QVERIFY(query.exec(QStringLiteral("UPDATE mirrow_schema SET version = 7")));
            }
        }
        // A connection can be removed only when no QSqlDatabase or QSqlQuery uses it any more,
        // which is why both live in the inner scope. It also closes the file before the server
        // opens it.
        QSqlDatabase::removeDatabase(kind);
    }
    const QString error = ErrorOf([&] { MirrowServer::Create(home); });
    // Done before the check, since a failed check leaves the function at once and a read-only home
    // would hinder the clean-up of the fixture's folder.
    QFile::setPermissions(fixture.Home(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QVERIFY2(error.startsWith(expected), qPrintable(error));
    if (kind == QLatin1String("empty")) {
        QCOMPARE(QFileInfo(database).size(), 0);  // left for its owner to look at
    }
}

void MirrowServerTest::foreignDatabaseIsLeftUntouched() {
    HostFixture fixture;
    const QString database = fixture.Home() + QStringLiteral("/mirrow.db");
    QDir().mkpath(fixture.Home());
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "foreign");
        db.setDatabaseName(database);
        QVERIFY(db.open());
        QSqlQuery query(db);
        QVERIFY(query.exec(QStringLiteral("CREATE TABLE invoices (id INTEGER)")));
        QVERIFY(query.exec(QStringLiteral("INSERT INTO invoices VALUES (42)")));
    }
    // Closes the database, so the bytes read next are its final state and any later difference
    // comes from the server.
    QSqlDatabase::removeDatabase("foreign");
    QFile file(database);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    QVERIFY(ErrorOf([&] { fixture.Server(); }).contains(QStringLiteral("not a store")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Compared byte by byte: even switching the database to write-ahead logging would change its
    // header, though the invoices stayed the same.
    QCOMPARE(file.readAll(), before);
    // A leftover log beside the file would also be a trace of the server in another program's
    // database.
    QVERIFY(!QFileInfo::exists(database + QStringLiteral("-wal")));
}

void MirrowServerTest::processesCreatingOneStoreAtOnceAllSucceed() {
    // Who comes first differs from run to run, so the race is repeated, each time in a new home.
    for (int round = 0; round < 5; ++round) {
        HostFixture fixture;
        std::vector<std::unique_ptr<QProcess>> processes;
        for (int index = 0; index < 4; ++index) {
            // QProcess can be neither copied nor moved, so the vector holds pointers.
            processes.push_back(std::make_unique<QProcess>());
            // start does not wait for the program to end. All four are started before the first is
            // waited for; waiting in this loop would run them one after another and there would be
            // no race.
            processes.back()->start(
                QStringLiteral(MIRROW_ADMIN),
                {QStringLiteral("--home"), fixture.Home(), QStringLiteral("set-user"),
                 QStringLiteral("user%1").arg(index)});
        }
        for (const auto& process : processes) {
            QVERIFY(process->waitForFinished());
            QVERIFY2(process->exitCode() == 0, process->readAllStandardError().constData());
        }
        // Any of user0 to user3 may have written last, so only the common start of the name is
        // certain.
        QVERIFY(fixture.Server()->UserName().startsWith(QStringLiteral("user")));
        // Each made a store of its own and linked it into place; none is left behind.
        QCOMPARE(QDir(fixture.Home())
                     .entryList({QStringLiteral("*mirrow.db.new-*")}, QDir::Files | QDir::Hidden),
                 QStringList());
    }
}

// Two homes, as two members' machines: each keeps its user name, active project, registered
// projects and major version; documents and reservations are shared through a database, and
// only then.
void MirrowServerTest::ownStateStaysInTheHomeWhereTheSharedStateGoes() {
    HostFixture fixture;
    const QString shared =
        fixture.WriteProject(QStringLiteral("Team.kpj"), QStringLiteral("Shared"));
    const QString document =
        fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    const QString bensHome = fixture.Path(QStringLiteral("ben-home"));
    const auto anna = fixture.SharedServer(QStringLiteral("anna"));
    MirrowStore::Open(fixture.Home())->Settings().SetMajorVersion(9);
    MirrowStore::Open(fixture.Home())->Settings().RegisterProjectFile(shared);
    // The document is not kept, yet the reservation is what Ben's server is asked about below.
    anna->Open(document)->ReserveForWrite(true);

    const auto ben = MirrowServer::Create(bensHome);
    // Ben's new home shows the plain defaults, though Anna's already has another user name,
    // project, major version and a registered project.
    QCOMPARE(ben->UserName(), QString::fromLocal8Bit(::getpwuid(::getuid())->pw_name));
    QCOMPARE(ben->ProjectManager().ActiveProjectFile(), bensHome + QStringLiteral("/default.kpj"));
    QCOMPARE(ben->MajorVersion(), 8);
    qint32 count = -1;
    QStringList files;
    ben->ProjectManager().ListProjectFiles(count, files);
    QCOMPARE(count, 0);
    const auto seen = ben->Open(document);
    // The test runs with either kind of store. With PostgreSQL both homes meet in one database and
    // Ben sees Anna's reservation; with SQLite each home has its own file and he sees none.
    QCOMPARE(seen->IsReserved(), fixture.UsesPostgres());
    QCOMPARE(seen->ReservedBy(), fixture.UsesPostgres() ? QStringLiteral("anna") : QString());
    QCOMPARE(MirrowStore::Open(bensHome)->Databases().SharedStoreName(),
             fixture.UsesPostgres() ? fixture.SharedStoreName()
                                    : bensHome + QStringLiteral("/mirrow.db"));

    ben->SetUserName(QStringLiteral("ben"));
    // Asked both of Anna's running server and of a new one on her home, so neither what is in
    // memory nor what is stored may have changed.
    QCOMPARE(anna->UserName(), QStringLiteral("anna"));
    QCOMPARE(fixture.Server()->UserName(), QStringLiteral("anna"));
}

namespace {

// The umask of this process and of the programs it starts, until the end of the scope.
class ScopedUmask {
public:
    // umask sets the new mask and returns the one before it, so a single call both changes and
    // saves it.
    explicit ScopedUmask(mode_t mask) : before_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(before_); }
    // A copy would put the old mask back a second time, possibly after another scope had set its
    // own.
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t before_;
};

// Gives the permission bits with the set-id and sticky bits. If the file cannot be examined the
// result is 07777, which is not 0700 and has the write bits of group and others, so both kinds of
// check in this file fail rather than pass.
mode_t ModeOf(const QString& path) {
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777
                                                                     : 07777;
}

// Every file below `folder` that group or others may write, with its mode.
QStringList WritableByOthers(const QString& folder) {
    QStringList found;
    // Hidden brings in names that begin with a dot, and System those that are not regular files,
    // such as sockets and pipes; without them such files would go unexamined.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        // Either bit is enough: 0644 passes, 0664 and 0646 are reported.
        if (ModeOf(file) & (S_IWGRP | S_IWOTH)) {
            // The mode is written in octal with four digits, such as 0666, so a failing comparison
            // shows it as chmod would take it.
            found << QStringLiteral("%1 %2").arg(file).arg(ModeOf(file), 4, 8, QLatin1Char('0'));
        }
    }
    return found;
}

}  // namespace

// Each row lets another way in be the first to make the home, since whichever comes first has to
// set its mode.
void MirrowServerTest::homeIsPrivateWhateverTheUmask_data() {
    QTest::addColumn<QStringList>("firstCommand");  // mirrow-admin's; empty: the tool's server
    QTest::newRow("the stand-in of the host application") << QStringList{
        QStringLiteral("host-app"), QStringLiteral("--seconds"), QStringLiteral("0")};
    QTest::newRow("init") << QStringList{QStringLiteral("init")};
    QTest::newRow("set-user") << QStringList{QStringLiteral("set-user"), QStringLiteral("anna")};
    QTest::newRow("the tool's server") << QStringList();
}

// Under umask 000, with no runtime folder (so the host application's registration lands in the
// home): the home is 0700 and no file in it can be written by others, also while a session
// has its write-ahead log open.
void MirrowServerTest::homeIsPrivateWhateverTheUmask() {
    QFETCH(QStringList, firstCommand);
    HostFixture fixture;
    const ScopedVariable noRuntimeFolder("XDG_RUNTIME_DIR", QString());
    // With mask 0 nothing is taken from the modes a program asks for, so private files must be
    // asked for as such. The programs started below inherit the mask.
    const ScopedUmask openToAll(0);
    if (firstCommand.isEmpty()) {
        fixture.Server();
    } else {
        const AdminOutcome first = RunAdmin(fixture.Home(), firstCommand);
        QVERIFY2(first.exitCode == 0, qPrintable(first.error));
    }
    // Checked right after the first command, before later ones could correct the mode, and once
    // more at the end.
    QCOMPARE(ModeOf(fixture.Home()), mode_t(0700));
    // Run for every row, so that the host application's registration is among the files examined
    // even where the first command was another.
    const AdminOutcome registered =
        RunAdmin(fixture.Home(),
                 {QStringLiteral("host-app"), QStringLiteral("--seconds"), QStringLiteral("0")});
    QVERIFY2(registered.exitCode == 0, qPrintable(registered.error));
    // Kept in a variable until the end: SQLite removes the write-ahead log when the last
    // connection closes, and the log has to be there when the modes are read.
    const auto session = fixture.SharedServer(QStringLiteral("anna"));
    session->Open(fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear")))
        ->ReserveForWrite(true);
    // Makes sure the log exists; otherwise the next check could pass without having looked at it.
    QVERIFY(QFileInfo::exists(fixture.Home() + QStringLiteral("/mirrow.db-wal")));
    QCOMPARE(WritableByOthers(fixture.Home()), QStringList());
    QCOMPARE(ModeOf(fixture.Home()), mode_t(0700));
}

// Makes a main with a QCoreApplication, so no display is needed. The moc file is included after it
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(MirrowServerTest)
#include "tst_mirrowserver.moc"
