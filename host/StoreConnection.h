#pragma once

// One database of the store (StoreDatabases.h): the home's SQLite file, or the PostgreSQL
// database of the shared state, with how its failures read, and the failures that the store
// waits out or reconnects after.

#include "MirrowDatabase.h"
#include "MirrowServer.h"
#include "PostgresConnection.h"

#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QThread>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSqlError;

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

// The rows that a statement gave, read in their order as Qt's QSqlQuery reads them: next()
// moves to the next row, value(column) reads a column of it. On SQLite the statement runs on as
// its rows are read and ends when they go (or at finish()), so that the connection holds no
// read snapshot; on PostgreSQL they came whole.
class StoreRows {
public:
    StoreRows() = default;
    explicit StoreRows(QSqlQuery query);
    explicit StoreRows(QSqlQuery* kept);  // a statement of the connection's, ended here
    explicit StoreRows(PostgresResult result);
    StoreRows(StoreRows&& other) noexcept;
    StoreRows& operator=(StoreRows&& other) noexcept;
    ~StoreRows();

    bool next();
    QVariant value(int column) const;
    int numRowsAffected() const;
    void finish();
    // SQLite: reading on failed (a change commits once its statement has run to its end).
    bool failed() const;

private:
    friend struct StoreConnection;
    QSqlQuery* Query();
    const QSqlQuery* Query() const;

    std::optional<QSqlQuery> own_;
    QSqlQuery* kept_ = nullptr;
    PostgresResult result_;
    int row_ = -1;
};

// A statement that a connection keeps for its life: prepared once on SQLite; on PostgreSQL its
// text, sent as the unnamed statement whenever it runs.
struct StoreStatement {
    QString sql;
    std::optional<QSqlQuery> prepared;
};

// A statement with the values of its places, to be sent with others.
struct StoreCall {
    QString sql;
    QVariantList values;
};

struct StoreConnection {
    StoreConnection(QString connectionName, QString shown, int busyTimeout, int timeLimit);
    ~StoreConnection() { Remove(); }
    StoreConnection(const StoreConnection&) = delete;
    StoreConnection& operator=(const StoreConnection&) = delete;

    // SQLite's connection of Qt's driver.
    QSqlDatabase Database() const { return QSqlDatabase::database(name); }
    void OpenSqlite(const QString& file) const;
    // Sets the connection's database to the PostgreSQL of `setting`, the setting `variable`.
    void UsePostgres(const QString& setting, const char* variable = kDatabaseVariable);
    // Connects to it within the time limit (the limit of connecting when it is shorter), as a
    // session of its own, named in its application_name.
    void OpenPostgres();
    // Ends the database's session of a connection dropped before, and waits until it has ended,
    // so that a statement it was given can no longer take effect after what is read next.
    void EndFormerSession(const QString& former) const;
    void Remove();
    // PostgreSQL: a setting that each transaction states for itself, from the next on.
    void SetTransactionSetting(const QString& settingName, const QString& value);
    void Prepare(StoreStatement& statement, const QString& sql) const;
    // Runs a kept statement with `values` in the order of its places.
    StoreRows Run(StoreStatement& statement, const QVariantList& values = {}) const;
    // Runs `sql` with `values` in the order of its places ("?").
    StoreRows Query(const QString& sql, const QVariantList& values = {}) const;
    // PostgreSQL: the same for a statement that needs none of the settings that each
    // transaction states (the search path among them: its names are qualified by schema), in a
    // transaction of its own that states none.
    StoreRows QueryWithoutSettings(const QString& sql, const QVariantList& values = {}) const;
    // Sends the statements together and gives each one's rows: on PostgreSQL in one round trip,
    // as one transaction unless they begin and end their own (the first failure then undoes
    // them all); on SQLite one after the other.
    std::vector<StoreRows> QueryTogether(const std::vector<StoreCall>& calls) const;
    void RunSql(const QString& sql) const;
    // SQLite: IMMEDIATE takes the write lock at once, so two processes creating a new store one
    // after the other cannot meet in the middle. PostgreSQL: an advisory lock does the same.
    void RunInTransaction(const std::function<void()>& change) const;
    // Runs `work` within the time limit on PostgreSQL: every statement of it waits no longer
    // than the limit from the start of `work`; past it raises StoreTimedOut, and the connection
    // is closed. Within another Watched the outer limit holds.
    void Watched(const std::function<void()>& work) const;
    [[noreturn]] void Fail(const StoreRows& rows) const;
    [[noreturn]] void Full() const;
    // SQLite: folds the write-ahead log back into the store and truncates it, giving its room on
    // the disk back; false when another connection held the store meanwhile.
    bool FoldBackLog() const;
    // PostgreSQL: the connection, null when it is not open.
    PostgresConnection* Postgres() const { return pg_.get(); }

    QString name;       // of the Qt SQL connection
    QString shownName;  // the file, or the database without its secrets
    int busyTimeoutMs;
    int timeLimitMs;
    std::optional<DatabaseSetting> postgres;  // set for a PostgreSQL database
    // PostgreSQL: what each change of this connection names itself by in the store's notices,
    // the same on every connection it opens.
    QString noticeSession;
    // PostgreSQL: the name of the session of the connection now open, in its application_name.
    QString session;
    int connectionsOpened = 0;

private:
    PostgresDeadline Deadline() const;
    PostgresConnection& OpenConnection() const;
    [[noreturn]] void FailSqlite(const QSqlError& error) const;
    [[noreturn]] void FailPostgres(const PostgresFailure& failure) const;
    [[noreturn]] void Busy() const;
    [[noreturn]] void TimedOut() const;

    std::unique_ptr<PostgresConnection> pg_;
    // A pooler refused the server's keep-alives when connecting: from then on they are left out.
    bool throughPooler_ = false;
    QList<QPair<QString, QString>> settings_;           // that each transaction states
    mutable std::optional<PostgresDeadline> deadline_;  // of the Watched work under way
};
