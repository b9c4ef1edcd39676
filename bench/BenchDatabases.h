#pragma once

// The databases the benchmarks measure in and against: PostgreSQL in a schema of its own, and
// bare statements for the floors. The relay that counts round trips (and holds answers back for
// a link's latency) is tests/support/RoundTripRelay.h.

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <memory>

#include "../tests/support/RoundTripRelay.h"

// The PostgreSQL database that KORVANE_BENCH_PG, else the tests' KORVANE_TEST_PG, names; ""
// when neither is set, which a note says, with `unmeasured`: what is not measured then.
QString BenchDatabase(const QString& unmeasured);

// One Qt SQL connection of the benchmark, removed when the object goes; each failing statement
// raises MirrowError.
class BenchConnection {
public:
    // PostgreSQL through the connection string `setting`.
    static std::unique_ptr<BenchConnection> Postgres(const QString& setting);
    // The SQLite file `file` in WAL mode with synchronous=NORMAL, as the store keeps its own.
    static std::unique_ptr<BenchConnection> SqliteWal(const QString& file);
    ~BenchConnection();
    BenchConnection(const BenchConnection&) = delete;
    BenchConnection& operator=(const BenchConnection&) = delete;

    void Exec(const QString& sql);
    QSqlQuery Prepare(const QString& sql);
    void Run(QSqlQuery& query);
    QSqlDatabase Database() const;

private:
    BenchConnection();
    void Open();
    QString name_;
};

// A PostgreSQL schema of its own for the benchmark, with the store's tables, dropped at the end.
class BenchSchema {
public:
    explicit BenchSchema(const QString& database);
    ~BenchSchema();
    BenchSchema(const BenchSchema&) = delete;
    BenchSchema& operator=(const BenchSchema&) = delete;
    // The connection string that puts the store in this schema.
    QString Setting() const { return setting_; }
    QString Name() const { return name_; }

private:
    QString name_;
    QString setting_;
};
