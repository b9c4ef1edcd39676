// The server's PostgreSQL setting: how connection strings are read, failures that name their
// cause but never a password, and the shared tables that mirrow-admin creates.

#include "HostFixture.h"
#include "StoreAdministration.h"
#include "StoreConnection.h"
#include "StoreDatabases.h"
#include "StoreDocuments.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <QDir>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTest>
#include <QUrl>

namespace {

// The keep-alives of this process's TCP connections to `port`, each as "idle/interval/count"
// in seconds, or "off".
QStringList KeepAlivesOfConnectionsTo(int port) {
    QStringList found;
    for (const QString& entry : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files)) {
        const int socket = entry.toInt();
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        int type = 0;
        socklen_t typeSize = sizeof type;
        if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 ||
            type != SOCK_STREAM ||
            ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
            continue;
        }
        const auto option = [&](int level, int name) {
            int value = 0;
            socklen_t length = sizeof value;
            ::getsockopt(socket, level, name, &value, &length);
            return value;
        };
        found << (option(SOL_SOCKET, SO_KEEPALIVE) == 0
                      ? QStringLiteral("off")
                      : QStringLiteral("%1/%2/%3")
                            .arg(option(IPPROTO_TCP, TCP_KEEPIDLE))
                            .arg(option(IPPROTO_TCP, TCP_KEEPINTVL))
                            .arg(option(IPPROTO_TCP, TCP_KEEPCNT)));
    }
    return found;
}

QString FirstValue(StoreRows rows) {
    return rows.next() ? rows.value(0).toString() : QStringLiteral("<no row>");
}

bool ThroughAPooler() {
    return qEnvironmentVariableIsSet("KORVANE_TEST_PG_DIRECT_PORT");
}

QString Options(const DatabaseSetting& setting) {
    QStringList options;
    for (const auto& [name, value] : setting.options) {
        options.append(name + QLatin1Char('=') + value);
    }
    return options.join(QLatin1Char(';'));
}

// The password of the tests' role, which lies in their .pgpass.
QString TestPassword() {
    return qEnvironmentVariable("KORVANE_TEST_PG_PASSWORD");
}

// The tests' connection as a URI with `password` in it.
QString TestUri(const QString& password) {
    const DatabaseSetting base = ParseDatabaseSetting(TestDatabaseSetting());
    // Joined, not arg()ed: "%20" in an encoded text would read as a placeholder.
    return QStringLiteral("postgresql://") + QUrl::toPercentEncoding(base.user) + QLatin1Char(':') +
           QUrl::toPercentEncoding(password) + QLatin1Char('@') + base.host + QLatin1Char(':') +
           QString::number(base.port) + QLatin1Char('/') +
           QUrl::toPercentEncoding(base.databaseName);
}

// Fails the test when one of `texts` holds one of `secrets`.
void CheckNoSecret(const QStringList& texts, const QStringList& secrets) {
    for (const QString& text : texts) {
        for (const QString& secret : secrets) {
            if (!secret.isEmpty() && text.contains(secret)) {
                QFAIL(qPrintable(QStringLiteral("a password is shown in: ") + text));
            }
        }
    }
}

}  // namespace

class DatabaseSettingTest : public QObject {
    Q_OBJECT

private slots:
    void connectionStringsAreRead_data();
    void connectionStringsAreRead();
    void badConnectionStringsAreRefusedWithoutQuotingThem_data();
    void badConnectionStringsAreRefusedWithoutQuotingThem();
    void reasonsAreOneLineWithoutSecrets_data();
    void reasonsAreOneLineWithoutSecrets();
    void failuresNameTheCauseButNoPassword_data();
    void failuresNameTheCauseButNoPassword();
    void aRightPasswordConnectsAndIsNeverShown_data();
    void aRightPasswordConnectsAndIsNeverShown();
    void aLostConnectionIsOpenedAgain();
    void sessionsSayWhoseTheyAreAndKeepAlive_data();
    void sessionsSayWhoseTheyAreAndKeepAlive();
    void initDatabaseCreatesTheSharedTablesOnce();
    void initDatabaseNeedsTheSetting();
    void aTableOfTheStoresNameIsNotTakenForItsOwn();
    void databaseOfAnotherStoreIsRefused_data();
    void databaseOfAnotherStoreIsRefused();
};

void DatabaseSettingTest::connectionStringsAreRead_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("options");
    QTest::addColumn<QString>("description");
    QTest::newRow("keywords") << "host=db1 port=5432 dbname=mirrow user=alice"
                              << "db1" << 5432 << "mirrow"
                              << "alice"
                              << ""
                              << ""
                              << "postgresql://alice@db1:5432/mirrow";
    QTest::newRow("quoted values, blanks around =")
        << "  host = db1  dbname='team store' user='o\\'brien' password='a b\\\\c' "
        << "db1" << -1 << "team store"
        << "o'brien"
        << "a b\\c"
        << ""
        << "postgresql://o%27brien@db1/team%20store";
    QTest::newRow("other keywords are options, in libpq's order")
        << "dbname=m sslmode=require application_name=x connect_timeout=3"
        << "" << -1 << "m"
        << ""
        << ""
        << "connect_timeout=3;application_name=x;sslmode=require"
        << "postgresql:///m?connect_timeout=3&application_name=x&sslmode=require";
    QTest::newRow("the last of a keyword counts") << "dbname=a port=1 dbname=b port=2"
                                                  << "" << 2 << "b"
                                                  << ""
                                                  << ""
                                                  << ""
                                                  << "postgresql://:2/b";
    QTest::newRow("secrets are masked") << "host=h password=pw sslpassword=keypw sslkey=/k"
                                        << "h" << -1 << ""
                                        << ""
                                        << "pw"
                                        << "sslkey=/k;sslpassword=keypw"
                                        << "postgresql://h/?sslkey=%2Fk&sslpassword=***";
    QTest::newRow("URI") << "postgresql://alice:s%40cret@db1:5433/mirrow?sslmode=verify-full"
                         << "db1" << 5433 << "mirrow"
                         << "alice"
                         << "s@cret"
                         << "sslmode=verify-full"
                         << "postgresql://alice@db1:5433/mirrow?sslmode=verify-full";
    QTest::newRow("short scheme, socket folder") << "postgres://%2Fvar%2Frun%2Fpostgresql/mirrow"
                                                 << "/var/run/postgresql" << -1 << "mirrow"
                                                 << ""
                                                 << ""
                                                 << ""
                                                 << "postgresql://%2Fvar%2Frun%2Fpostgresql/mirrow";
    QTest::newRow("IPv6") << "postgresql://[::1]:5432/m"
                          << "::1" << 5432 << "m"
                          << ""
                          << ""
                          << ""
                          << "postgresql://[::1]:5432/m";
    QTest::newRow("several hosts")
        << "postgresql://a:5432,b:5433/m?target_session_attrs=any"
        << "a,b" << -1 << "m"
        << ""
        << ""
        << "port=5432,5433;target_session_attrs=any"
        << "postgresql://a,b/m?port=5432%2C5433&target_session_attrs=any";
    QTest::newRow("URI parameters") << "postgresql:///m?host=/tmp&user=bo&ssl=true"
                                    << "/tmp" << -1 << "m"
                                    << "bo"
                                    << ""
                                    << "sslmode=require"
                                    << "postgresql://bo@%2Ftmp/m?sslmode=require";
    QTest::newRow("a slash in an encoded password") << "postgresql://alice:pa%2Fss@db1/m"
                                                    << "db1" << -1 << "m"
                                                    << "alice"
                                                    << "pa/ss"
                                                    << ""
                                                    << "postgresql://alice@db1/m";
}

void DatabaseSettingTest::connectionStringsAreRead() {
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, database);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, options);
    QFETCH(QString, description);
    const DatabaseSetting setting = ParseDatabaseSetting(text);
    QCOMPARE(setting.host, host);
    QCOMPARE(setting.port, port);
    QCOMPARE(setting.databaseName, database);
    QCOMPARE(setting.user, user);
    QCOMPARE(setting.password, password);
    QCOMPARE(Options(setting), options);
    QCOMPARE(setting.Description(), description);
}

void DatabaseSettingTest::badConnectionStringsAreRefusedWithoutQuotingThem_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("reason");
    QTest::newRow("word without =") << "host=h Secret"
                                    << "an entry is not of the form keyword=value";
    QTest::newRow("unclosed quote") << "password='Secret"
                                    << "a quoted value is not closed";
    // libpq knows no such keyword: a mistyped password keyword is refused, not shown.
    QTest::newRow("odd keyword") << "pass-word=Secret"
                                 << "\"pass-word\" is not a keyword of libpq";
    QTest::newRow("password in capitals") << "user=alice PASSWORD=Secret"
                                          << "\"PASSWORD\" is not a keyword of libpq";
    QTest::newRow("password capitalised") << "user=alice Password=Secret"
                                          << "\"Password\" is not a keyword of libpq";
    QTest::newRow("password misspelt") << "user=alice pasword=Secret"
                                       << "\"pasword\" is not a keyword of libpq";
    QTest::newRow("password misspelt in a URI") << "postgresql://alice@db1/m?pasword=Secret"
                                                << "\"pasword\" is not a keyword of libpq";
    QTest::newRow("bad escape") << "postgresql://u:Secret%zz@h/d"
                                << "the URI holds a %-escape that is not valid";
    QTest::newRow("bad port") << "postgresql://u:Secret@h:1:2/d"
                              << "a port is not a number from 1 to 65535";
    QTest::newRow("bad host") << "postgresql://u:Secret@[::1/d"
                              << "a host of the URI cannot be read";
    QTest::newRow("slash in a password left unencoded")
        << "postgresql://alice:pa/Secret@db1/m"
        << "the URI holds \"@\" after its host, as an unencoded \"/\" in a password makes it; "
           "write \"/\" as %2F and \"@\" as %40";
    QTest::newRow("bad parameter") << "postgresql://h/d?Secret"
                                   << "a parameter of the URI is not keyword=value";
}

void DatabaseSettingTest::badConnectionStringsAreRefusedWithoutQuotingThem() {
    QFETCH(QString, text);
    QFETCH(QString, reason);
    const QString error = ErrorOf([&] { ParseDatabaseSetting(text); });
    QCOMPARE(error, QStringLiteral("The setting KORVANE_MIRROW_DATABASE is not a PostgreSQL "
                                   "connection string: %1.")
                        .arg(reason));
    HostFixture fixture;
    const ScopedVariable setting(kDatabaseVariable, text);
    QCOMPARE(ErrorOf([&] { MirrowServer::Create(fixture.Home()); }), error);
}

void DatabaseSettingTest::reasonsAreOneLineWithoutSecrets_data() {
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("pgPassword");
    QTest::addColumn<QString>("text");  // what libpq or the server said
    QTest::addColumn<QString>("reason");
    QTest::newRow("connection") << "host=h"
                                << ""
                                << "connection to server at \"h\", port 1 failed: Connection "
                                   "refused\n\tIs the server running on that host and accepting "
                                   "TCP/IP connections?\n"
                                << "connection to server at \"h\", port 1 failed: Connection "
                                   "refused Is the server running on that host and accepting "
                                   "TCP/IP connections?";
    QTest::newRow("statement") << "host=h"
                               << ""
                               << "ERROR:  relation \"nosuch\" does not exist\nLINE 1: select * "
                                  "from nosuch\n                      ^\n(42P01)"
                               << "relation \"nosuch\" does not exist";
    QTest::newRow("password of the string") << "host=h password=Secret-9"
                                            << ""
                                            << "FATAL:  no Secret-9 here.\n(28P01)"
                                            << "no *** here";
    QTest::newRow("password of PGPASSWORD") << "host=h"
                                            << "Env-secret"
                                            << "FATAL:  Env-secret and Env-secret"
                                            << "*** and ***";
    QTest::newRow("password of the key") << "sslpassword=Key-secret"
                                         << ""
                                         << "could not load Key-secret"
                                         << "could not load ***";
}

void DatabaseSettingTest::reasonsAreOneLineWithoutSecrets() {
    QFETCH(QString, setting);
    QFETCH(QString, pgPassword);
    QFETCH(QString, text);
    QFETCH(QString, reason);
    const ScopedVariable password("PGPASSWORD", pgPassword.isEmpty() ? QString() : pgPassword);
    QCOMPARE(DatabaseReason(text, ParseDatabaseSetting(setting)), reason);
}

void DatabaseSettingTest::failuresNameTheCauseButNoPassword_data() {
    QTest::addColumn<QString>("setting");  // @BASE@, @URI@: the tests' database
    QTest::addColumn<QString>("pgPassword");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("expected");
    const QString refused = QStringLiteral(
        "The document server's shared store \"postgresql://alice@127.0.0.1:1/team\" cannot be "
        "opened: connection to server at \"127.0.0.1\", port 1 failed: Connection refused");
    QTest::newRow("refused, password in the string")
        << "host=127.0.0.1 port=1 dbname=team user=alice password=Secret-1"
        << ""
        << "Secret-1" << refused;
    QTest::newRow("refused, password in the URI")
        << "postgresql://alice:Secret-2%21@127.0.0.1:1/team"
        << ""
        << "Secret-2" << refused;
    QTest::newRow("refused, password in PGPASSWORD")
        << "host=127.0.0.1 port=1 dbname=team user=alice"
        << "Secret-3"
        << "Secret-3" << refused;
    QTest::newRow("unreadable string with a password")
        << "host='127.0.0.1 password=Secret-4"
        << ""
        << "Secret-4"
        << "The setting KORVANE_MIRROW_DATABASE is not a PostgreSQL connection string: a quoted "
           "value is not closed.";
    // A mistyped keyword for the password is no keyword libpq knows: refused, the value unshown.
    const QString notAKeyword = QStringLiteral(
        "The setting KORVANE_MIRROW_DATABASE is not a PostgreSQL connection string: \"%1\" is not "
        "a keyword of libpq.");
    QTest::newRow("password keyword in capitals")
        << "host=127.0.0.1 port=1 dbname=team user=alice PASSWORD=Secret-8"
        << ""
        << "Secret-8" << notAKeyword.arg("PASSWORD");
    QTest::newRow("password keyword capitalised")
        << "host=127.0.0.1 port=1 dbname=team user=alice Password=Secret-9"
        << ""
        << "Secret-9" << notAKeyword.arg("Password");
    QTest::newRow("password keyword misspelt")
        << "host=127.0.0.1 port=1 dbname=team user=alice pasword=Secret-10"
        << ""
        << "Secret-10" << notAKeyword.arg("pasword");
    // A keyword that libpq knows but that is not known to be harmless: its value is masked.
    QTest::newRow("refused, a key's password in the string")
        << "host=127.0.0.1 port=1 dbname=team user=alice sslpassword=Secret-11"
        << ""
        << "Secret-11"
        << "The document server's shared store "
           "\"postgresql://alice@127.0.0.1:1/team?sslpassword=***\" cannot be opened";
    QTest::newRow("wrong password in the string") << "@BASE@ password=Secret-5"
                                                  << ""
                                                  << "Secret-5"
                                                  << "password authentication failed for user";
    QTest::newRow("wrong password in the URI") << "@URI@"
                                               << ""
                                               << "Secret 6/@?"
                                               << "password authentication failed for user";
    QTest::newRow("wrong password in PGPASSWORD") << "@BASE@"
                                                  << "Secret-7"
                                                  << "Secret-7"
                                                  << "password authentication failed for user";
    QTest::newRow("no such database") << "@BASE@ dbname=korvane_missing"
                                      << ""
                                      << ""
                                      << "database \"korvane_missing\" does not exist.";
    QTest::newRow("database without the store")
        << "@BASE@"
        << ""
        << ""
        << "holds no store of the Korvane Mirrow Server; an administrator creates one with "
           "\"mirrow-admin init-database\".";
}

void DatabaseSettingTest::failuresNameTheCauseButNoPassword() {
    QFETCH(QString, setting);
    QFETCH(QString, pgPassword);
    QFETCH(QString, secret);
    QFETCH(QString, expected);
    const bool needsDatabase = setting.startsWith(QLatin1Char('@'));
    if (needsDatabase) {
        REQUIRE_TEST_DATABASE();
    }
    if (qEnvironmentVariableIsSet("KORVANE_TEST_PG_DIRECT_PORT")) {  // PgBouncer's words
        expected.replace(QStringLiteral("password authentication failed for user"),
                         QStringLiteral("SASL authentication failed"));
    }
    HostFixture fixture;
    std::unique_ptr<TestSchema> bare;
    if (needsDatabase) {
        bare = std::make_unique<TestSchema>(true);
        setting.replace(QLatin1String("@BASE@"), TestDatabaseSetting())
            .replace(QLatin1String("@URI@"), TestUri(secret));
        setting = WithSearchPath(setting, bare->Name());
    }
    const ScopedVariable server(kDatabaseVariable, setting);
    const ScopedVariable password("PGPASSWORD", pgPassword.isEmpty() ? QString() : pgPassword);

    const LogLines log;
    const QString error = ErrorOf([&] { MirrowServer::Create(fixture.Home()); });
    QVERIFY2(error.contains(expected), qPrintable(error));
    if (needsDatabase) {  // names the database it could not use
        QVERIFY2(error.contains(ParseDatabaseSetting(setting).Description()), qPrintable(error));
    }
    const AdminOutcome status = RunAdmin(fixture.Home(), {QStringLiteral("status")});
    QCOMPARE(status.exitCode, 1);
    QCOMPARE(status.error, QStringLiteral("mirrow-admin: %1\n").arg(error));
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(secret));
    CheckNoSecret(QStringList{error, status.error} + status.lines + log.Taken(),
                  {secret, encoded, TestPassword()});
}

void DatabaseSettingTest::aRightPasswordConnectsAndIsNeverShown_data() {
    QTest::addColumn<QString>("where");
    QTest::newRow("in the string") << "string";
    QTest::newRow("in the URI") << "URI";
    QTest::newRow("in PGPASSWORD") << "PGPASSWORD";
    QTest::newRow("in the password file") << "PGPASSFILE";
}

void DatabaseSettingTest::aRightPasswordConnectsAndIsNeverShown() {
    QFETCH(QString, where);
    REQUIRE_TEST_DATABASE();
    if (TestPassword().isEmpty()) {
        QSKIP("KORVANE_TEST_PG_PASSWORD is not set (scripts/start-test-postgres.sh sets it)");
    }
    HostFixture fixture;
    const TestSchema schema;
    QString setting = TestDatabaseSetting();
    if (where == QLatin1String("string")) {
        setting += QStringLiteral(" password='%1'").arg(TestPassword());
    } else if (where == QLatin1String("URI")) {
        setting = TestUri(TestPassword());
    }
    setting = WithSearchPath(setting, schema.Name());
    // Only the source of the row holds the password.
    const ScopedVariable server(kDatabaseVariable, setting);
    const ScopedVariable password(
        "PGPASSWORD", where == QLatin1String("PGPASSWORD") ? TestPassword() : QString());
    const ScopedVariable file("PGPASSFILE", where == QLatin1String("PGPASSFILE")
                                                ? qEnvironmentVariable("PGPASSFILE")
                                                : fixture.Path(QStringLiteral("no-pgpass")));

    const LogLines log;
    const auto created = MirrowServer::Create(fixture.Home());
    const QString document =
        fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    QVERIFY(MirrowStore::Open(fixture.Home())->Databases().UsesSharedDatabase());
    MirrowStore::Open(fixture.Home())
        ->Documents()
        .Reserve(CanonicalPath(document), "anna", document);
    const AdminOutcome status = RunAdmin(fixture.Home(), {QStringLiteral("status")});
    QCOMPARE(status.exitCode, 0);
    const QString description = ParseDatabaseSetting(setting).Description();
    QVERIFY(status.lines.contains(QStringLiteral("shared-store\tPostgreSQL\t") + description));
    QVERIFY(status.lines.contains(QStringLiteral("reservations\t1")));
    CheckNoSecret(QStringList{description, status.error} + status.lines + log.Taken(),
                  {TestPassword()});
}

// As when the database restarts under a running tool: the database ends the server's session.
void DatabaseSettingTest::aLostConnectionIsOpenedAgain() {
    REQUIRE_TEST_DATABASE();
    if (qEnvironmentVariableIsSet("KORVANE_TEST_PG_DIRECT_PORT")) {
        QSKIP(
            "through a pooler the database ends the pooler's connections, which other tests "
            "share");
    }
    HostFixture fixture;
    const TestSchema schema;
    const QString application = schema.Name();  // finds this server's session only
    const ScopedVariable server(
        kDatabaseVariable, schema.Setting() + QStringLiteral(" application_name=") + application);
    const auto anna = fixture.SharedServer(QStringLiteral("anna"));
    const QString path = fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    const auto document = anna->Open(path);
    // The server names each session after the setting's application_name.
    const auto endSession = [&] {
        return TestDatabase().Exec(QStringLiteral("SELECT 1 / count(*) FROM (SELECT "
                                                  "pg_terminate_backend(pid, 5000) FROM "
                                                  "pg_stat_activity WHERE application_name LIKE "
                                                  "'%1 #%') AS ended")
                                       .arg(application));
    };
    const LogLines log;
    QCOMPARE(endSession(), QString());
    document->ReserveForWrite(true);
    QCOMPARE(document->ReservedBy(), QStringLiteral("anna"));
    QCOMPARE(endSession(), QString());
    QVERIFY(anna->Open(path)->IsReserved());
    QCOMPARE(endSession(), QString());
    document->ReleaseReservation();
    QCOMPARE(document->ReservedVersion(), 2);
    QCOMPARE(log.Taken(), QStringList());
}

void DatabaseSettingTest::sessionsSayWhoseTheyAreAndKeepAlive_data() {
    QTest::addColumn<QString>("option");  // of the setting
    QTest::addColumn<QString>("shown");   // what its sessions' application_name begins with
    QTest::newRow("the program, its user and machine")
        << ""
        << QStringLiteral("host_databasesetting %1@%2 #")
               .arg(LoginName(), QSysInfo::machineHostName());
    // A ";" reaches libpq as it is.
    QTest::newRow("the setting's own") << " application_name='Team tool; anna'"
                                       << "Team tool; anna #";
}

// Every session of the server names itself among the database's sessions (pg_stat_activity):
// an administrator tells the members' connections apart. Its connection keeps itself alive at
// both ends, so that a member who vanished is noticed within a minute: by libpq at this end, by
// the database at its end (through a pooler, whose keep-alives are its administrator's, by the
// pooler).
void DatabaseSettingTest::sessionsSayWhoseTheyAreAndKeepAlive() {
    QFETCH(QString, option);
    QFETCH(QString, shown);
    REQUIRE_TEST_DATABASE();
    HostFixture fixture;
    const TestSchema schema;
    const ScopedVariable server(kDatabaseVariable, schema.Setting() + option);
    const auto store = MirrowStore::Open(fixture.Home());
    const QString name = FirstValue(store->Databases().SharedConnection().Query(QStringLiteral(
        "SELECT application_name FROM pg_stat_activity WHERE pid = pg_backend_pid()")));
    QVERIFY2(name.startsWith(shown), qPrintable(name));
    QVERIFY2(QRegularExpression(QStringLiteral(" #[0-9a-f]{16}$")).match(name).hasMatch(),
             qPrintable(name));
    QCOMPARE(KeepAlivesOfConnectionsTo(ParseDatabaseSetting(schema.Setting()).port),
             QStringList{QStringLiteral("30/10/3")});
    if (ThroughAPooler()) {
        return;
    }
    QCOMPARE(TestDatabase().Value(
                 QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                                "'%1'")
                     .arg(QString(name).replace(QLatin1Char('\''), QStringLiteral("''")))),
             QStringLiteral("1"));
    QCOMPARE(FirstValue(store->Databases().SharedConnection().Query(
                 QStringLiteral("SELECT concat_ws('/', current_setting('tcp_keepalives_idle'), "
                                "current_setting('tcp_keepalives_interval'), "
                                "current_setting('tcp_keepalives_count'))"))),
             QStringLiteral("30/10/3"));
}

void DatabaseSettingTest::initDatabaseCreatesTheSharedTablesOnce() {
    REQUIRE_TEST_DATABASE();
    HostFixture fixture;
    const TestSchema bare(true);
    const ScopedVariable server(kDatabaseVariable, bare.Setting());
    QVERIFY(RunAdmin(fixture.Home(), {QStringLiteral("status")})
                .error.contains(QStringLiteral("holds no store")));

    // Four administrators at once: one creates, the others find the tables made.
    std::vector<std::unique_ptr<QProcess>> admins;
    for (int index = 0; index < 4; ++index) {
        admins.push_back(std::make_unique<QProcess>());
        admins.back()->start(QStringLiteral(MIRROW_ADMIN), {QStringLiteral("init-database")});
    }
    QStringList outcomes;
    for (const auto& admin : admins) {
        QVERIFY(admin->waitForFinished());
        QVERIFY2(admin->exitCode() == 0, admin->readAllStandardError().constData());
        const QStringList lines = QString::fromUtf8(admin->readAllStandardOutput())
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(
            AdminRecord(lines, QStringLiteral("shared-store")),
            QStringLiteral("PostgreSQL\t") + ParseDatabaseSetting(bare.Setting()).Description());
        outcomes.append(AdminRecord(lines, QStringLiteral("schema")));
    }
    outcomes.sort();
    QCOMPARE(outcomes, QStringList({"already there", "already there", "already there", "created"}));
    QCOMPARE(RunAdmin(fixture.Home(), {QStringLiteral("status")}).exitCode, 0);
    QVERIFY(MirrowStore::Open(fixture.Home())->Documents().Reservations().isEmpty());
}

void DatabaseSettingTest::initDatabaseNeedsTheSetting() {
    HostFixture fixture;
    const ScopedVariable server(kDatabaseVariable, QString());
    const AdminOutcome outcome = RunAdmin(fixture.Home(), {QStringLiteral("init-database")});
    QCOMPARE(outcome.exitCode, 1);
    QCOMPARE(outcome.error, QStringLiteral("mirrow-admin: init-database needs the setting "
                                           "KORVANE_MIRROW_DATABASE: the PostgreSQL connection "
                                           "string of the team's database.\n"));
    QVERIFY(!QFileInfo::exists(fixture.Home()));
}

// Another program's table under the name of the store's documents: init-database refuses to make
// the store over it, naming it, and the database stays without a store.
void DatabaseSettingTest::aTableOfTheStoresNameIsNotTakenForItsOwn() {
    REQUIRE_TEST_DATABASE();
    HostFixture fixture;
    const TestSchema bare(true);
    QCOMPARE(TestDatabase(bare.Setting())
                 .Exec(QStringLiteral("CREATE TABLE mirrow_documents (id int, name text)")),
             QString());
    const ScopedVariable server(kDatabaseVariable, bare.Setting());
    const AdminOutcome outcome = RunAdmin(fixture.Home(), {QStringLiteral("init-database")});
    QCOMPARE(outcome.exitCode, 1);
    QCOMPARE(outcome.error,
             QStringLiteral("mirrow-admin: The database \"%1\" holds the table "
                            "\"mirrow_documents\", which no store of the Korvane Mirrow Server "
                            "made; the store is not made over it. Give the store a schema of its "
                            "own (options -c search_path=...), or move the table away.\n")
                 .arg(ParseDatabaseSetting(bare.Setting()).Description()));
    QVERIFY(RunAdmin(fixture.Home(), {QStringLiteral("status")})
                .error.contains(QStringLiteral("holds no store")));
    QCOMPARE(TestDatabase(bare.Setting())
                 .Value(QStringLiteral("SELECT count(*) FROM "
                                       "mirrow_documents")),
             QStringLiteral("0"));
}

void DatabaseSettingTest::databaseOfAnotherStoreIsRefused_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("expected");
    QTest::newRow("newer server") << "UPDATE %1.mirrow_schema SET version = 7"
                                  << "The store \"@\" was made by a newer version of the Korvane "
                                     "Mirrow Server (store version 7).";
    QTest::newRow("other product") << "DELETE FROM %1.mirrow_schema"
                                   << "\"@\" is not a store of the Korvane Mirrow Server.";
}

void DatabaseSettingTest::databaseOfAnotherStoreIsRefused() {
    QFETCH(QString, change);
    QFETCH(QString, expected);
    REQUIRE_TEST_DATABASE();
    HostFixture fixture;
    const TestSchema schema;
    QCOMPARE(TestDatabase().Exec(change.arg(schema.Name())), QString());
    // A "/" is "%2F" in the description, which must come through the message unchanged.
    const QString setting = schema.Setting() + QStringLiteral(" application_name=korvane/test");
    expected.replace(QLatin1Char('@'), ParseDatabaseSetting(setting).Description());
    QVERIFY(expected.contains(QLatin1String("korvane%2Ftest")));
    const ScopedVariable server(kDatabaseVariable, setting);
    QCOMPARE(ErrorOf([&] { MirrowServer::Create(fixture.Home()); }), expected);
    QCOMPARE(ErrorOf([&] { StoreAdministration(setting).CreateSchema(); }), expected);
}

QTEST_GUILESS_MAIN(DatabaseSettingTest)
#include "tst_databasesetting.moc"
