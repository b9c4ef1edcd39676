// The rules a store holds whoever tries to bend them: on PostgreSQL a member's role, with its own
// connection, can change no table by hand and only what the store's functions allow, each such
// change recorded; on both stores the server holds the same rules for holder names and
// versions, and mirrow-admin's records stay one a line whatever a name holds.

#include "HostFixture.h"
#include "MirrowChanges.h"
#include "StoreConnection.h"
#include "StoreDatabases.h"
#include "StoreDocuments.h"

#include <pwd.h>
#include <QElapsedTimer>
#include <QSqlQuery>
#include <QSysInfo>
#include <QTest>

namespace {

QString SystemAccount() {
    return QString::fromLocal8Bit(::getpwuid(::getuid())->pw_name);
}

QString MemberRole() {
    return ParseDatabaseSetting(qEnvironmentVariable("KORVANE_TEST_PG_MEMBER")).user;
}

// The last record of the history, its fields joined by "|": key, change, holders and versions
// before and after, account, role, reason.
const QString kLastHistory = QStringLiteral(
    "SELECT concat_ws('|', path, change, coalesce(holder_before, ''), coalesce(holder_after, ''), "
    "coalesce(version_before::text, ''), coalesce(version_after::text, ''), "
    "coalesce(account, ''), coalesce(role, ''), coalesce(reason, '')) FROM mirrow_history "
    "ORDER BY id DESC LIMIT 1");

// Every document's row, to tell that a refused statement changed nothing.
const QString kAllDocuments = QStringLiteral(
    "SELECT string_agg(concat_ws(' ', path, version, coalesce(reserved_by, '-'), "
    "coalesce(reserved_at::text, '-')), ', ' ORDER BY path) FROM mirrow_documents");

// A store of the second version, made before the store's functions, in `schema`: Gear.kpt
// reserved by anna at version 4, and the tests' member role writing the documents' table by hand.
// The first error of its statements, else "".
QString MakeSecondVersionStore(const TestDatabase& owner, const QString& schema) {
    const QString member = MemberRole();
    const QStringList secondVersion = {
        "CREATE TABLE mirrow_schema (product VARCHAR(64) PRIMARY KEY, version INTEGER NOT NULL)",
        "CREATE TABLE mirrow_documents (path TEXT PRIMARY KEY, version INTEGER NOT NULL, "
        "reserved_by TEXT, reserved_at BIGINT)",
        "CREATE TABLE mirrow_history (id BIGSERIAL PRIMARY KEY, at BIGINT NOT NULL, path TEXT NOT "
        "NULL, previous_path TEXT, change TEXT NOT NULL, holder_before TEXT, holder_after TEXT, "
        "version_before INTEGER, version_after INTEGER, account TEXT, role TEXT)",
        "INSERT INTO mirrow_schema VALUES ('Korvane Mirrow Server', 2)",
        "INSERT INTO mirrow_documents VALUES ('/srv/Gear.kpt', 4, 'anna', 1700000000000)",
        QStringLiteral("INSERT INTO mirrow_history (at, path, change, holder_after, "
                       "version_before, version_after, account, role) VALUES (1700000000000, "
                       "'/srv/Gear.kpt', 'reserved', 'anna', 4, 4, 'anna', '%1')")
            .arg(member),
        QStringLiteral("GRANT USAGE ON SCHEMA %1 TO %2").arg(schema, member),
        QStringLiteral("GRANT SELECT ON mirrow_schema, mirrow_history TO %1").arg(member),
        QStringLiteral("GRANT SELECT, INSERT, UPDATE ON mirrow_documents TO %1").arg(member),
    };
    for (const QString& statement : secondVersion) {
        if (const QString error = owner.Exec(statement); !error.isEmpty()) {
            return error;
        }
    }
    return {};
}

// A store on PostgreSQL whose member is the tests' member role: Gear.kpt reserved by anna
// through the owner's server, Bolt.kpt released once (version 2), and rows that members without
// and with the share root "designs" made: /srv/designs/Orig.kpt at version 1 and
// designs:Orig.kpt at version 6.
struct MemberStore {
    HostFixture fixture;
    QString gear;
    QString bolt;
    QString memberSetting;

    QString Problem() {
        memberSetting =
            WithSearchPath(qEnvironmentVariable("KORVANE_TEST_PG_MEMBER"), fixture.schema->Name());
        const AdminOutcome granted =
            RunAdmin(fixture.Home(), {"init-database", "--member", MemberRole()});
        if (granted.exitCode != 0) {
            return granted.error;
        }
        const QString gearFile = fixture.WriteDocument("Gear.kpt", "Gear");
        const QString boltFile = fixture.WriteDocument("Bolt.kpt", "Bolt");
        const auto anna = fixture.SharedServer(QStringLiteral("anna"));
        anna->Open(boltFile)->ReserveForWrite(true);
        anna->Open(boltFile)->ReleaseReservation();
        anna->Open(gearFile)->ReserveForWrite(true);
        gear = CanonicalPath(gearFile);
        bolt = CanonicalPath(boltFile);
        return Owner().Exec(
            "INSERT INTO mirrow_documents (path, version) VALUES ('/srv/designs/Orig.kpt', 1), "
            "('designs:Orig.kpt', 6)");
    }

    TestDatabase Owner() const { return TestDatabase(fixture.schema->Setting()); }

    // Runs the statements apart by "; " in one session of the member's role, up to the first
    // that fails; its error, else "".
    QString AsMember(const QString& statements) const {
        const TestDatabase member(memberSetting);
        for (const QString& statement : WithKeys(statements).split(QStringLiteral("; "))) {
            if (const QString error = member.Exec(statement); !error.isEmpty()) {
                return error;
            }
        }
        return {};
    }

    QString WithKeys(QString sql) const {
        return sql.replace(QStringLiteral("%gear%"), gear).replace(QStringLiteral("%bolt%"), bolt);
    }
};

}  // namespace

class StoreRulesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { REQUIRE_TEST_STORE(); }
    void aMemberChangesNothingByHandAndOnlyWhatTheFunctionsAllow_data();
    void aMemberChangesNothingByHandAndOnlyWhatTheFunctionsAllow();
    void holderNamesAreCleanOnEveryWayIn_data();
    void holderNamesAreCleanOnEveryWayIn();
    void aVersionPastThirtyTwoBitsIsReleasedAndShown();
    void adminRecordsStayOneALineWhateverANameHolds();
    void anotherMembersReservationCanBeKeptToLockManagers();
    void anUpgradeTakesAwayWhatMembersCouldWriteAndSaysSo();
    void aSessionOpenedBeforeAnUpgradeGoesOnThroughTheFunctions();
    void anUpgradeToHostsLetsMembersRunTheNewFunctions();
    void aStoreOfTheVersionBeforeHostsWorksOnWithoutThem();
    void aMemberFollowsTheLogOnceInitDatabaseGrantsIt();
    void aReleasePolicyIsATeamsSetting_data();
    void aReleasePolicyIsATeamsSetting();
};

void StoreRulesTest::aMemberChangesNothingByHandAndOnlyWhatTheFunctionsAllow_data() {
    QTest::addColumn<QString>("prepare");      // by the owner first
    QTest::addColumn<QString>("byHand");       // what the member tries; refused
    QTest::addColumn<QString>("handRefusal");  // a part of the database's error
    QTest::addColumn<QString>("call");         // the member's call of a function
    QTest::addColumn<QString>("callRefusal");  // a part of its error; "" when it is accepted
    QTest::addColumn<QString>("check");        // by the owner afterwards: the one value it gives
    QTest::addColumn<QString>("expected");
    const QString denied = QStringLiteral("permission denied");
    const QString member = MemberRole();
    const QString moveKeys =
        QStringLiteral("SELECT count(*) FROM mirrow_move_keys('/srv/designs', 'designs', 'eve')");
    const QString origVersion =
        QStringLiteral("SELECT version FROM mirrow_documents WHERE path = 'designs:Orig.kpt'");
    const QString boltHolder =
        QStringLiteral("SELECT reserved_by FROM mirrow_documents WHERE path = '%bolt%'");
    const QString reserveBolt =
        QStringLiteral("SELECT outcome FROM mirrow_reserve(ARRAY['%bolt%'], %1, 'eve', 'eves-pc')");

    // A version goes down by moving keys; a move through the function keeps the higher.
    QTest::newRow("move a key away")
        << ""
        << "UPDATE mirrow_documents SET path = 'designs:Orig-x.kpt' WHERE path = "
           "'designs:Orig.kpt'"
        << denied << moveKeys << "" << origVersion << "6";
    QTest::newRow("move a row onto a key whose history went further")
        << "UPDATE mirrow_documents SET path = 'designs:Orig-x.kpt' WHERE path = "
           "'designs:Orig.kpt'"
        << "UPDATE mirrow_documents SET path = 'designs:Orig.kpt' WHERE path = "
           "'/srv/designs/Orig.kpt'"
        << denied << moveKeys << "" << kLastHistory
        << "designs:Orig.kpt|renamed|||1|6|eve|" + member + "|";
    QTest::newRow("lower a version") << ""
                                     << "UPDATE mirrow_documents SET version = 0" << denied << ""
                                     << "" << origVersion << "6";
    // Reservations taken, cleared or made up, with a time of one's own; through the functions
    // the time is the database's.
    QTest::newRow("take a reservation with a fake time")
        << ""
        << "UPDATE mirrow_documents SET reserved_by = 'x', reserved_at = 0 WHERE path = "
           "'%bolt%'"
        << denied << reserveBolt.arg("'x'") << ""
        << "SELECT reserved_by || ' ' || (abs(reserved_at - extract(epoch FROM now()) * 1000) < "
           "60000)::text FROM mirrow_documents WHERE path = '%bolt%'"
        << "x true";
    QTest::newRow("clear another's reservation")
        << ""
        << "UPDATE mirrow_documents SET reserved_by = NULL WHERE path = '%gear%'" << denied
        << "SELECT outcome FROM mirrow_release(ARRAY['%gear%'], 'anna', 'eve', NULL)"
        << "" << kLastHistory << "%gear%|released|anna||1|2|eve|" + member + "|";
    QTest::newRow("make up a row")
        << ""
        << "INSERT INTO mirrow_documents VALUES ('/made/up.kpt', 1, 'x', 0)" << denied
        << "SELECT outcome FROM mirrow_reserve(ARRAY['/made/up.kpt'], 'x', 'eve', 'eves-pc')"
        << "" << kLastHistory << "/made/up.kpt|reserved||x||1|eve|" + member + "|";
    QTest::newRow("forge the account of the history")
        << ""
        << "SET mirrow.account = 'root'; UPDATE mirrow_documents SET reserved_by = NULL" << denied
        << "SET mirrow.account = 'root'; SELECT outcome FROM mirrow_release(ARRAY['%gear%'], "
           "'anna', NULL, NULL)"
        << "" << kLastHistory << "%gear%|released|anna||1|2||" + member + "|";
    QTest::newRow("delete a document") << ""
                                       << "DELETE FROM mirrow_documents" << denied << ""
                                       << "" << origVersion << "6";
    QTest::newRow("empty the documents") << ""
                                         << "TRUNCATE mirrow_documents" << denied << ""
                                         << "" << origVersion << "6";
    // A version or a time at the end of its type.
    QTest::newRow("wedge a version")
        << "UPDATE mirrow_documents SET version = 2147483647 WHERE path = '%gear%'"
        << "UPDATE mirrow_documents SET version = 9223372036854775807 WHERE path = '%gear%'"
        << denied << "SELECT outcome FROM mirrow_release(ARRAY['%gear%'], 'anna', 'eve', NULL)"
        << ""
        << "SELECT version FROM mirrow_documents WHERE path = '%gear%'"
        << "2147483648";
    QTest::newRow("a time at the end of its type")
        << ""
        << "UPDATE mirrow_documents SET reserved_at = 9223372036854775807" << denied << ""
        << ""
        << "SELECT count(*) FROM mirrow_documents WHERE reserved_at > extract(epoch FROM now()) "
           "* 1000"
        << "0";
    // Names that would break the lines of a list or a report.
    const auto badName = [&](const char* row, const QString& name, const QString& refusal) {
        QTest::newRow(row) << ""
                           << QStringLiteral(
                                  "UPDATE mirrow_documents SET reserved_by = %1 WHERE "
                                  "path = '%bolt%'")
                                  .arg(name)
                           << denied << reserveBolt.arg(name) << refusal << boltHolder << "";
    };
    const QString control = QStringLiteral("cannot hold control characters");
    badName("a line break in a holder", "E'anna\\nforged'", control);
    badName("a carriage return in a holder", "E'anna\\rforged'", control);
    badName("a tab in a holder", "E'anna\\tben'", control);
    badName("the report's separator in a holder", "'anna|2'", QStringLiteral("or \"|\""));
    badName("a holder of blanks", "'   '", QStringLiteral("a holder needs a name"));
    badName("the free mark as a holder", "'Available'", QStringLiteral("marks a free document"));
    QTest::newRow("blanks around a holder")
        << ""
        << "UPDATE mirrow_documents SET reserved_by = ' anna ' WHERE path = '%bolt%'" << denied
        << reserveBolt.arg("' anna '") << "" << boltHolder << "anna";
    // Arguments and ways in that are not a member's.
    QTest::newRow("a key that is no document's")
        << ""
        << ""
        << ""
        << "SELECT * FROM mirrow_reserve(ARRAY['/a/../b.kpt'], 'ben', 'eve', 'eves-pc')"
        << "a document's key is a clean absolute path" << origVersion << "6";
    QTest::newRow("a host of two lines")
        << ""
        << ""
        << ""
        << "SELECT * FROM mirrow_reserve(ARRAY['%bolt%'], 'ben', 'eve', E'eves-pc\\nrm -rf')"
        << "a host's name is one line" << origVersion << "6";
    QTest::newRow("a function only the functions call")
        << ""
        << ""
        << ""
        << "SELECT mirrow_stated_for_history('root', 'forged')"
        << "permission denied for function" << origVersion << "6";
    QTest::newRow("a table of one's own before the store's")
        << ""
        << ""
        << ""
        << "CREATE TEMP TABLE mirrow_documents (path text PRIMARY KEY, version bigint, "
           "reserved_by text, reserved_at bigint, reserved_role text); "
           "SELECT outcome FROM mirrow_reserve(ARRAY['%bolt%'], 'ben', 'eve', 'eves-pc')"
        << "" << boltHolder << "ben";
    QTest::newRow("turn the triggers off") << ""
                                           << "ALTER TABLE mirrow_documents DISABLE TRIGGER USER"
                                           << "must be owner"
                                           << ""
                                           << "" << origVersion << "6";
    QTest::newRow("replace a function")
        << ""
        << "CREATE OR REPLACE FUNCTION mirrow_now() RETURNS bigint LANGUAGE sql AS "
           "'SELECT 0::bigint'"
        << denied << ""
        << "" << origVersion << "6";
    QTest::newRow("a table in the store's schema")
        << ""
        << "CREATE TABLE mirrow_shadow (x int)" << denied << ""
        << "" << origVersion << "6";
    QTest::newRow("let everyone release")
        << ""
        << "UPDATE mirrow_policy SET value = 'everyone'" << denied << ""
        << "" << origVersion << "6";
    // The log of changes is read through its function only, and written by the store alone.
    QTest::newRow("read the log of changes")
        << ""
        << "SELECT count(*) FROM mirrow_changes" << denied
        << "SELECT count(*) FROM mirrow_changes_since(NULL, 'eve')"
        << "" << origVersion << "6";
    QTest::newRow("forge a change in the log")
        << ""
        << "INSERT INTO mirrow_changes (session, path) VALUES ('forged', '%bolt%')" << denied << ""
        << ""
        << "SELECT count(*) FROM mirrow_changes WHERE session = 'forged'"
        << "0";
    QTest::newRow("prune the log")
        << ""
        << "DELETE FROM mirrow_changes" << denied << "SELECT mirrow_prune_changes('0', '0')"
        << "permission denied for function"
        << "SELECT count(*) > 0 FROM mirrow_changes WHERE path = '%gear%'"
        << "t";
    QTest::newRow("a position that is no snapshot")
        << ""
        << "UPDATE mirrow_changes_pruned SET below = '0'" << denied
        << "SELECT count(*) FROM mirrow_changes_since('1:1:0 OR true', 'eve')"
        << "invalid input syntax for type pg_snapshot" << origVersion << "6";
    QTest::newRow("become a lock manager")
        << "" << QStringLiteral("INSERT INTO mirrow_managers VALUES ('%1')").arg(member) << denied
        << ""
        << ""
        << "SELECT count(*) FROM mirrow_managers"
        << "0";
}

// Each statement by hand is refused and changes no document; the same change through the
// store's function is accepted with its history, or refused for its argument.
void StoreRulesTest::aMemberChangesNothingByHandAndOnlyWhatTheFunctionsAllow() {
    QFETCH(QString, prepare);
    QFETCH(QString, byHand);
    QFETCH(QString, handRefusal);
    QFETCH(QString, call);
    QFETCH(QString, callRefusal);
    QFETCH(QString, check);
    QFETCH(QString, expected);
    MemberStore store;
    if (!store.fixture.UsesPostgres()) {
        QSKIP("a member's role exists on PostgreSQL only");
    }
    const QString problem = store.Problem();
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    if (!prepare.isEmpty()) {
        QCOMPARE(store.Owner().Exec(store.WithKeys(prepare)), QString());
    }
    const QString before = store.Owner().Value(kAllDocuments);
    const QString historyBefore = store.Owner().Value(kLastHistory);
    if (!byHand.isEmpty()) {
        const QString error = store.AsMember(byHand);
        QVERIFY2(error.contains(handRefusal), qPrintable(error));
        QCOMPARE(store.Owner().Value(kAllDocuments), before);
        QCOMPARE(store.Owner().Value(kLastHistory), historyBefore);
    }
    if (!call.isEmpty()) {
        const QString error = store.AsMember(call);
        if (callRefusal.isEmpty()) {
            QCOMPARE(error, QString());
        } else {
            QVERIFY2(error.contains(callRefusal), qPrintable(error));
            QCOMPARE(store.Owner().Value(kAllDocuments), before);
        }
    }
    QCOMPARE(store.Owner().Value(store.WithKeys(check)), store.WithKeys(expected));
}

void StoreRulesTest::holderNamesAreCleanOnEveryWayIn_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("holder");   // the name a reservation is held under
    QTest::addColumn<QString>("problem");  // why the name is refused; "" when it is not
    const QString control = QStringLiteral(
        "a holder's name cannot hold control characters (such as a tab or a line break) or "
        "\"|\"");
    QTest::newRow("a plain name") << "anna"
                                  << "anna"
                                  << "";
    QTest::newRow("blanks around it") << " anna\t"
                                      << "anna"
                                      << "";
    QTest::newRow("a line break") << "anna\nben"
                                  << "" << control;
    QTest::newRow("a carriage return") << "anna\rben"
                                       << "" << control;
    QTest::newRow("a tab") << "anna\tben"
                           << "" << control;
    QTest::newRow("the report's separator") << "anna|ben"
                                            << "" << control;
    QTest::newRow("another control character") << "anna\x1b[2J"
                                               << "" << control;
    QTest::newRow("blanks only") << "  \t "
                                 << ""
                                 << "a holder needs a name";
    QTest::newRow("the free mark") << "AVAILABLE"
                                   << ""
                                   << "\"AVAILABLE\" marks a free document and is no user name";
}

// The server's own check-out, mirrow-admin reserve and set-user take the same names, on SQLite
// as on PostgreSQL: a name is held without its blanks, a name that is no name is refused.
void StoreRulesTest::holderNamesAreCleanOnEveryWayIn() {
    QFETCH(QString, name);
    QFETCH(QString, holder);
    QFETCH(QString, problem);
    HostFixture fixture;
    const QString gear = fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    const QString bolt = fixture.WriteDocument(QStringLiteral("Bolt.kpt"), QStringLiteral("Bolt"));
    const auto server = fixture.SharedServer(QStringLiteral("carla"));
    server->SetSessionUserName(name);
    const auto document = server->Open(gear);
    const QString refusal = ErrorOf([&] { document->ReserveForWrite(true); });
    const AdminOutcome reserved = RunAdmin(fixture.Home(), {"reserve", bolt, "--user", name});
    const AdminOutcome named = RunAdmin(fixture.Home(), {"set-user", name});
    if (problem.isEmpty()) {
        QCOMPARE(refusal, QStringLiteral("<no error raised>"));
        QCOMPARE(document->ReservedBy(), holder);
        QCOMPARE(reserved.lines, QStringList({bolt + QLatin1Char('\t') + holder}));
        QCOMPARE(server->Open(bolt)->ReservedBy(), holder);
        QCOMPARE(named.exitCode, 0);
        QCOMPARE(fixture.Server()->UserName(), holder);
        // Held without its blanks, the name releases it.
        server->SetSessionUserName(holder);
        server->Open(gear)->ReleaseReservation();
        QVERIFY(!server->Open(gear)->IsReserved());
        return;
    }
    QCOMPARE(refusal, QStringLiteral("\"%1\" cannot be reserved: %2.").arg(gear, problem));
    QVERIFY(!document->IsReserved());
    QCOMPARE(reserved.exitCode, 1);
    QCOMPARE(reserved.error,
             QStringLiteral("mirrow-admin: \"%1\" cannot be reserved: %2.\n").arg(bolt, problem));
    QCOMPARE(named.exitCode, 1);
    QCOMPARE(named.error,
             QStringLiteral("mirrow-admin: The user name cannot be set: %1.\n").arg(problem));
    QCOMPARE(fixture.Server()->UserName(), QStringLiteral("carla"));
    QVERIFY(MirrowStore::Open(fixture.Home())->Documents().Reservations().isEmpty());
}

// A version at the end of 32 bits is released to the next, and shown as it is.
void StoreRulesTest::aVersionPastThirtyTwoBitsIsReleasedAndShown() {
    HostFixture fixture;
    const QString gear = fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    const auto anna = fixture.SharedServer(QStringLiteral("anna"));
    anna->Open(gear)->ReserveForWrite(true);
    const QString wedge =
        QStringLiteral("UPDATE mirrow_documents SET version = 2147483647 WHERE path = '%1'")
            .arg(CanonicalPath(gear));
    if (fixture.UsesPostgres()) {
        QCOMPARE(TestDatabase(fixture.schema->Setting()).Exec(wedge), QString());
    } else {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "by-hand");
        db.setDatabaseName(fixture.Home() + QStringLiteral("/mirrow.db"));
        QVERIFY(db.open());
        QVERIFY(QSqlQuery(db).exec(wedge));
        db.close();
    }
    QSqlDatabase::removeDatabase("by-hand");
    const auto document = anna->Open(gear);
    QCOMPARE(document->ReservedVersion(), qint64(2147483647));
    document->ReleaseReservation();
    QCOMPARE(document->ReservedVersion(), qint64(2147483648));
    document->ReserveForWrite(true);
    QCOMPARE(RunAdmin(fixture.Home(), {"reservations"}).lines.value(0).section('\t', 3, 3),
             QStringLiteral("2147483648"));
}

namespace {

// A field as mirrow-admin writes it: backslash, tab and line break escaped.
QString Escaped(QString field) {
    return field.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n");
}

}  // namespace

// A file name and a display name with a tab and a line break: every record of reservations,
// show and history is one line, the fields escaped.
void StoreRulesTest::adminRecordsStayOneALineWhateverANameHolds() {
    HostFixture fixture;
    const QString odd = fixture.WriteDocument(QStringLiteral("Odd\tname\nPart\\x.kpt"),
                                              QStringLiteral("Tab\tshown"));
    QCOMPARE(RunAdmin(fixture.Home(), {"reserve", odd, "--user", "anna"}).exitCode, 0);
    const QStringList reservations = RunAdmin(fixture.Home(), {"reservations"}).lines;
    QCOMPARE(reservations.size(), 1);
    QCOMPARE(reservations.first().split('\t').mid(0, 2),
             QStringList({Escaped(CanonicalPath(odd)), "anna"}));
    const QStringList shown = RunAdmin(fixture.Home(), {"show", odd}).lines;
    QCOMPARE(AdminRecord(shown, "document"), Escaped(odd));
    QCOMPARE(AdminRecord(shown, "name"), QStringLiteral("Tab\\tshown"));
    QCOMPARE(AdminRecord(shown, "reserved-by"), QStringLiteral("anna"));
    const QStringList history = RunAdmin(fixture.Home(), {"history"}).lines;
    QCOMPARE(history.size(), 1);
    QCOMPARE(history.first().split('\t').mid(1, 2),
             QStringList({Escaped(CanonicalPath(odd)), "reserved"}));
    QCOMPARE(history.first().split('\t').last(), QSysInfo::machineHostName());
    QCOMPARE(AdminRecord(shown, "reserved-from"), QSysInfo::machineHostName());

    // A host that someone who can write the store made up breaks no line either.
    const QString plant = QStringLiteral(
        "UPDATE mirrow_documents SET reserved_from = 'pc' || chr(9) || 'x' || chr(10) || 'rm -rf'");
    if (fixture.UsesPostgres()) {
        QCOMPARE(TestDatabase(fixture.schema->Setting()).Exec(plant), QString());
    } else {
        QSqlDatabase home = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "plant");
        home.setDatabaseName(fixture.Home() + QStringLiteral("/mirrow.db"));
        QVERIFY(home.open());
        QVERIFY(QSqlQuery(home).exec(QString(plant).replace("chr(", "char(")));
        home.close();
        home = QSqlDatabase();
        QSqlDatabase::removeDatabase("plant");
    }
    const QStringList planted = RunAdmin(fixture.Home(), {"reservations"}).lines;
    QCOMPARE(planted.size(), 1);
    QCOMPARE(planted.first().split('\t').value(4), QStringLiteral("pc\\tx\\nrm -rf"));
    QCOMPARE(AdminRecord(RunAdmin(fixture.Home(), {"show", odd}).lines, "reserved-from"),
             QStringLiteral("pc\\tx\\nrm -rf"));
}

// With the policy "managers", a member's release of a reservation another role made is refused,
// also with --any; the member's own reservations, a lock manager and the owner release as before,
// and a release with --any keeps its reason in the history.
void StoreRulesTest::anotherMembersReservationCanBeKeptToLockManagers() {
    MemberStore store;
    if (!store.fixture.UsesPostgres()) {
        QSKIP("a member's role exists on PostgreSQL only");
    }
    QVERIFY2(store.Problem().isEmpty(), "the store of the test could not be made");
    const HostFixture& fixture = store.fixture;
    const QString gear = fixture.Path(QStringLiteral("Gear.kpt"));
    const QString bolt = fixture.Path(QStringLiteral("Bolt.kpt"));
    const ScopedVariable asMember(kDatabaseVariable, store.memberSetting);
    const QString bensHome = fixture.Path(QStringLiteral("ben-home"));
    const auto ben = MirrowServer::Create(bensHome);
    ben->ProjectManager().SetActiveProjectFile(
        fixture.WriteProject(QStringLiteral("Shared.kpj"), QStringLiteral("Shared")));
    ben->SetSessionUserName(QStringLiteral("ben"));
    ben->Open(bolt)->ReserveForWrite(true);
    {
        const ScopedVariable asOwner(kDatabaseVariable, fixture.schema->Setting());
        QCOMPARE(RunAdmin(fixture.Home(), {"set-policy", "release-others", "managers"}).lines,
                 QStringList({"release-others\tmanagers"}));
    }
    // A check-in names the row's holder as the session's user name.
    ben->SetSessionUserName(QStringLiteral("anna"));
    const QString refusal =
        QStringLiteral("\"%1\" is reserved by anna; only a lock manager can check it in.")
            .arg(gear);
    QCOMPARE(ErrorOf([&] { ben->Open(gear)->ReleaseReservation(); }), refusal);
    const AdminOutcome any =
        RunAdmin(bensHome, {"release", gear, "--any", "--reason", "anna is away"});
    QCOMPARE(any.exitCode, 1);
    QCOMPARE(any.error, QStringLiteral("mirrow-admin: ") + refusal + QLatin1Char('\n'));
    QCOMPARE(ben->Open(gear)->ReservedBy(), QStringLiteral("anna"));
    ben->SetSessionUserName(QStringLiteral("ben"));
    ben->Open(bolt)->ReleaseReservation();
    QVERIFY(!ben->Open(bolt)->IsReserved());

    {
        const ScopedVariable asOwner(kDatabaseVariable, fixture.schema->Setting());
        QCOMPARE(AdminRecord(
                     RunAdmin(fixture.Home(), {"init-database", "--manager", MemberRole()}).lines,
                     "manager"),
                 MemberRole());
    }
    QCOMPARE(RunAdmin(bensHome, {"release", gear, "--any", "--reason", "anna is away"}).lines,
             QStringList({gear + "\treleased"}));
    QCOMPARE(store.Owner().Value(kLastHistory),
             QStringLiteral("%1|released|anna||1|2|%2|%3|anna is away")
                 .arg(CanonicalPath(gear), SystemAccount(), MemberRole()));
    QCOMPARE(RunAdmin(bensHome, {"release", gear, "--any"}).lines,
             QStringList({gear + "\tnot reserved"}));
}

// A store of the version before the functions, as init-database made it, whose member could
// write the documents' table: the upgrade says what it changed, the member writes no table any
// more, and the member's reservation, which the history says it made, stays the member's own.
void StoreRulesTest::anUpgradeTakesAwayWhatMembersCouldWriteAndSaysSo() {
    HostFixture fixture;
    if (!fixture.UsesPostgres()) {
        QSKIP("a member's role exists on PostgreSQL only");
    }
    const TestSchema old(true);
    const QString member = MemberRole();
    const TestDatabase owner(old.Setting());
    QCOMPARE(MakeSecondVersionStore(owner, old.Name()), QString());
    const ScopedVariable asOwner(kDatabaseVariable, old.Setting());
    const QStringList upgrade = RunAdmin(fixture.Home(), {"init-database"}).lines;
    QCOMPARE(AdminRecord(upgrade, "schema"), QStringLiteral("upgraded"));
    QCOMPARE(AdminRecords(upgrade, "change"),
             QStringList({"version 3: members change documents only through the store's "
                          "functions, which check every argument; versions and times in 64-bit "
                          "columns; the release policy",
                          "version 4: each reservation with the host it was made from; the "
                          "reservations found by their time",
                          "version 5: the log of changes, which members can follow through a "
                          "connection pooler (on a team's database)",
                          member + " may no longer write the tables; a member changes documents "
                                   "through the functions only"}));
    const QStringList again = RunAdmin(fixture.Home(), {"init-database"}).lines;
    QCOMPARE(AdminRecord(again, "schema"), QStringLiteral("already there"));
    QCOMPARE(AdminRecords(again, "change"), QStringList());
    QCOMPARE(RunAdmin(fixture.Home(), {"set-policy", "release-others", "managers"}).exitCode, 0);

    const QString memberSetting =
        WithSearchPath(qEnvironmentVariable("KORVANE_TEST_PG_MEMBER"), old.Name());
    QVERIFY(TestDatabase(memberSetting)
                .Exec("UPDATE mirrow_documents SET reserved_by = NULL")
                .contains("permission denied"));
    const auto store = MirrowStore::Open(fixture.Path(QStringLiteral("member")), memberSetting);
    QVERIFY(store->Documents().KeepsHistory());
    const DocumentState released = store->Documents().Release("/srv/Gear.kpt", "anna", "Gear.kpt");
    QVERIFY(!released.reserved);
    QCOMPARE(released.version, qint64(5));
    QCOMPARE(
        owner.Value(kLastHistory),
        QStringLiteral("/srv/Gear.kpt|released|anna||4|5|%1|%2|").arg(SystemAccount(), member));
}

// A member's server that opened the store before its administrator upgraded it finds its own
// statements refused, reads the store's new version, and goes on with the statements of that
// version (the functions) on the connection it has.
void StoreRulesTest::aSessionOpenedBeforeAnUpgradeGoesOnThroughTheFunctions() {
    HostFixture fixture;
    if (!fixture.UsesPostgres()) {
        QSKIP("a member's role exists on PostgreSQL only");
    }
    const TestSchema old(true);
    const TestDatabase owner(old.Setting());
    QCOMPARE(MakeSecondVersionStore(owner, old.Name()), QString());
    const QString memberSetting =
        WithSearchPath(qEnvironmentVariable("KORVANE_TEST_PG_MEMBER"), old.Name());
    const auto store = MirrowStore::Open(fixture.Path(QStringLiteral("member")), memberSetting);
    QVERIFY(!store->Databases().UsesStoreFunctions());
    QCOMPARE(store->Documents().ReadDocument("/srv/Gear.kpt").reservedBy, QStringLiteral("anna"));
    const int opened = store->Databases().SharedConnection().connectionsOpened;

    const ScopedVariable asOwner(kDatabaseVariable, old.Setting());
    QCOMPARE(RunAdmin(fixture.Home(), {"init-database"}).exitCode, 0);
    QVERIFY(store->Documents().ReleaseAnyHolder("/srv/Gear.kpt", "Gear.kpt"));
    QVERIFY(store->Databases().UsesStoreFunctions());
    // On the connection it had: nothing was lost.
    QCOMPARE(store->Databases().SharedConnection().connectionsOpened, opened);
    QCOMPARE(owner.Value(kLastHistory), QStringLiteral("/srv/Gear.kpt|released|anna||4|5|%1|%2|")
                                            .arg(SystemAccount(), MemberRole()));
    QCOMPARE(store->Documents().Reserve("/srv/Gear.kpt", "ben", "Gear.kpt").reservedBy,
             QStringLiteral("ben"));
}

// A store of the version before the hosts of reservations, whose member could run its functions:
// after the upgrade the member runs the new ones, and what it reserves keeps its host.
void StoreRulesTest::anUpgradeToHostsLetsMembersRunTheNewFunctions() {
    MemberStore store;
    if (!store.fixture.UsesPostgres()) {
        QSKIP("a member's role exists on PostgreSQL only");
    }
    QVERIFY2(store.Problem().isEmpty(), "the store of the test could not be made");
    const QString member = MemberRole();
    const QStringList formerVersion = {
        "DROP FUNCTION mirrow_reserve(text[], text, text, text)",
        "DROP FUNCTION mirrow_release(text[], text, text, text)",
        "CREATE FUNCTION mirrow_reserve(p_keys text[], p_holder text, p_account text) RETURNS "
        "void LANGUAGE plpgsql AS $$ BEGIN END $$",
        "REVOKE ALL ON FUNCTION mirrow_reserve(text[], text, text) FROM PUBLIC",
        QStringLiteral("GRANT EXECUTE ON FUNCTION mirrow_reserve(text[], text, text) TO %1")
            .arg(member),
        "DROP INDEX mirrow_documents_reserved",
        "ALTER TABLE mirrow_documents DROP COLUMN reserved_from",
        "ALTER TABLE mirrow_history DROP COLUMN reserved_from",
        "DROP TABLE mirrow_changes, mirrow_changes_pruned",
        "UPDATE mirrow_schema SET version = 3",
    };
    for (const QString& statement : formerVersion) {
        QCOMPARE(store.Owner().Exec(statement), QString());
    }
    const QStringList upgrade = RunAdmin(store.fixture.Home(), {"init-database"}).lines;
    QCOMPARE(AdminRecord(upgrade, "schema"), QStringLiteral("upgraded"));
    QCOMPARE(AdminRecords(upgrade, "change"),
             QStringList({"version 4: each reservation with the host it was made from; the "
                          "reservations found by their time",
                          "version 5: the log of changes, which members can follow through a "
                          "connection pooler (on a team's database)"}));

    const auto byMember =
        MirrowStore::Open(store.fixture.Path(QStringLiteral("member")), store.memberSetting);
    QVERIFY(byMember->Databases().KeepsWhereFrom());
    const DocumentState taken =
        byMember->Documents().Reserve(store.bolt, QStringLiteral("ben"), "Bolt.kpt");
    QCOMPARE(taken.reservedBy, QStringLiteral("ben"));
    QCOMPARE(taken.reservedFrom, QSysInfo::machineHostName());
    const QList<ReservationRecord> reserved =
        byMember->Documents().ReservationsByTime(QStringLiteral("ben"));
    QCOMPARE(reserved.size(), 1);
    QCOMPARE(reserved.first().stored.state.reservedFrom, QSysInfo::machineHostName());
    QVERIFY(!byMember->Documents().Release(store.bolt, QStringLiteral("ben"), "Bolt.kpt").reserved);
}

// A store of the version before the hosts, whose functions take no host and give none back
// (stood in for by the functions of this version under their former signatures): a member's
// server reserves, lists and releases through them, and knows no host.
void StoreRulesTest::aStoreOfTheVersionBeforeHostsWorksOnWithoutThem() {
    MemberStore store;
    if (!store.fixture.UsesPostgres()) {
        QSKIP("the functions of a store are PostgreSQL's");
    }
    QVERIFY2(store.Problem().isEmpty(), "the store of the test could not be made");
    const QString table = QStringLiteral(
        "TABLE (key text, version bigint, reserved_by text, reserved_at bigint, "
        "outcome text)");
    const QStringList formerVersion = {
        "ALTER FUNCTION mirrow_reserve(text[], text, text, text) RENAME TO mirrow_reserve_hosts",
        "ALTER FUNCTION mirrow_release(text[], text, text, text) RENAME TO mirrow_release_hosts",
        QStringLiteral("CREATE FUNCTION mirrow_reserve(p_keys text[], p_holder text, p_account "
                       "text) RETURNS %1 LANGUAGE sql AS $$ SELECT r.key, r.version, "
                       "r.reserved_by, r.reserved_at, r.outcome FROM "
                       "mirrow_reserve_hosts(p_keys, p_holder, p_account, NULL) AS r $$")
            .arg(table),
        QStringLiteral("CREATE FUNCTION mirrow_release(p_keys text[], p_holder text, p_account "
                       "text, p_reason text) RETURNS %1 LANGUAGE sql AS $$ SELECT r.key, "
                       "r.version, r.reserved_by, r.reserved_at, r.outcome FROM "
                       "mirrow_release_hosts(p_keys, p_holder, p_account, p_reason) AS r $$")
            .arg(table),
        "UPDATE mirrow_schema SET version = 3",
    };
    for (const QString& statement : formerVersion) {
        QCOMPARE(store.Owner().Exec(statement), QString());
    }
    const auto byMember =
        MirrowStore::Open(store.fixture.Path(QStringLiteral("member")), store.memberSetting);
    QVERIFY(!byMember->Databases().KeepsWhereFrom());
    const DocumentState taken =
        byMember->Documents().Reserve(store.bolt, QStringLiteral("ben"), "Bolt.kpt");
    QCOMPARE(taken.reservedBy, QStringLiteral("ben"));
    QCOMPARE(taken.reservedFrom, QString());
    const QList<ReservationRecord> reserved =
        byMember->Documents().ReservationsByTime(std::nullopt);
    QCOMPARE(reserved.size(), 2);  // anna's Gear.kpt before ben's Bolt.kpt
    QCOMPARE(reserved.at(0).stored.key, store.gear);
    QCOMPARE(reserved.at(1).stored.key, store.bolt);
    QCOMPARE(reserved.at(1).stored.state.reservedFrom, QString());
    QCOMPARE(byMember->Documents().ReservationsByTime(QStringLiteral("ben")).size(), 1);
    const QList<StoreDocuments::ChangeResult> both =
        byMember->Documents().ReleaseEach({{store.bolt, QStringLiteral("ben"), "Bolt.kpt"},
                                           {store.gear, QStringLiteral("ben"), "Gear.kpt"}});
    QVERIFY(!both.at(0).state.reserved);
    QCOMPARE(both.at(1).outcome, StoreDocuments::Outcome::Held);
    QCOMPARE(both.at(1).state.reservedBy, QStringLiteral("anna"));
    QCOMPARE(byMember->Documents().ReservationsByTime(std::nullopt).size(), 1);
}

// A member whose role may change documents through the functions but not yet read the log (as
// one of a store before the log) is refused polling, saying what to do; init-database gives
// every such role the log's function, and the member follows the owner's changes by name.
void StoreRulesTest::aMemberFollowsTheLogOnceInitDatabaseGrantsIt() {
    MemberStore store;
    if (!store.fixture.UsesPostgres()) {
        QSKIP("a member's role exists on PostgreSQL only");
    }
    QVERIFY2(store.Problem().isEmpty(), "the store of the test could not be made");
    QCOMPARE(
        store.Owner().Exec(
            QStringLiteral("REVOKE EXECUTE ON FUNCTION mirrow_changes_since(text, text) FROM %1")
                .arg(MemberRole())),
        QString());
    const ScopedVariable polling(kFollowVariable, QStringLiteral("poll"));
    const auto member =
        MirrowStore::Open(store.fixture.Path(QStringLiteral("member")), store.memberSetting);
    QCOMPARE(ErrorOf([&] { MirrowChangeWatch watch(member); }),
             QStringLiteral("The changes of the shared store \"%1\" cannot be followed: this "
                            "member may not read its log of changes; an administrator gives it a "
                            "member's rights with \"mirrow-admin init-database --member\".")
                 .arg(ParseDatabaseSetting(store.memberSetting).Description()));

    QCOMPARE(RunAdmin(store.fixture.Home(), {"init-database"}).exitCode, 0);
    MirrowChangeWatch watch(member);
    QVERIFY(watch.TakeChanges().everything);
    store.fixture.SharedServer(QStringLiteral("anna"))
        ->Open(store.fixture.Path(QStringLiteral("Bolt.kpt")))
        ->ReserveForWrite(true);
    StoreChanges changes;
    QElapsedTimer waited;
    waited.start();
    while (!(changes = watch.TakeChanges()).any && !waited.hasExpired(5000)) {
        QTest::qSleep(20);
    }
    QCOMPARE(QStringList(changes.keys.cbegin(), changes.keys.cend()), QStringList({store.bolt}));
    QCOMPARE(changes.states.value(store.bolt).reservedBy, QStringLiteral("anna"));
}

void StoreRulesTest::aReleasePolicyIsATeamsSetting_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("error");  // a part of it
    QTest::newRow("another policy") << QStringList{"set-policy", "break-locks", "managers"} << 2
                                    << "unknown policy \"break-locks\"";
    QTest::newRow("another group") << QStringList{"set-policy", "release-others", "admins"} << 2
                                   << "release-others is everyone or managers, not \"admins\"";
    QTest::newRow("a reason without --any")
        << QStringList{"release", "Gear.kpt", "--user", "anna", "--reason", "x"} << 2
        << "--reason goes with --any";
    QTest::newRow("a reason of two lines")
        << QStringList{"release", "@Gear.kpt", "--any", "--reason", "away\nforged"} << 1
        << "a reason is one line of at most 1000 characters";
}

// Bad arguments are refused on both stores; on SQLite a policy is no setting at all.
void StoreRulesTest::aReleasePolicyIsATeamsSetting() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, error);
    HostFixture fixture;
    fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    arguments.replaceInStrings(QStringLiteral("@"), fixture.Path(QString()) + QLatin1Char('/'));
    const AdminOutcome outcome = RunAdmin(fixture.Home(), arguments);
    QCOMPARE(outcome.exitCode, exitCode);
    QVERIFY2(outcome.error.contains(error), qPrintable(outcome.error));
    if (!fixture.UsesPostgres()) {
        const AdminOutcome sqlite =
            RunAdmin(fixture.Home(), {"set-policy", "release-others", "managers"});
        QCOMPARE(sqlite.exitCode, 1);
        QVERIFY2(sqlite.error.contains("a store in the home folder has one member"),
                 qPrintable(sqlite.error));
    }
}

QTEST_GUILESS_MAIN(StoreRulesTest)
#include "tst_storerules.moc"
