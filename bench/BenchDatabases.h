#pragma once

// The databases the benchmarks measure in and against: PostgreSQL in a schema of its own, bare
// statements for the floors, and a relay that counts the round trips to PostgreSQL.

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <atomic>
#include <memory>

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

private:
    QString name_;
    QString setting_;
};

// `setting` with one more keyword, which takes the place of one given before.
QString WithConnectionOption(const QString& setting, const QString& name, const QString& value);

// Relays PostgreSQL connections from a second loopback address, on the database's own port, to
// the database, and counts the round trips the clients make: every message after which a client
// waits for the server's answer (Sync, Query, FunctionCall, the start-up and authentication
// messages). The connections keep their host and port, so ~/.pgpass and PGPASSFILE still match
// them; only libpq's "hostaddr" leads them to the relay.
class RoundTripCounter {
public:
    // Raises MirrowError when the database cannot be relayed (a local socket, several hosts, no
    // free loopback address on that port).
    explicit RoundTripCounter(const QString& setting);
    ~RoundTripCounter();
    RoundTripCounter(const RoundTripCounter&) = delete;
    RoundTripCounter& operator=(const RoundTripCounter&) = delete;

    // The connection string that goes through the relay.
    QString Setting() const { return setting_; }
    long long RoundTrips() const { return roundTrips_.load(); }
    // True once a connection was encrypted: its messages cannot be counted.
    bool SawEncryptedConnection() const { return encrypted_.load(); }

private:
    struct Relay;
    QString setting_;
    std::atomic<long long> roundTrips_{0};
    std::atomic<bool> encrypted_{false};
    std::unique_ptr<Relay> relay_;
};
