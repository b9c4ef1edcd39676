/*
 * Gives the benchmarks a PostgreSQL schema that lasts as long as one object, and two thin
 * connections whose timings serve as floors. A caller gets a floor from one of the two factories,
 * prepares statements under names, then runs them by those names. A statement that fails ends in
 * FloorFailed, which turns the library's message into a MirrowError. BenchSchema works through the
 * PostgreSQL floor too: it creates the schema before the store puts its tables there, and drops it
 * on destruction.
 */
#include "BenchDatabases.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <QCoreApplication>
#include <QVariant>
#include <cstdio>

#include "../tests/support/SearchPath.h"
#include "Bench.h"
#include "MirrowDatabase.h"
#include "MirrowServer.h"
#include "MirrowStore.h"

QString BenchDatabase(const QString& unmeasured) {
    const QString bench = qEnvironmentVariable("KORVANE_BENCH_PG");
    // An empty KORVANE_BENCH_PG counts as unset, so the tests' database is used then.
    const QString database = bench.isEmpty() ? qEnvironmentVariable("KORVANE_TEST_PG") : bench;
    if (database.isEmpty()) {
        Note(QStringLiteral("PostgreSQL: %1; KORVANE_BENCH_PG names a database for it "
                            "(scripts/start-test-postgres.sh starts one)")
                 .arg(unmeasured));
    }
    return database;
}

namespace {

// Being noreturn lets Statement end without a return value. Callers free what they hold and copy
// the library's message first, because nothing after the call runs.
[[noreturn]] void FloorFailed(const QString& what, const QString& why) {
    throw MirrowError(QStringLiteral("the floor's \"%1\" failed: %2").arg(what, why));
}

class PostgresFloor : public FloorDatabase {
public:
    explicit PostgresFloor(const QString& setting)
        : connection_(PQconnectdb(setting.toUtf8().constData())) {
        if (PQstatus(connection_) != CONNECTION_OK) {
            // The message belongs to the connection, so it is copied before PQfinish. The
            // destructor does not run for a constructor that throws, hence the PQfinish here.
            const QString why = QString::fromUtf8(PQerrorMessage(connection_)).trimmed();
            PQfinish(connection_);
            FloorFailed(QStringLiteral("connection"), why);
        }
        // Without a processor of its own, libpq writes notices to standard error, among the
        // printed figures on a terminal.
        PQsetNoticeProcessor(
            connection_, [](void*, const char*) {}, nullptr);
    }
    ~PostgresFloor() override { PQfinish(connection_); }
    PostgresFloor(const PostgresFloor&) = delete;
    PostgresFloor& operator=(const PostgresFloor&) = delete;

    void Exec(const QString& sql) override {
        Take(PQexec(connection_, sql.toUtf8().constData()), sql);
    }
    void Prepare(const QByteArray& name, const QString& sql) override {
        Take(PQprepare(connection_, name.constData(), sql.toUtf8().constData(), 0, nullptr), sql);
    }
    QByteArray Run(const QByteArray& name, const std::vector<QByteArray>& values) override {
        // These pointers borrow from `values`, which outlives the blocking call. Passing no
        // lengths makes libpq read each text up to its zero byte; an empty value arrives as an
        // empty string, not as NULL.
        std::vector<const char*> texts;
        for (const QByteArray& value : values) {
            texts.push_back(value.constData());
        }
        return Take(PQexecPrepared(connection_, name.constData(), static_cast<int>(texts.size()),
                                   texts.data(), nullptr, nullptr, 0),
                    QString::fromLatin1(name));
    }

private:
    // Owns `result` and clears it on both paths. A query without rows still reports
    // PGRES_TUPLES_OK, so it passes and yields "". A NULL in the first field also yields "".
    QByteArray Take(PGresult* result, const QString& what) {
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            const QString why = QString::fromUtf8(PQresultErrorMessage(result)).trimmed();
            PQclear(result);
            FloorFailed(what, why);
        }
        const QByteArray first = PQntuples(result) > 0 && PQnfields(result) > 0
                                     ? QByteArray(PQgetvalue(result, 0, 0))
                                     : QByteArray();
        PQclear(result);
        return first;
    }

    PGconn* connection_;
};

class SqliteFloor : public FloorDatabase {
public:
    explicit SqliteFloor(const QString& file) {
        // SQLite usually hands back a handle even when opening fails; it holds the message and
        // still has to be closed.
        if (sqlite3_open(file.toUtf8().constData(), &db_) != SQLITE_OK) {
            const QString why = QString::fromUtf8(sqlite3_errmsg(db_));
            sqlite3_close(db_);
            FloorFailed(file, why);
        }
        sqlite3_busy_timeout(db_, 5000);
        Exec(QStringLiteral("PRAGMA journal_mode=WAL"));
        Exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    }
    ~SqliteFloor() override {
        // Statements go first: sqlite3_close refuses to close a connection that still has some.
        for (const auto& [name, statement] : statements_) {
            sqlite3_finalize(statement);
        }
        sqlite3_close(db_);
    }
    SqliteFloor(const SqliteFloor&) = delete;
    SqliteFloor& operator=(const SqliteFloor&) = delete;

    void Exec(const QString& sql) override {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.toUtf8().constData(), nullptr, nullptr, &error) != SQLITE_OK) {
            const QString why = QString::fromUtf8(error);
            sqlite3_free(error);
            FloorFailed(sql, why);
        }
    }
    void Prepare(const QByteArray& name, const QString& sql) override {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.toUtf8().constData(), -1, &statement, nullptr) !=
            SQLITE_OK) {
            FloorFailed(sql, QString::fromUtf8(sqlite3_errmsg(db_)));
        }
        statements_.emplace_back(name, statement);
    }
    QByteArray Run(const QByteArray& name, const std::vector<QByteArray>& values) override {
        sqlite3_stmt* statement = Statement(name);
        for (size_t at = 0; at < values.size(); ++at) {
            // SQLite counts places from 1, so values[0] fills the first. sqlite3_reset keeps
            // bindings, so a place left without a value would reuse the one from the previous run.
            sqlite3_bind_text(statement, static_cast<int>(at) + 1, values[at].constData(),
                              static_cast<int>(values[at].size()), SQLITE_TRANSIENT);
        }
        QByteArray first;
        int step = sqlite3_step(statement);
        if (step == SQLITE_ROW) {
            // Copied at once, because the next step invalidates the column's text.
            first = QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
            // Steps through the remaining rows so that the whole query is paid for, as
            // PQexecPrepared does: three rows take four steps, the last giving SQLITE_DONE.
            while (step == SQLITE_ROW) {
                step = sqlite3_step(statement);
            }
        }
        // Resetting before the check leaves the statement ready for another run even after a
        // failure; the failed step's error stays readable.
        sqlite3_reset(statement);
        if (step != SQLITE_DONE) {
            FloorFailed(QString::fromLatin1(name), QString::fromUtf8(sqlite3_errmsg(db_)));
        }
        return first;
    }

private:
    // Returns the first match, so names have to be distinct within a connection.
    sqlite3_stmt* Statement(const QByteArray& name) const {
        for (const auto& [known, statement] : statements_) {
            if (known == name) {
                return statement;
            }
        }
        FloorFailed(QString::fromLatin1(name), QStringLiteral("no such statement"));
    }

    sqlite3* db_ = nullptr;
    std::vector<std::pair<QByteArray, sqlite3_stmt*>> statements_;
};

}  // namespace

std::unique_ptr<FloorDatabase> FloorDatabase::Postgres(const QString& setting) {
    auto floor = std::make_unique<PostgresFloor>(setting);
    floor->Exec(QStringLiteral("SET client_min_messages = warning"));
    return floor;
}

std::unique_ptr<FloorDatabase> FloorDatabase::SqliteWal(const QString& file) {
    return std::make_unique<SqliteFloor>(file);
}

// The process id keeps simultaneous runs apart: process 4711 uses mirrow_bench_4711. Two of these
// objects alive in one process would clash at CREATE SCHEMA. `setting_` is built from `name_`, so
// the members' declaration order matters.
BenchSchema::BenchSchema(const QString& database)
    : name_(QStringLiteral("mirrow_bench_%1").arg(QCoreApplication::applicationPid())),
      setting_(WithSearchPath(database, name_)) {
    FloorDatabase::Postgres(database)->Exec(QStringLiteral("CREATE SCHEMA %1").arg(name_));
    MirrowStore::CreateDatabaseSchema(setting_);
}

BenchSchema::~BenchSchema() {
    // A destructor must not let the exception out, which would end the program, so a failed drop
    // is only printed.
    try {
        FloorDatabase::Postgres(setting_)->Exec(
            QStringLiteral("DROP SCHEMA %1 CASCADE").arg(name_));
    } catch (const MirrowError& error) {
        std::printf("  the schema %s is left behind: %s\n", qPrintable(name_), error.what());
    }
}
