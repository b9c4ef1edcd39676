// mirrow-admin, run as a program: its help, its errors, its commands and the demo data set.

#include <sys/stat.h>

#include "HostFixture.h"
#include "MirrowStore.h"

#include <QRegularExpression>
#include <QSysInfo>
#include <QTest>

namespace {

using Outcome = AdminOutcome;

// Each command runs as a separate program on the fixture's home, so commands with the same fixture
// build on each other: what one leaves in the store is what the next one, or a server made from
// that fixture, finds there.
Outcome Admin(const HostFixture& fixture, const QStringList& arguments) {
    return RunAdmin(fixture.Home(), arguments);
}

}  // namespace

class MirrowAdminTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void helpListsEveryCommandOnALine();
    void errorsAreOneLineWithNonZeroExit_data();
    void errorsAreOneLineWithNonZeroExit();
    void settingsCommandsReachTheServer();
    void aPipeInPlaceOfTheActiveProjectHangsNothing();
    void documentsAndReservations();
    void demoLaysOutTheDataSet();
};

void MirrowAdminTest::initTestCase() {
    // Qt Test runs initTestCase once before the tests; if it fails or skips, none of them is run.
    REQUIRE_TEST_STORE();
}

void MirrowAdminTest::helpListsEveryCommandOnALine() {
    HostFixture fixture;
    const Outcome outcome = Admin(fixture, {QStringLiteral("--help")});
    QCOMPARE(outcome.exitCode, 0);
    // The list is kept by hand: a command dropped from the help fails here, while a new one is
    // checked only after it is added to this list.
    const QStringList commands = {
        "init",     "init-database", "status",   "register-project",  "unregister-project",
        "projects", "activate",      "set-user", "set-major-version", "new-document",
        "show",     "reserve",       "release",  "reservations",      "host-app",
        "demo"};
    for (const QString& command : commands) {
        // The two leading spaces and the blank or line end after the name keep one command from
        // matching another's line: "init" does not match the line of "init-database". Each output
        // line is matched by itself, so the anchors apply per line, and the count of 1 also rules
        // out a command listed twice.
        const QRegularExpression line(QStringLiteral("^  %1( |$)").arg(command));
        QCOMPARE(outcome.lines.filter(line).size(), 1);
    }
    QVERIFY(!QFileInfo::exists(fixture.Home()));  // help touches no store
}

void MirrowAdminTest::errorsAreOneLineWithNonZeroExit_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    QTest::newRow("unknown command") << QStringList{"frobnicate"} << 2
                                     << "mirrow-admin: unknown command \"frobnicate\" (see "
                                        "mirrow-admin --help)";
    QTest::newRow("missing argument") << QStringList{"set-user"} << 2
                                      << "mirrow-admin: wrong number of arguments (see "
                                         "mirrow-admin --help)";
    QTest::newRow("bad number") << QStringList{"set-major-version", "nine"} << 2
                                << "mirrow-admin: The major version must be a whole number, not "
                                   "\"nine\" (see mirrow-admin --help)";
    QTest::newRow("reserve without user") << QStringList{"reserve", "@/A.kpt"} << 2
                                          << "mirrow-admin: reserve needs --user USER (see "
                                             "mirrow-admin --help)";
    QTest::newRow("missing document") << QStringList{"show", "@/Gone.kpt"} << 1
                                      << "mirrow-admin: Cannot open \"@/Gone.kpt\": the file "
                                         "does not exist.";
    QTest::newRow("missing project") << QStringList{"activate", "@/Gone.kpj"} << 1
                                     << "mirrow-admin: The project \"@/Gone.kpj\" cannot be "
                                        "activated: the file does not exist.";
    QTest::newRow("named pipe activated")
        << QStringList{"activate", "@/Pipe.kpj"} << 1
        << "mirrow-admin: The project \"@/Pipe.kpj\" cannot be activated: it is not a regular "
           "file.";
    QTest::newRow("named pipe registered")
        << QStringList{"register-project", "@/Pipe.kpj"} << 1
        << "mirrow-admin: The project \"@/Pipe.kpj\" cannot be registered: it is not a regular "
           "file.";
    QTest::newRow("document exists") << QStringList{"new-document", "@/A.kpt"} << 1
                                     << "mirrow-admin: \"@/A.kpt\" exists already (--force "
                                        "replaces it).";
    QTest::newRow("demo into a used folder") << QStringList{"demo", "@"} << 1
                                             << "mirrow-admin: \"@\" is not empty and holds no "
                                                "earlier demo; choose a new or empty folder.";
}

void MirrowAdminTest::errorsAreOneLineWithNonZeroExit() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    HostFixture fixture;
    fixture.WriteDocument(QStringLiteral("A.kpt"), QStringLiteral("A"));
    QCOMPARE(
        ::mkfifo(QFile::encodeName(fixture.Path(QStringLiteral("Pipe.kpj"))).constData(), 0666), 0);
    arguments.replaceInStrings(QStringLiteral("@"), fixture.dir.path());
    message.replace(QLatin1Char('@'), fixture.dir.path());
    const Outcome outcome = Admin(fixture, arguments);
    QCOMPARE(outcome.exitCode, exitCode);
    QCOMPARE(outcome.error, message + QLatin1Char('\n'));
    QVERIFY(outcome.lines.isEmpty());
}

void MirrowAdminTest::settingsCommandsReachTheServer() {
    HostFixture fixture;
    const QString shared = fixture.WriteProject(QStringLiteral("S.kpj"), QStringLiteral("Shared"));
    const QString single = fixture.WriteProject(QStringLiteral("U.kpj"), QString());
    const QString sharedStore =
        QStringLiteral("shared-store\t%1\t%2")
            .arg(fixture.UsesPostgres() ? "PostgreSQL" : "SQLite", fixture.SharedStoreName());
    const QStringList made = Admin(fixture, {QStringLiteral("init")}).lines;
    QCOMPARE(AdminRecord(made, QStringLiteral("home")), fixture.Home());
    QCOMPARE(AdminRecord(made, QStringLiteral("store")), fixture.Home() + "/mirrow.db");
    QVERIFY(made.contains(sharedStore));
    QCOMPARE(Admin(fixture, {QStringLiteral("set-user"), QStringLiteral("dana")}).exitCode, 0);
    QCOMPARE(Admin(fixture, {QStringLiteral("set-major-version"), QStringLiteral("9")}).exitCode,
             0);
    QCOMPARE(Admin(fixture, {QStringLiteral("register-project"), shared, single}).exitCode, 0);
    QCOMPARE(Admin(fixture, {QStringLiteral("activate"), shared}).exitCode, 0);
    QCOMPARE(Admin(fixture, {QStringLiteral("projects")}).lines, QStringList({shared, single}));

    const auto server = fixture.Server();
    QCOMPARE(server->UserName(), QStringLiteral("dana"));
    QCOMPARE(server->MajorVersion(), 9);
    QCOMPARE(server->ProjectManager().ActiveProjectFile(), shared);

    const QStringList status = Admin(fixture, {QStringLiteral("status")}).lines;
    QVERIFY(status.contains(sharedStore));
    QVERIFY(status.contains(QStringLiteral("user\tdana")));
    QVERIFY(status.contains(QStringLiteral("major-version\t9")));
    QVERIFY(status.contains(QStringLiteral("project-type\t36354\tShared")));
    QVERIFY(status.contains(QStringLiteral("host-application\tnot running")));
    QCOMPARE(Admin(fixture, {QStringLiteral("unregister-project"), shared}).exitCode, 0);
    QCOMPARE(Admin(fixture, {QStringLiteral("projects")}).lines, QStringList({single}));
}

// A named pipe put in place of the active project after it was activated: status does not wait
// for it, and names the project the server falls back to.
void MirrowAdminTest::aPipeInPlaceOfTheActiveProjectHangsNothing() {
    HostFixture fixture;
    const QString project =
        fixture.WriteProject(QStringLiteral("Team.kpj"), QStringLiteral("Shared"));
    QCOMPARE(Admin(fixture, {QStringLiteral("activate"), project}).exitCode, 0);
    QVERIFY(QFile::remove(project));
    QCOMPARE(::mkfifo(QFile::encodeName(project).constData(), 0666), 0);

    const Outcome outcome = Admin(fixture, {QStringLiteral("status")});

    QCOMPARE(outcome.exitCode, 0);
    QVERIFY2(outcome.lines.contains(QStringLiteral("active-project\t") + fixture.Home() +
                                    QStringLiteral("/default.kpj")),
             qPrintable(outcome.lines.join('\n')));
}

void MirrowAdminTest::documentsAndReservations() {
    HostFixture fixture;
    const QString part = fixture.Path(QStringLiteral("d/Plate.kpt"));
    const QString assembly = fixture.Path(QStringLiteral("d/Frame.kam"));
    QCOMPARE(Admin(fixture, {QStringLiteral("new-document"), part, QStringLiteral("--name"),
                             QStringLiteral("Base Plate")})
                 .lines,
             QStringList(part));
    QCOMPARE(Admin(fixture, {QStringLiteral("new-document"), assembly, QStringLiteral("--ref"),
                             QStringLiteral("Plate.kpt"), QStringLiteral("--ref"),
                             QStringLiteral("Gone.kpt")})
                 .exitCode,
             0);
    const QStringList shown = Admin(fixture, {QStringLiteral("show"), assembly}).lines;
    QCOMPARE(AdminRecord(shown, QStringLiteral("document")), assembly);
    QCOMPARE(AdminRecord(shown, QStringLiteral("name")), QStringLiteral("Frame"));
    const QStringList references = AdminRecords(shown, QStringLiteral("reference"));
    QCOMPARE(references.size(), 2);
    QCOMPARE(references.at(0), part + "\t");
    QVERIFY2(
        references.at(1).startsWith(fixture.Path(QStringLiteral("d/Gone.kpt")) + "\tCannot open"),
        qPrintable(references.at(1)));

    // The administrator reserves in any project mode; another holder is still refused.
    QCOMPARE(Admin(fixture, {QStringLiteral("reserve"), part, QStringLiteral("--user"),
                             QStringLiteral("erik")})
                 .exitCode,
             0);
    const Outcome refused = Admin(fixture, {QStringLiteral("reserve"), part,
                                            QStringLiteral("--user"), QStringLiteral("fay")});
    QCOMPARE(refused.exitCode, 1);
    QVERIFY(refused.error.contains(QStringLiteral("is reserved by erik")));
    const QStringList reservations = Admin(fixture, {QStringLiteral("reservations")}).lines;
    QCOMPARE(reservations.size(), 1);
    const QStringList fields = reservations.first().split(QLatin1Char('\t'));
    QCOMPARE(fields.size(), 5);
    QCOMPARE(fields.at(0), part);
    QCOMPARE(fields.at(1), QStringLiteral("erik"));
    QVERIFY(QDateTime::fromString(fields.at(2), Qt::ISODate).isValid());
    QCOMPARE(fields.at(3), QStringLiteral("1"));
    QCOMPARE(fields.at(4), QSysInfo::machineHostName());
    QCOMPARE(fixture.Server()->Open(part)->ReservedBy(), QStringLiteral("erik"));

    QCOMPARE(Admin(fixture, {QStringLiteral("release"), part, QStringLiteral("--user"),
                             QStringLiteral("fay")})
                 .exitCode,
             1);
    // Each document with what became of it: released once, and then not reserved.
    QCOMPARE(Admin(fixture, {QStringLiteral("release"), part, QStringLiteral("--any")}).lines,
             QStringList({part + QStringLiteral("\treleased")}));
    QVERIFY(Admin(fixture, {QStringLiteral("reservations")}).lines.isEmpty());
    QCOMPARE(fixture.Server()->Open(part)->ReservedVersion(), 2);
    QCOMPARE(
        Admin(fixture, {QStringLiteral("release"), part, assembly, QStringLiteral("--any")}).lines,
        QStringList({part + QStringLiteral("\tnot reserved"),
                     assembly + QStringLiteral("\tnot reserved")}));
    QCOMPARE(fixture.Server()->Open(part)->ReservedVersion(), 2);
}

void MirrowAdminTest::demoLaysOutTheDataSet() {
    HostFixture fixture;
    const QString demo = fixture.Path(QStringLiteral("demo"));
    const Outcome outcome = Admin(fixture, {QStringLiteral("demo"), demo});
    QCOMPARE(outcome.exitCode, 0);
    // The anchor and the tab keep the "unreadable-document" lines out of this count. Ten is a
    // lower limit, so the data set may grow.
    QVERIFY(outcome.lines.filter(QRegularExpression(QStringLiteral("^document\t"))).size() >= 10);

    const auto server = fixture.Server();
    qint32 count = 0;
    QStringList projects;
    server->ProjectManager().ListProjectFiles(count, projects);
    QCOMPARE(count, 5);
    QList<qint32> types;
    // ProjectType answers for the active project only, so each one is activated in turn. The
    // comparison below therefore also fixes the order of the list, on which the indexes 0 and 2
    // further down rely.
    for (const QString& project : projects) {
        server->ProjectManager().SetActiveProjectFile(project);
        types.append(server->ProjectType());
    }
    QCOMPARE(types, QList<qint32>({kProjectSingleUser, kProjectShared, kProjectSemiIsolated,
                                   kProjectSemiIsolatedNoCheckout, kProjectCendra}));
    // The loop left the last project active; the first, of the single-user type, is the one whose
    // workspace folder must exist on disk.
    server->ProjectManager().SetActiveProjectFile(projects.at(0));
    QVERIFY(QFileInfo(server->ProjectManager().WorkspacePath()).isDir());

    // The semi-isolated project includes a shared project file in another folder.
    const QString included = fixture.Path(QStringLiteral("demo/Library/Library.kpj"));
    QFile semi(projects.at(2));
    QVERIFY(semi.open(QIODevice::ReadOnly));
    // The raw text is searched, so the entry must directly follow its section line, with no blanks
    // around the equals sign.
    QVERIFY(semi.readAll().contains("[Included Path File]\nIncluded Pathfile=" + included.toUtf8() +
                                    "\n"));
    server->ProjectManager().SetActiveProjectFile(included);
    QCOMPARE(server->ProjectType(), kProjectShared);

    const auto gearbox = server->Open(demo + QStringLiteral("/Designs/Gearbox/Gearbox.kam"));
    const auto parts = gearbox->ReferencedDocuments();
    // Exactly one of the references is expected to be null, hence the test of the pointer in the
    // loop below.
    QVERIFY(std::count(parts.begin(), parts.end(), nullptr) == 1);
    QStringList holders;
    for (const auto& part : parts) {
        if (part && part->IsReserved()) {
            holders.append(part->ReservedBy());
        }
    }
    QVERIFY(holders.contains(QStringLiteral("anna")));
    // The demo's reservations belong to others, so the person who tries it out finds parts held by
    // someone else.
    QVERIFY(!holders.contains(server->UserName()));
    QVERIFY(gearbox->ReservedVersion() > 1);
    const QStringList unreadable =
        outcome.lines.filter(QRegularExpression(QStringLiteral("^unreadable-document\t")));
    QCOMPARE(unreadable.size(), 1);
    // Takes everything after the first tab: "unreadable-document\t/x/B.kpt" gives "/x/B.kpt".
    // Opening that path must then really fail.
    const QString damaged = unreadable.first().section(QLatin1Char('\t'), 1);
    QVERIFY(ErrorOf([&] { server->Open(damaged); }).startsWith("Cannot open \"" + damaged));

    // Counted before the second run, as the figure to compare with afterwards.
    const int reserved = Admin(fixture, {QStringLiteral("reservations")}).lines.size();
    QVERIFY(reserved >= 3);
    // Laying the demo out again over itself changes nothing the team did.
    QCOMPARE(Admin(fixture, {QStringLiteral("demo"), demo}).exitCode, 0);
    QCOMPARE(Admin(fixture, {QStringLiteral("reservations")}).lines.size(), reserved);
    QCOMPARE(server->Open(gearbox->FullFileName())->ReservedVersion(), gearbox->ReservedVersion());
}

// Builds a main with a QCoreApplication, so no display is needed. The moc file has to be included
// after it because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(MirrowAdminTest)
#include "tst_mirrowadmin.moc"
