#include "StoreConnection.h"

#include "FileNames.h"
#include "MirrowHistory.h"

#include <libpq-fe.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <cerrno>

namespace {

constexpr int kDefaultBusyTimeoutMs = 5000;
// Between two looks whether a former session has ended.
constexpr int kFormerSessionPauseMs = 10;
constexpr int kDefaultTimeLimitMs = 15000;
// The server process of a former session of the store's own, by the name in its
// application_name, which a pooler gives its server connection while it serves that session.
// One that looks idle may not have read the statement it was sent yet.
const QString kFormerSessionProcesses = QStringLiteral(
    "FROM pg_stat_activity WHERE strpos(application_name, ?) > 0 AND pid <> pg_backend_pid()");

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

// A name that no other session takes: 64 random bits.
QString NewSessionName() {
    return QStringLiteral("#%1").arg(QRandomGenerator::system()->generate64(), 16, 16,
                                     QLatin1Char('0'));
}

// The server turns a character of application_name that is not printable ASCII into "?".
QString PrintableAscii(const QString& text) {
    QString printable = text;
    for (QChar& character : printable) {
        if (character.unicode() < 0x20 || character.unicode() > 0x7e) {
            character = QLatin1Char('?');
        }
    }
    return printable;
}

// The program and its user, as an administrator reads them among the database's sessions
// (pg_stat_activity), then the session's name: "Korvane Tessaly anna@ws12 #0123456789abcdef".
// The server keeps at most 63 bytes of it; the session's name is what must stay.
QString ApplicationName(const DatabaseSetting& setting, const QString& session) {
    constexpr int kMostBytes = 63;
    QString who = setting.Option(QStringLiteral("application_name"));
    if (who.isEmpty()) {
        who =
            QStringLiteral("%1 %2@%3")
                .arg(QCoreApplication::applicationName(), LoginName(), QSysInfo::machineHostName());
    }
    who = PrintableAscii(who).left(kMostBytes - session.size() - 1);
    return who + QLatin1Char(' ') + session;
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

StoreRows::StoreRows(QSqlQuery query) : own_(std::move(query)) {}

StoreRows::StoreRows(QSqlQuery* kept) : kept_(kept) {}

StoreRows::StoreRows(PostgresResult result) : result_(std::move(result)) {}

StoreRows::StoreRows(StoreRows&& other) noexcept
    : own_(std::move(other.own_)),
      kept_(std::exchange(other.kept_, nullptr)),
      result_(std::move(other.result_)),
      row_(other.row_) {
    other.own_.reset();
}

StoreRows& StoreRows::operator=(StoreRows&& other) noexcept {
    if (this != &other) {
        finish();
        own_ = std::move(other.own_);
        other.own_.reset();
        kept_ = std::exchange(other.kept_, nullptr);
        result_ = std::move(other.result_);
        row_ = other.row_;
    }
    return *this;
}

StoreRows::~StoreRows() {
    finish();
}

QSqlQuery* StoreRows::Query() {
    return kept_ ? kept_ : own_ ? &*own_ : nullptr;
}

const QSqlQuery* StoreRows::Query() const {
    return kept_ ? kept_ : own_ ? &*own_ : nullptr;
}

bool StoreRows::next() {
    if (QSqlQuery* query = Query()) {
        return query->next();
    }
    return ++row_ < result_.Rows();
}

QVariant StoreRows::value(int column) const {
    if (const QSqlQuery* query = Query()) {
        return query->value(column);
    }
    return result_.Value(row_, column);
}

int StoreRows::numRowsAffected() const {
    if (const QSqlQuery* query = Query()) {
        return query->numRowsAffected();
    }
    return result_.RowsAffected();
}

void StoreRows::finish() {
    if (QSqlQuery* query = Query()) {
        query->finish();
    }
}

bool StoreRows::failed() const {
    const QSqlQuery* query = Query();
    return query && query->lastError().isValid();
}

StoreConnection::StoreConnection(QString connectionName, QString shown, int busyTimeout,
                                 int timeLimit)
    : name(std::move(connectionName)),
      shownName(std::move(shown)),
      busyTimeoutMs(busyTimeout),
      timeLimitMs(timeLimit),
      noticeSession(NewSessionName().mid(1)) {}

void StoreConnection::UsePostgres(const QString& setting, const char* variable) {
    postgres = ParseDatabaseSetting(setting, variable);
    shownName = postgres->Description();
    // A lock held by another server is waited for as long as SQLite waits, not for ever (0
    // would mean no limit).
    settings_ = TransactionSettings(*postgres);
    SetTransactionSetting(QStringLiteral("lock_timeout"),
                          QString::number(std::max(busyTimeoutMs, 1)));
    SetTransactionSetting(QStringLiteral("mirrow.session"), noticeSession);
}

void StoreConnection::SetTransactionSetting(const QString& settingName, const QString& value) {
    const auto same = std::find_if(settings_.begin(), settings_.end(), [&](const auto& setting) {
        return setting.first == settingName;
    });
    if (same != settings_.end()) {
        same->second = value;
    } else {
        settings_.append({settingName, value});
    }
    if (pg_) {
        pg_->SetTransactionSettings(settings_);
    }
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
    pg_.reset();
    const QString name = NewSessionName();
    const int limitMs = std::min(timeLimitMs, ConnectLimitMs(*postgres));
    const PostgresDeadline deadline = PostgresClock::now() + std::chrono::milliseconds(limitMs);
    const auto connect = [&] {
        pg_ = std::make_unique<PostgresConnection>(
            ConnectionKeywords(*postgres, ApplicationName(*postgres, name), !throughPooler_),
            deadline);
    };
    try {
        try {
            connect();
        } catch (const PostgresFailure& failure) {
            if (throughPooler_ || !IsRefusalOfOptions(failure.state, failure.message)) {
                throw;
            }
            throughPooler_ = true;
            connect();
        }
    } catch (const PostgresFailure& failure) {
        if (failure.kind == PostgresFailure::Kind::TimedOut) {
            throw StoreUnreachable(QStringLiteral("The document server's shared store \"%1\" "
                                                  "cannot be opened: it did not answer in time "
                                                  "(within %2 s).")
                                       .arg(shownName, Seconds(limitMs)));
        }
        if (failure.state == QLatin1String("53300")) {  // too_many_connections
            throw StoreUnreachable(
                QStringLiteral("The document server's shared store \"%1\" cannot be opened: the "
                               "team's database has no free connection. An administrator raises "
                               "its max_connections, or puts a connection pooler (PgBouncer) in "
                               "front of it.")
                    .arg(shownName));
        }
        throw StoreUnreachable(
            QStringLiteral("The document server's shared store \"%1\" cannot be opened: %2")
                .arg(shownName, Sentence(DatabaseReason(failure.message, *postgres))));
    }
    pg_->SetTransactionSettings(settings_);
    session = name;
    ++connectionsOpened;
}

void StoreConnection::Remove() {
    pg_.reset();
    if (QSqlDatabase::contains(name)) {
        QSqlDatabase::database(name, false).close();
        QSqlDatabase::removeDatabase(name);
    }
}

void StoreConnection::EndFormerSession(const QString& former) const {
    Watched([&] {
        Query(QStringLiteral("SELECT pg_terminate_backend(pid) ") + kFormerSessionProcesses,
              {former});
        while (true) {
            StoreRows left = Query(QStringLiteral("SELECT 1 ") + kFormerSessionProcesses, {former});
            if (!left.next()) {
                return;
            }
            QThread::msleep(kFormerSessionPauseMs);
        }
    });
}

void StoreConnection::Watched(const std::function<void()>& work) const {
    if (!postgres || deadline_) {
        work();
        return;
    }
    deadline_ = PostgresClock::now() + std::chrono::milliseconds(timeLimitMs);
    const auto done = qScopeGuard([this] { deadline_.reset(); });
    work();
}

PostgresDeadline StoreConnection::Deadline() const {
    return deadline_ ? *deadline_ : PostgresClock::now() + std::chrono::milliseconds(timeLimitMs);
}

// A connection closed by a statement that did not answer, or lost, is opened again by the
// store before its next step; until then nothing reaches the database.
PostgresConnection& StoreConnection::OpenConnection() const {
    if (!pg_ || !pg_->IsOpen()) {
        FailPostgres(PostgresFailure(PostgresFailure::Kind::Lost, {},
                                     QStringLiteral("the connection is closed")));
    }
    return *pg_;
}

void StoreConnection::Prepare(StoreStatement& statement, const QString& sql) const {
    statement.sql = sql;
    if (postgres) {
        return;
    }
    statement.prepared.emplace(Database());
    // Rows are read once, in order: no cache of rows to fill.
    statement.prepared->setForwardOnly(true);
    if (!statement.prepared->prepare(sql)) {
        FailSqlite(statement.prepared->lastError());
    }
}

StoreRows StoreConnection::Run(StoreStatement& statement, const QVariantList& values) const {
    if (postgres) {
        return Query(statement.sql, values);
    }
    QSqlQuery& query = *statement.prepared;
    for (qsizetype at = 0; at < values.size(); ++at) {
        query.bindValue(static_cast<int>(at), values[at]);
    }
    if (!query.exec()) {
        FailSqlite(query.lastError());
    }
    return StoreRows(&query);
}

StoreRows StoreConnection::Query(const QString& sql, const QVariantList& values) const {
    if (postgres) {
        try {
            return StoreRows(OpenConnection().Run(sql, values, Deadline()));
        } catch (const PostgresFailure& failure) {
            FailPostgres(failure);
        }
    }
    QSqlQuery query(Database());
    query.setForwardOnly(true);
    if (!query.prepare(sql)) {
        FailSqlite(query.lastError());
    }
    for (const QVariant& value : values) {
        query.addBindValue(value);
    }
    if (!query.exec()) {
        FailSqlite(query.lastError());
    }
    return StoreRows(std::move(query));
}

StoreRows StoreConnection::QueryWithoutSettings(const QString& sql,
                                                const QVariantList& values) const {
    if (!postgres) {
        return Query(sql, values);
    }
    try {
        return StoreRows(
            OpenConnection().Run(sql, values, Deadline(), PostgresConnection::Settings::Left));
    } catch (const PostgresFailure& failure) {
        FailPostgres(failure);
    }
}

std::vector<StoreRows> StoreConnection::QueryTogether(const std::vector<StoreCall>& calls) const {
    std::vector<StoreRows> rows;
    rows.reserve(calls.size());
    if (!postgres) {
        for (const StoreCall& call : calls) {
            rows.push_back(Query(call.sql, call.values));
        }
        return rows;
    }
    std::vector<PostgresStatement> statements;
    statements.reserve(calls.size());
    for (const StoreCall& call : calls) {
        statements.push_back({call.sql, call.values});
    }
    try {
        for (PostgresResult& result : OpenConnection().Run(statements, Deadline())) {
            rows.emplace_back(std::move(result));
        }
    } catch (const PostgresFailure& failure) {
        FailPostgres(failure);
    }
    return rows;
}

// Unprepared on SQLite, where a schema statement cannot be kept.
void StoreConnection::RunSql(const QString& sql) const {
    if (postgres) {
        Query(sql);
        return;
    }
    QSqlQuery query(Database());
    if (!query.exec(sql)) {
        FailSqlite(query.lastError());
    }
}

void StoreConnection::RunInTransaction(const std::function<void()>& change) const {
    if (postgres) {
        QueryTogether(
            {{QStringLiteral("BEGIN"), {}},
             {QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(kSchemaLockKey), {}}});
    } else {
        RunSql(QStringLiteral("BEGIN IMMEDIATE"));
    }
    try {
        change();
        RunSql(QStringLiteral("COMMIT"));
    } catch (...) {
        if (!postgres) {
            QSqlQuery(Database()).exec(QStringLiteral("ROLLBACK"));
        } else if (pg_ && pg_->IsOpen()) {
            try {
                pg_->Run(QStringLiteral("ROLLBACK"), {}, Deadline());
            } catch (const PostgresFailure&) {
                // The connection is gone, and the transaction with it.
            }
        }
        throw;
    }
}

void StoreConnection::Fail(const StoreRows& rows) const {
    const QSqlQuery* query = rows.Query();
    FailSqlite(query ? query->lastError() : QSqlError());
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

void StoreConnection::FailPostgres(const PostgresFailure& failure) const {
    if (failure.kind == PostgresFailure::Kind::TimedOut) {
        TimedOut();
    }
    const QString& code = failure.state;
    const QString reason = Sentence(DatabaseReason(failure.message, *postgres));
    if (kPostgresBusy.contains(code)) {
        Busy();
    }
    if (kPostgresReadOnly.contains(code)) {
        throw StoreStatementFailed(
            QStringLiteral("The store \"%1\" cannot be written: %2").arg(shownName, reason));
    }
    // No code: libpq itself failed, as when the connection is gone; 08, 57P: the server did.
    if (failure.kind == PostgresFailure::Kind::Lost || code.startsWith(QLatin1String("08")) ||
        code.startsWith(QLatin1String("57P"))) {
        throw StoreUnreachable(
            QStringLiteral("The document server's shared store \"%1\" cannot be reached: %2")
                .arg(shownName, reason));
    }
    throw StoreStatementFailed(
        QStringLiteral("The document server's store \"%1\" failed: %2").arg(shownName, reason));
}
