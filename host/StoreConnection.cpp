#include "StoreConnection.h"

#include "FileNames.h"
#include "MirrowHistory.h"

#include <libpq-fe.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <cerrno>

namespace {

constexpr int kDefaultBusyTimeoutMs = 5000;
// Between two looks whether a former session has ended.
constexpr int kFormerSessionPauseMs = 10;
// Names one process of the database server, also after its number is given to another.
const QString kSessionOfBackend = QStringLiteral("pid || '/' || backend_start");
constexpr int kDefaultTimeLimitMs = 15000;

// SQLite result codes (the low byte of an extended code).
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kSqliteReadOnly = 8;
constexpr int kSqliteFull = 13;
constexpr int kSqliteCantOpen = 14;
constexpr int kSqliteNotADatabase = 26;

// PostgreSQL error codes (SQLSTATE) of a lock or a transaction that gave way to another.
const QStringList kPostgresBusy = {
    QStringLiteral("55P03"),  // lock_not_available: waited longer than lock_timeout
    QStringLiteral("40001"),  // serialization_failure
    QStringLiteral("40P01"),  // deadlock_detected
    QStringLiteral("57014"),  // query_canceled, by a statement_timeout of the database
};
const QStringList kPostgresReadOnly = {
    QStringLiteral("42501"),  // insufficient_privilege
    QStringLiteral("25006"),  // read_only_sql_transaction: a standby
};
// Held while a PostgreSQL database gets its tables, so that two administrators creating them
// at once cannot meet in the middle.
constexpr qint64 kSchemaLockKey = 0x4b6f7276616e65;

int MillisecondsFromEnvironment(const char* variable, int fallback) {
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(variable, &ok);
    return ok && value >= 0 ? value : fallback;
}

// Connecting has the same limit, within libpq's range and no longer than its usual wait.
int ConnectTimeoutSeconds(int timeLimitMs) {
    return std::clamp((timeLimitMs + 999) / 1000, 2, kDefaultConnectTimeoutSeconds);
}

QString Seconds(int milliseconds) {
    return QString::number(milliseconds / 1000.0);
}

int SqliteCode(const QSqlError& error) {
    return error.nativeErrorCode().toInt() & 0xff;
}

// A reason that ends in its own punctuation gets no full stop.
QString Sentence(const QString& text) {
    return text.endsWith(QLatin1Char('?')) || text.endsWith(QLatin1Char('.'))
               ? text
               : text + QLatin1Char('.');
}

}  // namespace

int BusyTimeoutFromEnvironment() {
    return MillisecondsFromEnvironment("KORVANE_MIRROW_BUSY_TIMEOUT_MS", kDefaultBusyTimeoutMs);
}

// The client's own limit for every statement on PostgreSQL, which holds also when the server
// cannot act on a limit of its own (it is frozen, or the network drops every packet).
int TimeLimitFromEnvironment() {
    return std::max(
        MillisecondsFromEnvironment("KORVANE_MIRROW_TIME_LIMIT_MS", kDefaultTimeLimitMs), 1);
}

QString LoginName() {
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_name[0]) {
        return QString::fromLocal8Bit(entry->pw_name);
    }
    const QString user = qEnvironmentVariable("USER");
    return user.isEmpty() ? QStringLiteral("user") : user;
}

[[noreturn]] void StoreUnreadable(const QString& file, const QString& reason) {
    throw MirrowError(QStringLiteral("The store \"%1\" cannot be read: %2.").arg(file, reason));
}

QString NewConnectionName() {
    static std::atomic<int> sessions{0};
    return QStringLiteral("korvane-mirrow-%1").arg(++sessions);
}

void StoreConnection::UsePostgres(const QString& setting) {
    postgres = ParseDatabaseSetting(setting);
    shownName = postgres->Description();
    watch = std::make_unique<StatementWatch>();
}

void StoreConnection::OpenSqlite(const QString& file) const {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(file);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs));
    if (!db.open()) {
        StoreUnreadable(file, db.lastError().text());
    }
}

void StoreConnection::OpenPostgres() {
    AddDatabaseConnection(*postgres, name, ConnectTimeoutSeconds(timeLimitMs));
    OpenSession();
}

void StoreConnection::Remove() const {
    if (QSqlDatabase::contains(name)) {
        QSqlDatabase::database(name, false).close();
        QSqlDatabase::removeDatabase(name);
    }
}

void StoreConnection::OpenSession() {
    QSqlDatabase db = QSqlDatabase::database(name, false);
    QElapsedTimer waited;
    waited.start();
    if (!db.open()) {
        // A server that accepts the connection but never answers keeps libpq waiting for its
        // connect timeout.
        const int connectTimeoutMs = ConnectTimeoutSeconds(timeLimitMs) * 1000;
        if (waited.elapsed() >= connectTimeoutMs) {
            throw StoreUnreachable(QStringLiteral("The document server's shared store \"%1\" did "
                                                  "not answer in time (within %2 s).")
                                       .arg(shownName, Seconds(connectTimeoutMs)));
        }
        throw StoreUnreachable(
            QStringLiteral("The document server's shared store \"%1\" cannot be opened: %2")
                .arg(shownName, Sentence(DatabaseReason(db.lastError(), *postgres))));
    }
    Watched([this] {
        // A lock held by another server is waited for as long as SQLite waits, not for ever (0
        // would mean no limit).
        RunSql(QStringLiteral("SET lock_timeout = %1").arg(std::max(busyTimeoutMs, 1)));
        // libpq prints notices on standard error, where they would mix with a program's output.
        RunSql(QStringLiteral("SET client_min_messages = warning"));
        QSqlQuery self =
            Query(QStringLiteral("SELECT ") + kSessionOfBackend +
                  QStringLiteral(" FROM pg_stat_activity WHERE pid = pg_backend_pid()"));
        session = self.next() ? self.value(0).toString() : QString();
    });
}

void StoreConnection::EndFormerSession(const QString& former) const {
    const QString thatSession = kSessionOfBackend + QStringLiteral(" = ?");
    QSqlQuery end(Database());
    Prepare(end, QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE ") +
                     thatSession);
    QSqlQuery left(Database());
    Prepare(left, QStringLiteral("SELECT 1 FROM pg_stat_activity WHERE ") + thatSession);
    Watched([&] {
        end.addBindValue(former);
        Run(end);
        while (true) {
            left.addBindValue(former);
            Run(left);
            if (!left.next()) {
                return;
            }
            QThread::msleep(kFormerSessionPauseMs);
        }
    });
}

void StoreConnection::Watched(const std::function<void()>& work) const {
    if (!postgres) {
        work();
        return;
    }
    const QVariant handle = Database().driver()->handle();
    // Qt names the type by libpq's struct, "pg_conn*".
    if (qstrcmp(handle.typeName(), "pg_conn*") != 0 && qstrcmp(handle.typeName(), "PGconn*") != 0) {
        work();  // not connected: nothing to wait for
        return;
    }
    watch->Arm(PQsocket(*static_cast<PGconn* const*>(handle.data())),
               std::chrono::milliseconds(timeLimitMs));
    try {
        work();
    } catch (const StoreUnreachable&) {
        if (watch->Disarm()) {
            TimedOut();
        }
        throw;
    } catch (...) {
        watch->Disarm();
        throw;
    }
    // Answered as the limit passed: the socket is shut all the same.
    if (watch->Disarm()) {
        TimedOut();
    }
}

void StoreConnection::Prepare(QSqlQuery& query, const QString& sql) const {
    // Rows are read once, in order: no cache of rows to fill.
    query.setForwardOnly(true);
    if (!query.prepare(sql)) {
        Fail(query);
    }
}

void StoreConnection::Run(QSqlQuery& query) const {
    if (!query.exec()) {
        Fail(query);
    }
}

void StoreConnection::Bind(QSqlQuery& query, const QVariantList& values) const {
    for (qsizetype at = 0; at < values.size(); ++at) {
        query.bindValue(static_cast<int>(at), values[at]);
    }
}

QSqlQuery StoreConnection::Query(const QString& sql, const QVariantList& values) const {
    QSqlQuery query(Database());
    Prepare(query, sql);
    for (const QVariant& value : values) {
        query.addBindValue(value);
    }
    Run(query);
    return query;
}

// Unprepared, as PostgreSQL cannot prepare schema statements.
void StoreConnection::RunSql(const QString& sql) const {
    QSqlQuery query(Database());
    if (!query.exec(sql)) {
        Fail(query);
    }
}

void StoreConnection::RunInTransaction(const std::function<void()>& change) const {
    if (postgres) {
        RunSql(QStringLiteral("BEGIN"));
    } else {
        RunSql(QStringLiteral("BEGIN IMMEDIATE"));
    }
    try {
        if (postgres) {
            RunSql(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(kSchemaLockKey));
        }
        change();
        RunSql(QStringLiteral("COMMIT"));
    } catch (...) {
        QSqlQuery(Database()).exec(QStringLiteral("ROLLBACK"));
        throw;
    }
}

void StoreConnection::Fail(const QSqlQuery& query) const {
    if (postgres) {
        FailPostgres(query.lastError());
    }
    FailSqlite(query.lastError());
}

void StoreConnection::Full() const {
    throw StoreFull(QStringLiteral("The store \"%1\" is full: the disk of its home has no room "
                                   "left. Its reservations can still be released; free some space "
                                   "on that disk to reserve documents again.")
                        .arg(shownName));
}

bool StoreConnection::FoldBackLog() const {
    QSqlQuery checkpoint(Database());
    // Its row: whether it was kept from its work by another connection, then the log's frames
    // and those folded back.
    if (!checkpoint.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")) || !checkpoint.next()) {
        return false;
    }
    return checkpoint.value(0).toInt() == 0;
}

void StoreConnection::Busy() const {
    throw StoreBusy(QStringLiteral("The document server's store is busy: another program has held "
                                   "\"%1\" for longer than %2 ms. Nothing was changed; try again.")
                        .arg(shownName, QString::number(busyTimeoutMs)));
}

void StoreConnection::TimedOut() const {
    throw StoreTimedOut(QStringLiteral("The document server's shared store \"%1\" did not answer "
                                       "in time (within %2 s).")
                            .arg(shownName, Seconds(timeLimitMs)));
}

void StoreConnection::FailSqlite(const QSqlError& error) const {
    switch (SqliteCode(error)) {
        case kSqliteBusy:
        case kSqliteLocked:
            Busy();
        case kSqliteNotADatabase:
        case kSqliteCantOpen:
            StoreUnreadable(shownName, error.databaseText());
        case kSqliteReadOnly:
            throw MirrowError(QStringLiteral("The store \"%1\" cannot be written: %2.")
                                  .arg(shownName, error.databaseText()));
        case kSqliteFull:
            Full();
        default:
            throw MirrowError(QStringLiteral("The document server's store \"%1\" failed: %2.")
                                  .arg(shownName, error.text()));
    }
}

void StoreConnection::FailPostgres(const QSqlError& error) const {
    const QString code = error.nativeErrorCode();
    const QString reason = Sentence(DatabaseReason(error, *postgres));
    if (kPostgresBusy.contains(code)) {
        Busy();
    }
    if (kPostgresReadOnly.contains(code)) {
        throw StoreStatementFailed(
            QStringLiteral("The store \"%1\" cannot be written: %2").arg(shownName, reason));
    }
    // No code: libpq itself failed, as when the connection is gone; 08, 57P: the server did.
    if (code.isEmpty() || code.startsWith(QLatin1String("08")) ||
        code.startsWith(QLatin1String("57P"))) {
        throw StoreUnreachable(
            QStringLiteral("The document server's shared store \"%1\" cannot be reached: %2")
                .arg(shownName, reason));
    }
    throw StoreStatementFailed(
        QStringLiteral("The document server's store \"%1\" failed: %2").arg(shownName, reason));
}
