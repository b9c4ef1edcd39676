#pragma once

// The databases the benchmarks measure in and against: PostgreSQL in a schema of its own, and
// bare statements for the floors. The relay that counts round trips (and holds answers back for
// a link's latency) is tests/support/RoundTripRelay.h.

#include <QByteArray>
#include <QString>
#include <memory>
#include <vector>

#include "../tests/support/RoundTripRelay.h"

// The PostgreSQL database that KORVANE_BENCH_PG, else the tests' KORVANE_TEST_PG, names; ""
// when neither is set, which a note says, with `unmeasured`: what is not measured then.
QString BenchDatabase(const QString& unmeasured);

// A bare connection of the benchmark for the floors: SQLite through its own C interface,
// PostgreSQL through libpq, with nothing of the store's code or Qt's drivers in between. A
// statement's places are $1, $2, ... in the order they appear, each given as text; each failing
// statement raises MirrowError.
class FloorDatabase {
public:
    // PostgreSQL through the connection string `setting`.
    static std::unique_ptr<FloorDatabase> Postgres(const QString& setting);
    // The SQLite file `file` in WAL mode with synchronous=NORMAL, as the store keeps its own.
    static std::unique_ptr<FloorDatabase> SqliteWal(const QString& file);
    virtual ~FloorDatabase() = default;

    virtual void Exec(const QString& sql) = 0;
    // Keeps `sql` as the statement `name`, prepared once.
    virtual void Prepare(const QByteArray& name, const QString& sql) = 0;
    // Runs the statement `name` with `values`; the first value of its first row ("" for none).
    virtual QByteArray Run(const QByteArray& name, const std::vector<QByteArray>& values) = 0;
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
