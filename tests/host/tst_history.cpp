// The history of the reservations: every change with its time, holders and versions before and
// after, and the account that made it, as mirrow-admin history prints it; on PostgreSQL written
// by the database itself, which a member's role can neither rewrite nor cheat.

#include "HostFixture.h"
#include "MirrowStore.h"

#include <pwd.h>
#include <QSysInfo>
#include <QTest>

namespace {

QString LoginName() {
    return QString::fromLocal8Bit(::getpwuid(::getuid())->pw_name);
}

// The fields of each line of `mirrow-admin history` without its time, and the times.
struct HistoryLines {
    QStringList records;
    QList<QDateTime> times;
};

HistoryLines History(const QString& home, const QStringList& arguments = {}) {
    const AdminOutcome outcome = RunAdmin(home, QStringList{QStringLiteral("history")} + arguments);
    if (outcome.exitCode != 0) {
        qWarning("history failed: %s", qPrintable(outcome.error));
    }
    HistoryLines lines;
    for (const QString& line : outcome.lines) {
        lines.times << QDateTime::fromString(line.section(QLatin1Char('\t'), 0, 0),
                                             Qt::ISODateWithMs);
        lines.records << line.section(QLatin1Char('\t'), 1);
    }
    return lines;
}

// A record's fields after its time; the reason is empty unless given, and the host of the
// reservation, the last, is this machine's, whose server made every reservation here.
QString Record(QStringList fields) {
    if (fields.size() == 8) {
        fields << QString();
    }
    fields << QSysInfo::machineHostName();
    return fields.join(QLatin1Char('\t'));
}

}  // namespace

class HistoryTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void everyChangeIsRecordedWithTheActingAccount();
    void historyOfSomeDocumentsFromATime();
    void aMemberCannotRewriteTheHistory_data();
    void aMemberCannotRewriteTheHistory();
    void aMembersChangeIsRecordedUnderItsRoleWithTheAccountItStated();
};

void HistoryTest::initTestCase() {
    REQUIRE_TEST_STORE();
}

// The server's own reservation and release, mirrow-admin reserving as another user and
// releasing whoever holds a document with a reason, and a refused reservation, which changes
// nothing.
void HistoryTest::everyChangeIsRecordedWithTheActingAccount() {
    HostFixture fixture;
    const QString gear = fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    const auto anna = fixture.SharedServer(QStringLiteral("anna"));
    anna->Open(gear)->ReserveForWrite(true);
    anna->Open(gear)->ReleaseReservation();
    QVERIFY(RunAdmin(fixture.Home(), {"reserve", gear, "--user", "ben"}).exitCode == 0);
    QVERIFY(ErrorOf([&] { anna->Open(gear)->ReserveForWrite(true); }).contains("reserved by ben"));
    QCOMPARE(RunAdmin(fixture.Home(), {"release", gear, "--any", "--reason", "ben is away"}).lines,
             QStringList({gear + "\treleased"}));

    const HistoryLines lines = History(fixture.Home());
    // The acting role is the database's own word: the role the tests log in as.
    const QString role =
        fixture.UsesPostgres() ? ParseDatabaseSetting(TestDatabaseSetting()).user : QString();
    const QString path = CanonicalPath(gear);
    const QString who = LoginName();
    QCOMPARE(
        lines.records,
        QStringList({Record({path, "reserved", "", "anna", "", "1", who, role}),
                     Record({path, "released", "anna", "", "1", "2", who, role}),
                     Record({path, "reserved", "", "ben", "2", "2", who, role}),
                     Record({path, "released", "ben", "", "2", "3", who, role, "ben is away"})}));
    for (qsizetype i = 0; i < lines.times.size(); ++i) {
        QVERIFY(lines.times[i].isValid() && lines.times[i] >= before);
        QVERIFY(i == 0 || lines.times[i] >= lines.times[i - 1]);
        QVERIFY(lines.times[i] <= QDateTime::currentDateTime().addSecs(1));
    }
}

void HistoryTest::historyOfSomeDocumentsFromATime() {
    HostFixture fixture;
    const QString gear = fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    const QString bolt = fixture.WriteDocument(QStringLiteral("Bolt.kpt"), QStringLiteral("Bolt"));
    const auto anna = fixture.SharedServer(QStringLiteral("anna"));
    anna->Open(gear)->ReserveForWrite(true);
    anna->Open(bolt)->ReserveForWrite(true);
    QTest::qSleep(20);
    const QDateTime later = QDateTime::currentDateTime();
    anna->Open(gear)->ReleaseReservation();
    QVERIFY(QFile::remove(gear));  // a document that is gone keeps its history

    QCOMPARE(History(fixture.Home(), {gear}).records.size(), 2);
    QCOMPARE(History(fixture.Home(), {bolt, gear}).records.size(), 3);
    const QStringList since =
        History(fixture.Home(), {QStringLiteral("--since"), later.toString(Qt::ISODateWithMs)})
            .records;
    QCOMPARE(since.size(), 1);
    QVERIFY(since.first().startsWith(CanonicalPath(gear) + QStringLiteral("\treleased\t")));
    QCOMPARE(
        History(fixture.Home(), {QStringLiteral("--since"), QStringLiteral("2999-01-01")}).records,
        QStringList());
    const AdminOutcome wrong =
        RunAdmin(fixture.Home(), {QStringLiteral("history"), "--since", "last tuesday"});
    QCOMPARE(wrong.exitCode, 2);
    QVERIFY2(wrong.error.contains("--since needs a time"), qPrintable(wrong.error));
}

void HistoryTest::aMemberCannotRewriteTheHistory_data() {
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("refusal");  // a part of the database's error
    QTest::newRow("update history") << "UPDATE mirrow_history SET holder_after = 'eve'"
                                    << "permission denied";
    QTest::newRow("delete history") << "DELETE FROM mirrow_history"
                                    << "permission denied";
    QTest::newRow("truncate history") << "TRUNCATE mirrow_history"
                                      << "permission denied";
    QTest::newRow("add history")
        << "INSERT INTO mirrow_history (at, path, change) VALUES (0, '/x', 'reserved')"
        << "permission denied";
    QTest::newRow("lower a version") << "UPDATE mirrow_documents SET version = version - 1"
                                     << "permission denied";
    QTest::newRow("delete a document") << "DELETE FROM mirrow_documents"
                                       << "permission denied";
    QTest::newRow("hold under the marker")
        << "UPDATE mirrow_documents SET reserved_by = 'Available'"
        << "permission denied";
}

// A member's own connection, with the rights that init-database --member gives, tries to cover
// its tracks; the history and the versions stay as they were.
void HistoryTest::aMemberCannotRewriteTheHistory() {
    QFETCH(QString, statement);
    QFETCH(QString, refusal);
    HostFixture fixture;
    if (!fixture.UsesPostgres()) {
        QSKIP("a member's role exists on PostgreSQL only");
    }
    const QString memberSetting =
        WithSearchPath(qEnvironmentVariable("KORVANE_TEST_PG_MEMBER"), fixture.schema->Name());
    QVERIFY2(!memberSetting.isEmpty(),
             "KORVANE_TEST_PG_MEMBER (start-test-postgres.sh) is not set");
    const AdminOutcome granted = RunAdmin(
        fixture.Home(), {"init-database", "--member", ParseDatabaseSetting(memberSetting).user});
    QVERIFY2(granted.exitCode == 0, qPrintable(granted.error));
    const QString gear = fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    const auto anna = fixture.SharedServer(QStringLiteral("anna"));
    anna->Open(gear)->ReserveForWrite(true);
    anna->Open(gear)->ReleaseReservation();
    const QStringList before = History(fixture.Home()).records;
    QCOMPARE(before.size(), 2);

    const QString error = TestDatabase(memberSetting).Exec(statement);
    QVERIFY2(error.contains(refusal), qPrintable(error));
    QCOMPARE(TestDatabase(fixture.schema->Setting())
                 .Exec(QStringLiteral("UPDATE mirrow_history SET holder_after = 'eve'"))
                 .contains(QStringLiteral("never changed")),
             true);  // nor can the owner, short of dropping the triggers
    QCOMPARE(History(fixture.Home()).records, before);
    QCOMPARE(fixture.Server()->Open(gear)->ReservedVersion(), 2);
}

// A member changes a document only through the store's functions, and the database records the
// change under the member's role; the system account is the account the call states, whatever
// the member's session set for the history itself.
void HistoryTest::aMembersChangeIsRecordedUnderItsRoleWithTheAccountItStated() {
    HostFixture fixture;
    if (!fixture.UsesPostgres()) {
        QSKIP("a member's role exists on PostgreSQL only");
    }
    const QString memberSetting =
        WithSearchPath(qEnvironmentVariable("KORVANE_TEST_PG_MEMBER"), fixture.schema->Name());
    const QString member = ParseDatabaseSetting(memberSetting).user;
    QVERIFY(RunAdmin(fixture.Home(), {"init-database", "--member", member}).exitCode == 0);
    const QString gear = fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    const QString bensHome = fixture.Path(QStringLiteral("ben-home"));
    {
        const ScopedVariable asMember(kDatabaseVariable, memberSetting);
        const auto ben = MirrowServer::Create(bensHome);
        ben->ProjectManager().SetActiveProjectFile(
            fixture.WriteProject(QStringLiteral("Shared.kpj"), QStringLiteral("Shared")));
        ben->SetSessionUserName(QStringLiteral("ben"));
        ben->Open(gear)->ReserveForWrite(true);
    }
    const QString path = CanonicalPath(gear);
    const TestDatabase byHand(memberSetting);
    QCOMPARE(byHand.Exec(QStringLiteral("SET mirrow.account = 'root'")), QString());
    QCOMPARE(byHand.Exec(QStringLiteral("SET mirrow.reason = 'forged'")), QString());
    QCOMPARE(byHand.Exec(QStringLiteral("SELECT * FROM mirrow_release(ARRAY['%1'], 'ben', "
                                        "'bens-laptop', NULL)")
                             .arg(path)),
             QString());
    QCOMPARE(History(fixture.Home()).records,
             QStringList({Record({path, "reserved", "", "ben", "", "1", LoginName(), member}),
                          Record({path, "released", "ben", "", "1", "2", "bens-laptop", member})}));
    QVERIFY(!fixture.Server()->Open(gear)->IsReserved());
}

QTEST_GUILESS_MAIN(HistoryTest)
#include "tst_history.moc"
