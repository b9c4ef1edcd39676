#pragma once

// One database of MirrowStore: the home's SQLite file, or the PostgreSQL database of the shared
// state, with how its failures read, and the failures that the store waits out or reconnects
// after.

#include "MirrowDatabase.h"
#include "MirrowServer.h"
#include "StatementWatch.h"

#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QString>
#include <QThread>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

class QSqlError;
class QSqlQuery;

// A store held by another process for longer than the busy timeout.
class StoreBusy : public MirrowError {
public:
    using MirrowError::MirrowError;
};

// A PostgreSQL database whose connection is gone: it restarted, or the network broke.
class StoreUnreachable : public MirrowConnectionLost {
public:
    using MirrowConnectionLost::MirrowConnectionLost;
};

// A PostgreSQL database that did not answer within the time limit: whether the statement took
// effect is not known until it answers again.
class StoreTimedOut : public MirrowTimedOut {
public:
    using MirrowTimedOut::MirrowTimedOut;
};

// The home's store whose disk has no room left.
class StoreFull : public MirrowError {
public:
    using MirrowError::MirrowError;
};

// A statement that the database refused or could not run: neither a lost connection nor a busy
// store.
class StoreStatementFailed : public MirrowError {
public:
    using MirrowError::MirrowError;
};

// Runs `attempt` again while it raises `Refusal`, until `limitMs` would pass; then the refusal
// passes on.
template <typename Refusal>
void RetryWithin(int limitMs, int pauseMs, const std::function<void()>& attempt) {
    QElapsedTimer waited;
    waited.start();
    while (true) {
        try {
            attempt();
            return;
        } catch (const Refusal&) {
            if (waited.elapsed() + pauseMs > limitMs) {
                throw;
            }
            QThread::msleep(pauseMs);
        }
    }
}

// KORVANE_MIRROW_BUSY_TIMEOUT_MS: how long a store held by another process is waited for.
int BusyTimeoutFromEnvironment();
// KORVANE_MIRROW_TIME_LIMIT_MS: the client's own limit for every statement on PostgreSQL.
int TimeLimitFromEnvironment();
// The system account of this process.
QString LoginName();
[[noreturn]] void StoreUnreadable(const QString& file, const QString& reason);
// A new name for a Qt SQL connection.
QString NewConnectionName();

struct StoreConnection {
    StoreConnection(QString connectionName, QString shown, int busyTimeout, int timeLimit)
        : name(std::move(connectionName)),
          shownName(std::move(shown)),
          busyTimeoutMs(busyTimeout),
          timeLimitMs(timeLimit) {}
    ~StoreConnection() { Remove(); }
    StoreConnection(const StoreConnection&) = delete;
    StoreConnection& operator=(const StoreConnection&) = delete;

    QSqlDatabase Database() const { return QSqlDatabase::database(name); }
    void OpenSqlite(const QString& file) const;
    // Sets the connection's database to the PostgreSQL of `setting`, with its statement watch.
    void UsePostgres(const QString& setting);
    void OpenPostgres();
    void OpenSession();
    // Ends the database's session of a connection dropped before, and waits until it has ended,
    // so that a statement it was given can no longer take effect after what is read next.
    void EndFormerSession(const QString& former) const;
    void Remove() const;
    void Prepare(QSqlQuery& query, const QString& sql) const;
    void Run(QSqlQuery& query) const;
    // Binds `values` to a prepared statement's places, in their order.
    void Bind(QSqlQuery& query, const QVariantList& values) const;
    // Prepares `sql`, binds `values` to its places in their order and runs it.
    QSqlQuery Query(const QString& sql, const QVariantList& values = {}) const;
    void RunSql(const QString& sql) const;
    // SQLite: IMMEDIATE takes the write lock at once, so two processes creating a new store one
    // after the other cannot meet in the middle. PostgreSQL: an advisory lock does the same.
    void RunInTransaction(const std::function<void()>& change) const;
    // Runs `work` within the time limit on PostgreSQL; past it raises StoreTimedOut, and the
    // connection is cut.
    void Watched(const std::function<void()>& work) const;
    [[noreturn]] void Fail(const QSqlQuery& query) const;
    [[noreturn]] void Full() const;
    // SQLite: folds the write-ahead log back into the store and truncates it, giving its room on
    // the disk back; false when another connection held the store meanwhile.
    bool FoldBackLog() const;

    QString name;       // of the Qt SQL connection
    QString shownName;  // the file, or the database without its secrets
    int busyTimeoutMs;
    int timeLimitMs;
    std::optional<DatabaseSetting> postgres;  // set for a PostgreSQL database
    QString session;  // PostgreSQL: of the database's process that serves the connection
    std::unique_ptr<StatementWatch> watch;  // PostgreSQL only

private:
    [[noreturn]] void FailSqlite(const QSqlError& error) const;
    [[noreturn]] void FailPostgres(const QSqlError& error) const;
    [[noreturn]] void Busy() const;
    [[noreturn]] void TimedOut() const;
};
