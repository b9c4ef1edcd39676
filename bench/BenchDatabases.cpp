#include "BenchDatabases.h"

#include <QCoreApplication>
#include <QSqlError>
#include <QVariant>
#include <cstdio>

#include "Bench.h"
#include "MirrowDatabase.h"
#include "MirrowServer.h"
#include "MirrowStore.h"

QString BenchDatabase(const QString& unmeasured) {
    const QString bench = qEnvironmentVariable("KORVANE_BENCH_PG");
    const QString database = bench.isEmpty() ? qEnvironmentVariable("KORVANE_TEST_PG") : bench;
    if (database.isEmpty()) {
        Note(QStringLiteral("PostgreSQL: %1; KORVANE_BENCH_PG names a database for it "
                            "(scripts/start-test-postgres.sh starts one)")
                 .arg(unmeasured));
    }
    return database;
}

BenchConnection::BenchConnection() {
    static int connections = 0;
    name_ = QStringLiteral("bench%1").arg(++connections);
}

// Through Qt's PostgreSQL driver, whose prepared statements make the floors the least work of
// the database; the store itself talks through libpq, without them.
std::unique_ptr<BenchConnection> BenchConnection::Postgres(const QString& setting) {
    std::unique_ptr<BenchConnection> connection(new BenchConnection);
    const DatabaseSetting parsed = ParseDatabaseSetting(setting);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection->name_);
    db.setHostName(parsed.host);
    db.setPort(parsed.port);
    db.setDatabaseName(parsed.databaseName);
    db.setUserName(parsed.user);
    db.setPassword(parsed.password);
    QStringList options;
    for (const auto& [key, value] : parsed.options) {
        QString quoted = value;
        quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
        quoted.replace(QLatin1Char('\''), QLatin1String("\\'"));
        options.append(key + QStringLiteral("='") + quoted + QLatin1Char('\''));
    }
    db.setConnectOptions(options.join(QLatin1Char(' ')));
    connection->Open();
    connection->Exec(QStringLiteral("SET client_min_messages = warning"));
    return connection;
}

std::unique_ptr<BenchConnection> BenchConnection::SqliteWal(const QString& file) {
    std::unique_ptr<BenchConnection> connection(new BenchConnection);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection->name_);
    db.setDatabaseName(file);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    connection->Open();
    connection->Exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    connection->Exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    return connection;
}

BenchConnection::~BenchConnection() {
    QSqlDatabase::database(name_, false).close();
    QSqlDatabase::removeDatabase(name_);
}

void BenchConnection::Open() {
    QSqlDatabase db = Database();
    if (!db.open()) {
        throw MirrowError(QStringLiteral("the bench's connection to %1 failed: %2")
                              .arg(db.databaseName(), db.lastError().text()));
    }
}

QSqlDatabase BenchConnection::Database() const {
    return QSqlDatabase::database(name_, false);
}

void BenchConnection::Exec(const QString& sql) {
    QSqlQuery query(Database());
    if (!query.exec(sql)) {
        throw MirrowError(QStringLiteral("\"%1\" failed: %2").arg(sql, query.lastError().text()));
    }
}

QSqlQuery BenchConnection::Prepare(const QString& sql) {
    QSqlQuery query(Database());
    query.setForwardOnly(true);
    if (!query.prepare(sql)) {
        throw MirrowError(QStringLiteral("\"%1\" failed: %2").arg(sql, query.lastError().text()));
    }
    return query;
}

void BenchConnection::Run(QSqlQuery& query) {
    if (!query.exec()) {
        throw MirrowError(
            QStringLiteral("\"%1\" failed: %2").arg(query.lastQuery(), query.lastError().text()));
    }
}

BenchSchema::BenchSchema(const QString& database)
    : name_(QStringLiteral("mirrow_bench_%1").arg(QCoreApplication::applicationPid())),
      setting_(WithSearchPath(database, name_)) {
    BenchConnection::Postgres(database)->Exec(QStringLiteral("CREATE SCHEMA %1").arg(name_));
    MirrowStore::CreateDatabaseSchema(setting_);
}

BenchSchema::~BenchSchema() {
    try {
        BenchConnection::Postgres(setting_)->Exec(
            QStringLiteral("DROP SCHEMA %1 CASCADE").arg(name_));
    } catch (const MirrowError& error) {
        std::printf("  the schema %s is left behind: %s\n", qPrintable(name_), error.what());
    }
}
