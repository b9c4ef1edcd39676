// A team's PostgreSQL database that goes away or stops answering while the server works: each
// on a PostgreSQL server of the test's own, stopped as an administrator stops it, or frozen with
// SIGSTOP.

#include "DocumentIdentity.h"
#include "HostFixture.h"
#include "StoreAdministration.h"
#include "ThrowawayPostgres.h"

#include <signal.h>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTest>

class DatabaseFaultsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void aStoppedDatabaseIsWaitedForWithinTheTimeLimit();
    void aFrozenDatabaseFailsTheStepInTime();
    void aStepAfterTheDatabaseWasLostTakesNoEffect();
    void aStatementLeftWaitingCannotChangeWhatWasReadSince();
    void aDatabaseWithoutAFreeConnectionIsSaidPlainly();

private:
    // A fixture whose shared state is in the database of the test's own server, with `limit`
    // as the server's time limit, and anna's session with the document Gear.kpt open.
    struct Team {
        Team(const ThrowawayPostgres& postgres, const QString& limitMs)
            : database(kDatabaseVariable, postgres.Setting()),
              passwords("PGPASSFILE", postgres.PasswordFile()),
              limit("KORVANE_MIRROW_TIME_LIMIT_MS", limitMs),
              path(fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"))),
              server(fixture.SharedServer(QStringLiteral("anna"))),
              document(server->Open(path)) {}
        HostFixture fixture;
        ScopedVariable database;
        ScopedVariable passwords;
        ScopedVariable limit;
        QString path;
        std::unique_ptr<MirrowServer> server;
        std::shared_ptr<MirrowDocument> document;
    };

    // The holder that the database itself records for `path`, once no other session is
    // connected to it when `othersEndFirst`.
    QString HolderInTheDatabase(const QString& path, bool othersEndFirst) const;
    // The process of the database that serves the one session of a server there.
    qint64 SessionProcess() const;

    std::unique_ptr<ThrowawayPostgres> postgres_;
};

void DatabaseFaultsTest::initTestCase() {
    postgres_ = std::make_unique<ThrowawayPostgres>();
    REQUIRE_POSTGRES(postgres_->Problem());
    const ScopedVariable passwords("PGPASSFILE", postgres_->PasswordFile());
    StoreAdministration(postgres_->Setting()).CreateSchema();
}

void DatabaseFaultsTest::cleanupTestCase() {
    postgres_.reset();
}

QString DatabaseFaultsTest::HolderInTheDatabase(const QString& path, bool othersEndFirst) const {
    const ScopedVariable passwords("PGPASSFILE", postgres_->PasswordFile());
    const PostgresClient database(postgres_->Setting());
    if (!database.Problem().isEmpty()) {
        return QStringLiteral("<cannot connect: %1>").arg(database.Problem());
    }
    QElapsedTimer waited;
    waited.start();
    while (othersEndFirst && waited.elapsed() < 30000 &&
           database.Value(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                         "current_database() AND backend_type = 'client backend' "
                                         "AND pid <> pg_backend_pid()")) != QLatin1String("0")) {
        QTest::qWait(20);
    }
    return database.Value(
        QStringLiteral("SELECT reserved_by FROM mirrow_documents WHERE path = $1"),
        {CanonicalPath(path)});
}

// Stopped while a document is open and started again two seconds later: the reservation waits
// for it and is made, and the document shows what the database holds.
void DatabaseFaultsTest::aStoppedDatabaseIsWaitedForWithinTheTimeLimit() {
    const Team team(*postgres_, QStringLiteral("20000"));
    const auto& document = team.document;
    QVERIFY(postgres_->Halt());
    QProcess resume;
    resume.start(QStringLiteral("sh"), postgres_->Later(2, QStringLiteral("resume")));
    QCOMPARE(ErrorOf([&] { document->ReserveForWrite(true); }),
             QStringLiteral("<no error raised>"));
    QVERIFY(resume.waitForFinished(60000));
    QVERIFY(document->IsCurrent());
    QCOMPARE(document->ReservedBy(), QStringLiteral("anna"));
    QCOMPARE(HolderInTheDatabase(team.path, false), QStringLiteral("anna"));
}

// Frozen: past the time limit the step fails saying so, and whether it took effect is not known.
// Once the database answers again, the same session reads what it holds.
void DatabaseFaultsTest::aFrozenDatabaseFailsTheStepInTime() {
    const Team team(*postgres_, QStringLiteral("1000"));
    const auto& document = team.document;
    QVERIFY(postgres_->Freeze());
    // Lets go of a server that waits for the answer, so that it fails here rather than hangs.
    QProcess thaw;
    thaw.start(QStringLiteral("sh"), postgres_->Later(30, QStringLiteral("thaw")));
    const QString error = ErrorOf([&] { document->ReserveForWrite(true); });
    QVERIFY(postgres_->Thaw());
    thaw.kill();
    thaw.waitForFinished();
    QCOMPARE(error, QStringLiteral("The document server's shared store \"%1\" did not answer in "
                                   "time (within 1 s).")
                        .arg(ParseDatabaseSetting(postgres_->Setting()).Description()));
    QVERIFY(!document->IsCurrent());

    // The server's session let go of its connection; the frozen backend finishes its work.
    const QString holder = HolderInTheDatabase(team.path, true);
    qInfo("the frozen reservation %s once the database went on",
          holder.isEmpty() ? "was lost" : "was made");
    const auto again = team.server->Open(team.path);
    QVERIFY(again->IsCurrent());
    QCOMPARE(again->ReservedBy(), holder);
}

// Stopped for longer than the time limit: the step that lost it is in doubt. A later step fails
// before it reaches the database, so it took no effect and the state read before holds. Asked
// to, the server waits for the database again within the time limit.
void DatabaseFaultsTest::aStepAfterTheDatabaseWasLostTakesNoEffect() {
    const Team team(*postgres_, QStringLiteral("3000"));
    const auto later = team.server->Open(
        team.fixture.WriteDocument(QStringLiteral("Shaft.kpt"), QStringLiteral("Shaft")));
    QVERIFY(postgres_->Halt());
    const QString unreachable =
        QStringLiteral("The document server's shared store \"%1\" cannot be opened")
            .arg(ParseDatabaseSetting(postgres_->Setting()).Description());
    QVERIFY(ErrorOf([&] { team.document->ReserveForWrite(true); }).startsWith(unreachable));
    QVERIFY(!team.document->IsCurrent());
    QVERIFY(ErrorOf([&] { later->ReserveForWrite(true); }).startsWith(unreachable));
    QVERIFY(later->IsCurrent());
    QVERIFY(!later->IsReserved());

    QVERIFY(ErrorOf([&] { team.server->WaitForStore(); }).startsWith(unreachable));
    QProcess resume;
    resume.start(QStringLiteral("sh"), postgres_->Later(1, QStringLiteral("resume")));
    QCOMPARE(ErrorOf([&] { team.server->WaitForStore(); }), QStringLiteral("<no error raised>"));
    QVERIFY(resume.waitForFinished(60000));
    QVERIFY(team.server->Open(team.path)->IsCurrent());
    QCOMPARE(HolderInTheDatabase(team.path, false), QString());
}

// The database's process of the server's session stops (as under a load that starves it) with a
// reservation on its way: past the time limit the server leaves that session and reads the
// document in a new one. What it read must stay the database's once the old process goes on.
void DatabaseFaultsTest::aStatementLeftWaitingCannotChangeWhatWasReadSince() {
    const Team team(*postgres_, QStringLiteral("1000"));
    const qint64 backend = SessionProcess();
    QVERIFY(backend > 0);
    QCOMPARE(::kill(static_cast<pid_t>(backend), SIGSTOP), 0);
    QVERIFY(ErrorOf([&] {
                team.document->ReserveForWrite(true);
            }).contains(QStringLiteral("did not answer in time")));
    QProcess goOn;
    goOn.start(QStringLiteral("sh"),
               {QStringLiteral("-c"), QStringLiteral("sleep 0.3; kill -CONT %1").arg(backend)});
    const auto again = team.server->Open(team.path);
    QVERIFY(goOn.waitForFinished(60000));
    ::kill(static_cast<pid_t>(backend), SIGCONT);
    QVERIFY(again->IsCurrent());
    QCOMPARE(HolderInTheDatabase(team.path, true), again->ReservedBy());
}

// A database at its limit of connections (max_connections, here its own limit) refuses the next
// one with PostgreSQL's words for an administrator; the member reads what it means and what
// helps.
void DatabaseFaultsTest::aDatabaseWithoutAFreeConnectionIsSaidPlainly() {
    const ScopedVariable passwords("PGPASSFILE", postgres_->PasswordFile());
    const PostgresClient last(postgres_->Setting());
    const QString database = ParseDatabaseSetting(postgres_->Setting()).databaseName;
    QCOMPARE(last.Exec(QStringLiteral("ALTER DATABASE %1 CONNECTION LIMIT 1").arg(database)),
             QString());
    const auto unlimited = qScopeGuard(
        [&] { last.Exec(QStringLiteral("ALTER DATABASE %1 CONNECTION LIMIT -1").arg(database)); });
    HostFixture fixture;
    const ScopedVariable team(kDatabaseVariable, postgres_->Setting());
    QCOMPARE(ErrorOf([&] { MirrowServer::Create(fixture.Home()); }),
             QStringLiteral("The document server's shared store \"%1\" cannot be opened: the "
                            "team's database has no free connection. An administrator raises its "
                            "max_connections, or puts a connection pooler (PgBouncer) in front of "
                            "it.")
                 .arg(ParseDatabaseSetting(postgres_->Setting()).Description()));
}

qint64 DatabaseFaultsTest::SessionProcess() const {
    const ScopedVariable passwords("PGPASSFILE", postgres_->PasswordFile());
    return PostgresClient(postgres_->Setting())
        .Value(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE datname = "
                              "current_database() AND backend_type = 'client backend' "
                              "AND pid <> pg_backend_pid()"))
        .toLongLong();
}

QTEST_GUILESS_MAIN(DatabaseFaultsTest)
#include "tst_databasefaults.moc"
