#include "MirrowStore.h"

#include "FileNames.h"
#include "FileSystem.h"
#include "MirrowChanges.h"
#include "MirrowDatabase.h"
#include "MirrowDocumentFile.h"
#include "MirrowHistory.h"
#include "MirrowServer.h"
#include "PrivateFiles.h"
#include "StatementWatch.h"

#include <libpq-fe.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryFile>
#include <QThread>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

namespace {

const QString kProduct = QStringLiteral("Korvane Mirrow Server");
// 1: documents and reservations; 2: share roots in the home, the history of the shared state.
constexpr int kSchemaVersion = 2;
constexpr int kDefaultBusyTimeoutMs = 5000;
constexpr int kDefaultTimeLimitMs = 15000;
// Between two tries to reach a database whose connection was lost.
constexpr int kReconnectPauseMs = 100;
constexpr int kDefaultMajorVersion = 8;
constexpr int kReservationAttempts = 3;
const QString kSettingMajorVersion = QStringLiteral("major_version");
const QString kSettingUserName = QStringLiteral("user_name");
const QString kSettingActiveProject = QStringLiteral("active_project");
const QByteArray kDefaultProjectText = "[Project Defaults]\nMultiUser=Single User\n";

// SQLite result codes (the low byte of an extended code).
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kSqliteReadOnly = 8;
constexpr int kSqliteCantOpen = 14;
constexpr int kSqliteNotADatabase = 26;

// The portable schema: the same statements run on PostgreSQL. The home's database holds every
// table, so that it is a whole store on its own; a PostgreSQL database holds the shared ones.
const char* const kMarkerTable =
    "CREATE TABLE IF NOT EXISTS mirrow_schema (product VARCHAR(64) PRIMARY KEY, "
    "version INTEGER NOT NULL)";
// Each table's statement can run again on a store that has it, which is how a store of an
// earlier version gets what it lacks.
const QString kDocumentsTable = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS mirrow_documents (path TEXT PRIMARY KEY, "
    "version INTEGER NOT NULL, reserved_by TEXT, reserved_at BIGINT)");

QStringList SharedTables() {
    return QStringList{kDocumentsTable} + PostgresHistoryTables();
}

// The documents are kept in the tree of their key alone (no row ids), so that a document's first
// reservation writes one page of the table, not one of its rows and one of its key.
QStringList AllTables() {
    return QStringList{
               QStringLiteral("CREATE TABLE IF NOT EXISTS mirrow_settings (name VARCHAR(64) "
                              "PRIMARY KEY, value TEXT NOT NULL)"),
               QStringLiteral("CREATE TABLE IF NOT EXISTS mirrow_projects (position INTEGER "
                              "PRIMARY KEY, path TEXT NOT NULL UNIQUE)"),
               QStringLiteral("CREATE TABLE IF NOT EXISTS mirrow_roots (name VARCHAR(64) "
                              "PRIMARY KEY, folder TEXT NOT NULL)"),
               kDocumentsTable + QStringLiteral(" WITHOUT ROWID"),
           } +
           SqliteHistoryTables();
}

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

// A store held by another process for longer than the busy timeout.
class StoreBusy : public MirrowError {
public:
    using MirrowError::MirrowError;
};

// A PostgreSQL database whose connection is gone: it restarted, or the network broke.
class StoreUnreachable : public MirrowError {
public:
    using MirrowError::MirrowError;
};

// A PostgreSQL database that did not answer within the time limit: whether the statement took
// effect is not known until it answers again.
class StoreTimedOut : public MirrowError {
public:
    using MirrowError::MirrowError;
};

constexpr int kSetUpRetryMs = 20;
// Between two looks whether a former session has ended.
constexpr int kFormerSessionPauseMs = 10;
// Names one process of the database server, also after its number is given to another.
const QString kSessionOfBackend = QStringLiteral("pid || '/' || backend_start");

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

int MillisecondsFromEnvironment(const char* variable, int fallback) {
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(variable, &ok);
    return ok && value >= 0 ? value : fallback;
}

int BusyTimeoutFromEnvironment() {
    return MillisecondsFromEnvironment("KORVANE_MIRROW_BUSY_TIMEOUT_MS", kDefaultBusyTimeoutMs);
}

// The client's own limit for every statement on PostgreSQL, which holds also when the server
// cannot act on a limit of its own (it is frozen, or the network drops every packet).
int TimeLimitFromEnvironment() {
    return std::max(
        MillisecondsFromEnvironment("KORVANE_MIRROW_TIME_LIMIT_MS", kDefaultTimeLimitMs), 1);
}

// Connecting has the same limit, within libpq's range and no longer than its usual wait.
int ConnectTimeoutSeconds(int timeLimitMs) {
    return std::clamp((timeLimitMs + 999) / 1000, 2, kDefaultConnectTimeoutSeconds);
}

QString Seconds(int milliseconds) {
    return QString::number(milliseconds / 1000.0);
}

QString LoginName() {
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_name[0]) {
        return QString::fromLocal8Bit(entry->pw_name);
    }
    const QString user = qEnvironmentVariable("USER");
    return user.isEmpty() ? QStringLiteral("user") : user;
}

void CheckHomeWritable(const QString& home) {
    QTemporaryFile probe(home + QStringLiteral("/.mirrow-write-test-XXXXXX"));
    if (!probe.open()) {
        throw MirrowError(QStringLiteral("The home folder \"%1\" is not writable: %2.")
                              .arg(home, probe.errorString()));
    }
}

[[noreturn]] void StoreUnreadable(const QString& file, const QString& reason) {
    throw MirrowError(QStringLiteral("The store \"%1\" cannot be read: %2.").arg(file, reason));
}

// A database file that is there must be a readable regular file.
void CheckDatabaseFileReadable(const QString& file) {
    const QByteArray encoded = FsEncodeName(file);
    struct stat status {};
    if (::stat(encoded.constData(), &status) != 0) {
        if (errno == ENOENT) {
            return;
        }
        StoreUnreadable(file, SystemReason(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        StoreUnreadable(file, QStringLiteral("it is not a file"));
    }
    // Tested without opening it: closing a descriptor of the file would drop the locks that
    // this process's other sessions hold on it, and another process could then take the store
    // for unused and remove its write-ahead log under them.
    if (::access(encoded.constData(), R_OK) != 0) {
        StoreUnreadable(file, SystemReason(errno));
    }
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

// The texts as a JSON array of strings.
QString JsonArrayOf(const QStringList& texts) {
    qsizetype size = 2;
    for (const QString& text : texts) {
        size += text.size() + 3;
    }
    QString json;
    json.reserve(size);
    json += QLatin1Char('[');
    for (const QString& text : texts) {
        if (json.size() > 1) {
            json += QLatin1Char(',');
        }
        json += QLatin1Char('"');
        qsizetype plain = 0;  // where the characters not yet written begin
        for (qsizetype at = 0; at < text.size(); ++at) {
            const QChar character = text.at(at);
            const bool quoted = character == QLatin1Char('"') || character == QLatin1Char('\\');
            if (!quoted && character.unicode() >= 0x20) {
                continue;
            }
            json += QStringView(text).mid(plain, at - plain);
            json += quoted
                        ? QString(QLatin1Char('\\')) + character
                        : QStringLiteral("\\u%1").arg(character.unicode(), 4, 16, QLatin1Char('0'));
            plain = at + 1;
        }
        json += QStringView(text).mid(plain);
        json += QLatin1Char('"');
    }
    json += QLatin1Char(']');
    return json;
}

// The state in the columns version, reserved_by, reserved_at from `first` on.
DocumentState StateOfRow(const QSqlQuery& query, int first) {
    DocumentState state;
    state.version = query.value(first).toInt();
    state.reserved = !query.value(first + 1).isNull();
    state.reservedBy = query.value(first + 1).toString();
    if (!query.value(first + 2).isNull()) {
        state.reservedTime =
            QDateTime::fromMSecsSinceEpoch(query.value(first + 2).toLongLong(), Qt::UTC);
    }
    return state;
}

QString NewConnectionName() {
    static std::atomic<int> sessions{0};
    return QStringLiteral("korvane-mirrow-%1").arg(++sessions);
}

}  // namespace

// One database of the store: the home's SQLite file, or the PostgreSQL database of the shared
// state, with how its failures read.
struct MirrowStore::Connection {
    Connection(QString connectionName, QString shown, int busyTimeout, int timeLimit)
        : name(std::move(connectionName)),
          shownName(std::move(shown)),
          busyTimeoutMs(busyTimeout),
          timeLimitMs(timeLimit) {}
    ~Connection() { Remove(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    QSqlDatabase Database() const { return QSqlDatabase::database(name); }
    void OpenSqlite(const QString& file) const;
    void OpenPostgres();
    void OpenSession();
    // Ends the database's session of a connection dropped before, and waits until it has ended,
    // so that a statement it was given can no longer take effect after what is read next.
    void EndFormerSession(const QString& session) const;
    void Remove() const;
    void Prepare(QSqlQuery& query, const QString& sql) const;
    void Run(QSqlQuery& query) const;
    void RunSql(const QString& sql) const;
    void RunInTransaction(const std::function<void()>& change) const;
    // Runs `work` within the time limit on PostgreSQL; past it raises StoreTimedOut, and the
    // connection is cut.
    void Watched(const std::function<void()>& work) const;
    bool HasMarkerTable() const;  // PostgreSQL only
    // The version of the store's tables.
    int CheckMarker() const;
    void CreateTables(const QStringList& tables) const;
    void SetMarkerVersion() const;
    QString QuotedSchema() const;  // PostgreSQL only
    [[noreturn]] void Fail(const QSqlQuery& query) const;
    [[noreturn]] void FailSqlite(const QSqlError& error) const;
    [[noreturn]] void FailPostgres(const QSqlError& error) const;
    [[noreturn]] void Busy() const;
    [[noreturn]] void TimedOut() const;

    QString name;       // of the Qt SQL connection
    QString shownName;  // the file, or the database without its secrets
    int busyTimeoutMs;
    int timeLimitMs;
    std::optional<DatabaseSetting> postgres;  // set for a PostgreSQL database
    QString session;  // PostgreSQL: of the database's process that serves the connection
    std::unique_ptr<StatementWatch> watch;  // PostgreSQL only
};

void MirrowStore::Connection::OpenSqlite(const QString& file) const {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(file);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs));
    if (!db.open()) {
        StoreUnreadable(file, db.lastError().text());
    }
}

void MirrowStore::Connection::OpenPostgres() {
    AddDatabaseConnection(*postgres, name, ConnectTimeoutSeconds(timeLimitMs));
    OpenSession();
}

void MirrowStore::Connection::Remove() const {
    if (QSqlDatabase::contains(name)) {
        QSqlDatabase::database(name, false).close();
        QSqlDatabase::removeDatabase(name);
    }
}

void MirrowStore::Connection::OpenSession() {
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
        // The system account that the history records for this session's changes.
        QSqlQuery account(Database());
        Prepare(account, PostgresAccountStatement());
        account.addBindValue(LoginName());
        Run(account);
        QSqlQuery self(Database());
        Prepare(self, QStringLiteral("SELECT ") + kSessionOfBackend +
                          QStringLiteral(" FROM pg_stat_activity WHERE pid = pg_backend_pid()"));
        Run(self);
        session = self.next() ? self.value(0).toString() : QString();
    });
}

void MirrowStore::Connection::EndFormerSession(const QString& former) const {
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

void MirrowStore::Connection::Watched(const std::function<void()>& work) const {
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

void MirrowStore::Connection::Prepare(QSqlQuery& query, const QString& sql) const {
    // Rows are read once, in order: no cache of rows to fill.
    query.setForwardOnly(true);
    if (!query.prepare(sql)) {
        Fail(query);
    }
}

void MirrowStore::Connection::Run(QSqlQuery& query) const {
    if (!query.exec()) {
        Fail(query);
    }
}

// Unprepared, as PostgreSQL cannot prepare schema statements.
void MirrowStore::Connection::RunSql(const QString& sql) const {
    QSqlQuery query(Database());
    if (!query.exec(sql)) {
        Fail(query);
    }
}

// SQLite: IMMEDIATE takes the write lock at once, so two processes creating a new store one
// after the other cannot meet in the middle. PostgreSQL: an advisory lock does the same.
void MirrowStore::Connection::RunInTransaction(const std::function<void()>& change) const {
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

// PostgreSQL: on the connection's search path, where the store's statements find their tables.
bool MirrowStore::Connection::HasMarkerTable() const {
    QSqlQuery query(Database());
    Prepare(query, QStringLiteral("SELECT to_regclass('mirrow_schema') IS NOT NULL"));
    Run(query);
    return query.next() && query.value(0).toBool();
}

int MirrowStore::Connection::CheckMarker() const {
    QSqlQuery marker(Database());
    Prepare(marker, QStringLiteral("SELECT version FROM mirrow_schema WHERE product = ?"));
    marker.addBindValue(kProduct);
    Run(marker);
    if (!marker.next()) {
        throw MirrowError(
            QStringLiteral("\"%1\" is not a store of the Korvane Mirrow Server.").arg(shownName));
    }
    const int version = marker.value(0).toInt();
    marker.finish();
    if (version > kSchemaVersion) {
        throw MirrowError(QStringLiteral("The store \"%1\" was made by a newer version of the "
                                         "Korvane Mirrow Server (store version %2).")
                              .arg(shownName, QString::number(version)));
    }
    return version;
}

// Within one transaction, so that no process ever sees tables without the marker.
void MirrowStore::Connection::CreateTables(const QStringList& tables) const {
    RunSql(QString::fromLatin1(kMarkerTable));
    for (const QString& statement : tables) {
        RunSql(statement);
    }
    QSqlQuery marker(Database());
    Prepare(marker, QStringLiteral("INSERT INTO mirrow_schema (product, version) VALUES (?, ?) "
                                   "ON CONFLICT (product) DO NOTHING"));
    marker.addBindValue(kProduct);
    marker.addBindValue(kSchemaVersion);
    Run(marker);
}

void MirrowStore::Connection::SetMarkerVersion() const {
    QSqlQuery marker(Database());
    Prepare(marker, QStringLiteral("UPDATE mirrow_schema SET version = ? WHERE product = ?"));
    marker.addBindValue(kSchemaVersion);
    marker.addBindValue(kProduct);
    Run(marker);
}

void MirrowStore::Connection::Fail(const QSqlQuery& query) const {
    if (postgres) {
        FailPostgres(query.lastError());
    }
    FailSqlite(query.lastError());
}

void MirrowStore::Connection::Busy() const {
    throw StoreBusy(QStringLiteral("The document server's store is busy: another program has held "
                                   "\"%1\" for longer than %2 ms. Nothing was changed; try again.")
                        .arg(shownName, QString::number(busyTimeoutMs)));
}

void MirrowStore::Connection::TimedOut() const {
    throw StoreTimedOut(QStringLiteral("The document server's shared store \"%1\" did not answer "
                                       "in time (within %2 s).")
                            .arg(shownName, Seconds(timeLimitMs)));
}

void MirrowStore::Connection::FailSqlite(const QSqlError& error) const {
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
        default:
            throw MirrowError(QStringLiteral("The document server's store \"%1\" failed: %2.")
                                  .arg(shownName, error.text()));
    }
}

void MirrowStore::Connection::FailPostgres(const QSqlError& error) const {
    const QString code = error.nativeErrorCode();
    const QString reason = Sentence(DatabaseReason(error, *postgres));
    if (kPostgresBusy.contains(code)) {
        Busy();
    }
    if (kPostgresReadOnly.contains(code)) {
        throw MirrowError(
            QStringLiteral("The store \"%1\" cannot be written: %2").arg(shownName, reason));
    }
    // No code: libpq itself failed, as when the connection is gone; 08, 57P: the server did.
    if (code.isEmpty() || code.startsWith(QLatin1String("08")) ||
        code.startsWith(QLatin1String("57P"))) {
        throw StoreUnreachable(
            QStringLiteral("The document server's shared store \"%1\" cannot be reached: %2")
                .arg(shownName, reason));
    }
    throw MirrowError(
        QStringLiteral("The document server's store \"%1\" failed: %2").arg(shownName, reason));
}

// The prepared statements of the home's own state.
struct MirrowStore::LocalStatements {
    explicit LocalStatements(const QSqlDatabase& local)
        : readSetting(local), writeSetting(local), dataVersion(local) {}
    QSqlQuery readSetting;
    QSqlQuery writeSetting;
    QSqlQuery dataVersion;
};

// The prepared statements of the shared state, made again when a lost connection is reopened.
struct MirrowStore::SharedStatements {
    explicit SharedStatements(const QSqlDatabase& shared)
        : readDocument(shared),
          readDocuments(shared),
          reserve(shared),
          release(shared),
          releaseAny(shared) {}
    QSqlQuery readDocument;
    QSqlQuery readDocuments;
    QSqlQuery reserve;
    QSqlQuery release;
    QSqlQuery releaseAny;
};

std::shared_ptr<MirrowStore> MirrowStore::Open(const QString& homeFolder) {
    return Open(homeFolder, ConfiguredDatabase());
}

std::shared_ptr<MirrowStore> MirrowStore::Open(const QString& homeFolder, const QString& database) {
    std::shared_ptr<MirrowStore> store(new MirrowStore(AbsoluteCleanPath(homeFolder)));
    store->OpenLocalStore();
    if (!database.trimmed().isEmpty()) {
        store->OpenSharedDatabase(database);
    }
    store->SetUpSchema();
    store->LoadSession();
    return store;
}

QString MirrowStore::ConfiguredDatabase() {
    return qEnvironmentVariable(kDatabaseVariable);
}

std::unique_ptr<MirrowStore::Connection> MirrowStore::OpenAdministration(const QString& database) {
    auto connection = std::make_unique<Connection>(
        NewConnectionName(), QString(), BusyTimeoutFromEnvironment(), TimeLimitFromEnvironment());
    connection->postgres = ParseDatabaseSetting(database);
    connection->shownName = connection->postgres->Description();
    connection->watch = std::make_unique<StatementWatch>();
    connection->OpenPostgres();
    return connection;
}

// The schema that the connection's search path puts the store in, quoted as an identifier.
QString MirrowStore::Connection::QuotedSchema() const {
    QSqlQuery query(Database());
    Prepare(query, QStringLiteral("SELECT quote_ident(current_schema())"));
    Run(query);
    if (!query.next() || query.value(0).isNull()) {
        throw MirrowError(
            QStringLiteral("The database \"%1\" has no schema for the store on its search path.")
                .arg(shownName));
    }
    return query.value(0).toString();
}

MirrowStore::SchemaOutcome MirrowStore::CreateDatabaseSchema(const QString& database) {
    const auto connection = OpenAdministration(database);
    SchemaOutcome outcome = SchemaOutcome::AlreadyThere;
    connection->Watched([&] {
        connection->RunInTransaction([&] {
            if (!connection->HasMarkerTable()) {
                connection->CreateTables(SharedTables());
                outcome = SchemaOutcome::Created;
            } else if (connection->CheckMarker() < kSchemaVersion) {
                connection->CreateTables(SharedTables());
                connection->SetMarkerVersion();
                outcome = SchemaOutcome::Upgraded;
            }
            for (const QString& statement : PostgresHistoryStatements(connection->QuotedSchema())) {
                connection->RunSql(statement);
            }
            for (const QString& statement : ChangeNoticeStatements()) {
                connection->RunSql(statement);
            }
        });
    });
    return outcome;
}

void MirrowStore::GrantMemberRights(const QString& database, const QString& role) {
    if (role.isEmpty()) {
        throw MirrowError(QStringLiteral("A member's rights need the name of a role."));
    }
    const auto connection = OpenAdministration(database);
    const QString member = QLatin1Char('"') +
                           QString(role).replace(QLatin1Char('"'), QStringLiteral("\"\"")) +
                           QLatin1Char('"');
    connection->Watched([&] {
        connection->RunInTransaction([&] {
            if (!connection->HasMarkerTable() || connection->CheckMarker() < kSchemaVersion) {
                throw MirrowError(QStringLiteral("The database \"%1\" holds no store of this "
                                                 "version yet; \"mirrow-admin init-database\" "
                                                 "makes or upgrades it first.")
                                      .arg(connection->shownName));
            }
            connection->RunSql(QStringLiteral("GRANT USAGE ON SCHEMA %1 TO %2")
                                   .arg(connection->QuotedSchema(), member));
            connection->RunSql(
                QStringLiteral("GRANT SELECT ON mirrow_schema, mirrow_history TO %1").arg(member));
            connection->RunSql(
                QStringLiteral("GRANT SELECT, INSERT, UPDATE ON mirrow_documents TO %1")
                    .arg(member));
        });
    });
}

MirrowStore::MirrowStore(const QString& homeFolder)
    : home_(homeFolder),
      busyTimeoutMs_(BusyTimeoutFromEnvironment()),
      timeLimitMs_(TimeLimitFromEnvironment()) {}

MirrowStore::~MirrowStore() {
    sharedStatements_.reset();
    localStatements_.reset();
}

void MirrowStore::OpenLocalStore() {
    CreatePrivateFolder(home_, QStringLiteral("The home folder"));
    CheckHomeWritable(home_);
    CheckDatabaseFileReadable(DatabaseFile());
    if (!CreatePrivateFile(DatabaseFile())) {
        throw MirrowError(QStringLiteral("The store \"%1\" cannot be created: %2.")
                              .arg(DatabaseFile(), SystemReason(errno)));
    }
    local_ = std::make_unique<Connection>(NewConnectionName(), DatabaseFile(), busyTimeoutMs_,
                                          timeLimitMs_);
    local_->OpenSqlite(DatabaseFile());
    shared_ = local_.get();
}

void MirrowStore::OpenSharedDatabase(const QString& database) {
    database_ = std::make_unique<Connection>(local_->name + QStringLiteral("-shared"), QString(),
                                             busyTimeoutMs_, timeLimitMs_);
    database_->postgres = ParseDatabaseSetting(database);
    database_->shownName = database_->postgres->Description();
    database_->watch = std::make_unique<StatementWatch>();
    database_->OpenPostgres();
    database_->Watched([this] {
        if (!database_->HasMarkerTable()) {
            throw MirrowError(QStringLiteral("The database \"%1\" holds no store of the Korvane "
                                             "Mirrow Server; an administrator creates one with "
                                             "\"mirrow-admin init-database\".")
                                  .arg(database_->shownName));
        }
        // A store of an earlier version works on; its history begins once an administrator
        // upgrades it.
        sharedSchemaVersion_ = database_->CheckMarker();
    });
    shared_ = database_.get();
}

QString MirrowStore::HomeFolder() const {
    return home_;
}

QString MirrowStore::DatabaseFile() const {
    return FsJoin(home_, QStringLiteral("mirrow.db"));
}

QString MirrowStore::DefaultProjectFile() const {
    return FsJoin(home_, QStringLiteral("default.kpj"));
}

bool MirrowStore::UsesSharedDatabase() const {
    return database_ != nullptr;
}

QString MirrowStore::SharedStoreName() const {
    return shared_->shownName;
}

QString MirrowStore::SharedConnectionName() const {
    return shared_->name;
}

const DatabaseSetting* MirrowStore::SharedDatabaseSetting() const {
    return database_ ? &*database_->postgres : nullptr;
}

// While another process switches a new store to its write-ahead log or creates its tables,
// SQLite refuses at once instead of waiting. Setting up is repeatable, so it is tried again until
// the busy timeout has passed.
void MirrowStore::SetUpSchema() {
    RetryWithin<StoreBusy>(busyTimeoutMs_, kSetUpRetryMs, [this] { CheckOrCreateSchema(); });
}

void MirrowStore::CheckOrCreateSchema() {
    // Reading the schema first makes a file that is no database fail here, before anything is
    // written to it.
    local_->RunSql(QStringLiteral("SELECT COUNT(*) FROM sqlite_master"));
    // Read once: another process may commit a new store between two reads.
    const QStringList tables = local_->Database().tables(QSql::Tables);
    if (tables.contains(QStringLiteral("mirrow_schema"))) {
        const int version = local_->CheckMarker();
        UseWriteAheadLog();
        if (version < kSchemaVersion) {
            local_->RunInTransaction([this] {
                local_->CreateTables(AllTables());
                local_->SetMarkerVersion();
            });
        }
    } else if (!tables.isEmpty()) {
        throw MirrowError(QStringLiteral("\"%1\" is not a store of the Korvane Mirrow Server.")
                              .arg(DatabaseFile()));
    } else {
        UseWriteAheadLog();
        local_->RunInTransaction([this] { local_->CreateTables(AllTables()); });
    }
    if (!database_) {
        sharedSchemaVersion_ = kSchemaVersion;
        RecordHistoryOfThisSession();
    }
    PrepareStatements();
}

void MirrowStore::RecordHistoryOfThisSession() {
    for (const QString& trigger : SqliteHistoryTriggers(LoginName())) {
        local_->RunSql(trigger);
    }
}

void MirrowStore::PrepareStatements() {
    localStatements_ = std::make_unique<LocalStatements>(local_->Database());
    local_->Prepare(localStatements_->readSetting,
                    QStringLiteral("SELECT value FROM mirrow_settings WHERE name = :name"));
    local_->Prepare(
        localStatements_->writeSetting,
        QStringLiteral("INSERT INTO mirrow_settings (name, value) VALUES (:name, :value) "
                       "ON CONFLICT (name) DO UPDATE SET value = excluded.value"));
    local_->Prepare(localStatements_->dataVersion, QStringLiteral("PRAGMA data_version"));
    PrepareSharedStatements();
}

void MirrowStore::PrepareSharedStatements() {
    sharedStatements_ = std::make_unique<SharedStatements>(shared_->Database());
    // The state as the row holds it after a change, so that reading it back costs no statement.
    const QString returning = QStringLiteral("RETURNING version, reserved_by, reserved_at");
    shared_->Prepare(
        sharedStatements_->readDocument,
        QStringLiteral("SELECT version, reserved_by, reserved_at FROM mirrow_documents "
                       "WHERE path = :path"));
    // The keys come as one JSON array, so that any number of them is one statement, and each is
    // looked up in the index: on SQLite in that order (CROSS JOIN keeps it), on PostgreSQL as an
    // array.
    shared_->Prepare(
        sharedStatements_->readDocuments,
        shared_->postgres
            ? QStringLiteral("SELECT path, version, reserved_by, reserved_at FROM mirrow_documents "
                             "WHERE path = ANY(ARRAY(SELECT json_array_elements_text(CAST(:keys "
                             "AS json))))")
            : QStringLiteral("SELECT d.path, d.version, d.reserved_by, d.reserved_at FROM "
                             "json_each(:keys) AS k CROSS JOIN mirrow_documents AS d ON d.path = "
                             "k.value"));
    // One statement, so the test for a holder and the taking are one atomic step.
    shared_->Prepare(
        sharedStatements_->reserve,
        QStringLiteral("INSERT INTO mirrow_documents (path, version, reserved_by, reserved_at) "
                       "VALUES (:path, 1, :user, :time) ON CONFLICT (path) DO UPDATE SET "
                       "reserved_by = excluded.reserved_by, reserved_at = excluded.reserved_at "
                       "WHERE mirrow_documents.reserved_by IS NULL ") +
            returning);
    shared_->Prepare(
        sharedStatements_->release,
        QStringLiteral("UPDATE mirrow_documents SET reserved_by = NULL, reserved_at = NULL, "
                       "version = version + 1 WHERE path = :path AND reserved_by = :user ") +
            returning);
    shared_->Prepare(
        sharedStatements_->releaseAny,
        QStringLiteral("UPDATE mirrow_documents SET reserved_by = NULL, reserved_at = NULL, "
                       "version = version + 1 WHERE path = :path AND reserved_by IS NOT NULL"));
}

// WAL lets readers go on while one process writes. With synchronous=NORMAL a commit is in the
// log before it returns, so a process that dies loses nothing; only a power cut can lose the
// last commits, never the store's consistency.
void MirrowStore::UseWriteAheadLog() {
    QSqlQuery mode(local_->Database());
    local_->Prepare(mode, QStringLiteral("PRAGMA journal_mode=WAL"));
    local_->Run(mode);
    if (!mode.next() ||
        mode.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
        throw MirrowError(
            QStringLiteral("The store \"%1\" cannot use its write-ahead log.").arg(DatabaseFile()));
    }
    mode.finish();
    local_->RunSql(QStringLiteral("PRAGMA synchronous=NORMAL"));
}

void MirrowStore::LoadSession() {
    EnsureDefaultProject();
    LoadShareRoots();
    userName_ = ReadSetting(kSettingUserName, LoginName());
    activeProject_ = ReadSetting(kSettingActiveProject, QString());
    // A project file removed since the last run gives way to the default project.
    if (activeProject_.isEmpty() || !FsFileExists(activeProject_)) {
        activeProject_ = DefaultProjectFile();
    }
}

void MirrowStore::EnsureDefaultProject() {
    const QString file = DefaultProjectFile();
    if (FsFileExists(file)) {
        return;
    }
    if (!FsWriteFileAtomically(file, kDefaultProjectText)) {
        throw MirrowError(QStringLiteral("The default project \"%1\" cannot be written: %2.")
                              .arg(file, FsLastError()));
    }
    KeepWritableByOwnerOnly(file);
}

QString MirrowStore::UserName() const {
    return userName_;
}

void MirrowStore::SetUserName(const QString& name) {
    WriteSetting(kSettingUserName, name);
    userName_ = name;
}

void MirrowStore::SetSessionUserName(const QString& name) {
    userName_ = name;
}

QString MirrowStore::ActiveProjectFile() const {
    return activeProject_;
}

void MirrowStore::SetActiveProjectFile(const QString& path) {
    if (path.isEmpty()) {
        EnsureDefaultProject();
        WriteSetting(kSettingActiveProject, QString());
        activeProject_ = DefaultProjectFile();
        return;
    }
    const QString project = AbsoluteCleanPath(path);
    const QFileInfo info(project);
    if (info.isDir()) {
        throw MirrowError(
            QStringLiteral("The project \"%1\" cannot be activated: it is a folder.").arg(project));
    }
    if (!FsFileExists(project)) {
        throw MirrowError(
            QStringLiteral("The project \"%1\" cannot be activated: the file does not exist.")
                .arg(project));
    }
    WriteSetting(kSettingActiveProject, project);
    activeProject_ = project;
}

qint32 MirrowStore::MajorVersion() {
    bool ok = false;
    const qint32 version =
        ReadSetting(kSettingMajorVersion, QString::number(kDefaultMajorVersion)).toInt(&ok);
    return ok ? version : kDefaultMajorVersion;
}

void MirrowStore::SetMajorVersion(qint32 version) {
    WriteSetting(kSettingMajorVersion, QString::number(version));
}

QStringList MirrowStore::ProjectFiles() {
    QSqlQuery query(local_->Database());
    local_->Prepare(query, QStringLiteral("SELECT path FROM mirrow_projects ORDER BY position"));
    local_->Run(query);
    QStringList files;
    while (query.next()) {
        files.append(query.value(0).toString());
    }
    return files;
}

void MirrowStore::RegisterProjectFile(const QString& path) {
    const QString project = AbsoluteCleanPath(path);
    if (!FsFileExists(project)) {
        throw MirrowError(
            QStringLiteral("The project \"%1\" cannot be registered: it is not an existing file.")
                .arg(project));
    }
    QSqlQuery query(local_->Database());
    // "WHERE true" keeps SQLite from reading ON CONFLICT as part of the SELECT.
    local_->Prepare(
        query, QStringLiteral("INSERT INTO mirrow_projects (position, path) "
                              "SELECT COALESCE(MAX(position), 0) + 1, CAST(:path AS TEXT) "
                              "FROM mirrow_projects WHERE true ON CONFLICT (path) DO NOTHING"));
    query.bindValue(QStringLiteral(":path"), project);
    local_->Run(query);
}

bool MirrowStore::UnregisterProjectFile(const QString& path) {
    QSqlQuery query(local_->Database());
    local_->Prepare(query, QStringLiteral("DELETE FROM mirrow_projects WHERE path = :path"));
    query.bindValue(QStringLiteral(":path"), AbsoluteCleanPath(path));
    local_->Run(query);
    return query.numRowsAffected() > 0;
}

// --- Share roots ------------------------------------------------------------------------------

void MirrowStore::LoadShareRoots() {
    rootsDataVersion_ = LocalDataVersion();
    QSqlQuery query(local_->Database());
    local_->Prepare(query, QStringLiteral("SELECT name, folder FROM mirrow_roots ORDER BY name"));
    local_->Run(query);
    roots_.clear();
    while (query.next()) {
        // A share that is not mounted now keeps the folder it was given.
        const QString folder = query.value(1).toString();
        const QString canonical = CanonicalFolder(folder);
        roots_.append({query.value(0).toString(), canonical.isEmpty() ? folder : canonical});
    }
}

// Another program (mirrow-admin add-root) may change the roots while this session lives; the
// data version of the home's database moves with every commit of another connection.
void MirrowStore::RefreshShareRoots() {
    if (LocalDataVersion() != rootsDataVersion_) {
        LoadShareRoots();
    }
}

qint64 MirrowStore::LocalDataVersion() {
    QSqlQuery& query = localStatements_->dataVersion;
    local_->Run(query);
    const qint64 version = query.next() ? query.value(0).toLongLong() : -1;
    query.finish();
    return version;
}

QString MirrowStore::DocumentKey(const QString& canonicalPath) {
    RefreshShareRoots();
    return KeyOfDocument(canonicalPath, roots_);
}

QString MirrowStore::LocalPath(const QString& key) {
    RefreshShareRoots();
    return PathOfKey(key, roots_);
}

QList<ShareRoot> MirrowStore::ShareRoots() {
    RefreshShareRoots();
    return roots_;
}

void MirrowStore::AddShareRoot(const QString& name, const QString& folder) {
    const QString refusal = QStringLiteral("The share root \"%1\" cannot be added: ").arg(name);
    if (!IsShareRootName(name)) {
        throw MirrowError(refusal + QStringLiteral("a root's name is letters, digits, \".\", \"_\" "
                                                   "and \"-\", at most 64 of them."));
    }
    const QString absolute = AbsoluteCleanPath(folder);
    if (!QFileInfo(absolute).isDir()) {
        throw MirrowError(refusal + QStringLiteral("\"%1\" is not a folder.").arg(absolute));
    }
    const ShareRoot root{name, CanonicalFolder(absolute)};
    bool known = false;
    for (const ShareRoot& other : ShareRoots()) {
        if (other.name == name && other.folder == root.folder) {
            known = true;
        } else if (other.name == name) {
            throw MirrowError(refusal + QStringLiteral("it is the folder \"%1\" already; "
                                                       "remove-root takes it away first.")
                                            .arg(other.folder));
        } else if (IsAtOrBelow(root.folder, other.folder) ||
                   IsAtOrBelow(other.folder, root.folder)) {
            throw MirrowError(refusal + QStringLiteral("\"%1\" meets the share root \"%2\" "
                                                       "(\"%3\"), and a document below both "
                                                       "would have two names.")
                                            .arg(root.folder, other.name, other.folder));
        }
    }
    const auto remember = [&] {
        if (known) {
            return;
        }
        QSqlQuery query(local_->Database());
        local_->Prepare(query,
                        QStringLiteral("INSERT INTO mirrow_roots (name, folder) VALUES (?, ?)"));
        query.addBindValue(name);
        query.addBindValue(absolute);
        local_->Run(query);
    };
    // On one database, moving the keys and remembering the root are one transaction; with a
    // team's database a root is remembered once its keys have moved, and adding it again
    // finishes what a cut-off run left.
    OnSharedStore([&] {
        shared_->RunInTransaction([&] {
            MoveKeysBelowRoot(root);
            if (!database_) {
                remember();
            }
        });
    });
    if (database_) {
        remember();
    }
    LoadShareRoots();
}

bool MirrowStore::RemoveShareRoot(const QString& name) {
    QSqlQuery query(local_->Database());
    local_->Prepare(query, QStringLiteral("DELETE FROM mirrow_roots WHERE name = ?"));
    query.addBindValue(name);
    local_->Run(query);
    const bool removed = query.numRowsAffected() > 0;
    LoadShareRoots();
    return removed;
}

namespace {

struct StoredRow {
    QString path;
    qint32 version = 1;
    QVariant reservedBy;  // null when free
    QVariant reservedAt;
};

}  // namespace

// Within a transaction: every row keyed by a path below the root takes the root's key. Where
// that key has a row already (another member used the share's name), the two become one: the
// higher version, and the reservation of whichever holds one; the same holder keeps the earlier
// time. Two different holders refuse the whole move.
void MirrowStore::MoveKeysBelowRoot(const ShareRoot& root) {
    const QString prefix =
        root.folder.endsWith(QLatin1Char('/')) ? root.folder : root.folder + QLatin1Char('/');
    const auto rows = [&](const QString& condition, const QVariantList& values) {
        QSqlQuery query(shared_->Database());
        shared_->Prepare(query, QStringLiteral("SELECT path, version, reserved_by, reserved_at "
                                               "FROM mirrow_documents WHERE ") +
                                    condition);
        for (const QVariant& value : values) {
            query.addBindValue(value);
        }
        shared_->Run(query);
        QList<StoredRow> found;
        while (query.next()) {
            found.append({query.value(0).toString(), query.value(1).toInt(), query.value(2),
                          query.value(3)});
        }
        return found;
    };
    const auto change = [&](const QString& sql, const QVariantList& values) {
        QSqlQuery query(shared_->Database());
        shared_->Prepare(query, sql);
        for (const QVariant& value : values) {
            query.addBindValue(value);
        }
        shared_->Run(query);
    };
    // SQL counts the characters of a text, not its UTF-16 units.
    const QList<StoredRow> below =
        rows(QStringLiteral("substr(path, 1, ?) = ?"), {qint64(prefix.toUcs4().size()), prefix});
    QStringList conflicts;
    for (const StoredRow& row : below) {
        const QString key = KeyOfDocument(row.path, {root});
        const QList<StoredRow> existing = rows(QStringLiteral("path = ?"), {key});
        if (existing.isEmpty()) {
            change(QStringLiteral("UPDATE mirrow_documents SET path = ? WHERE path = ?"),
                   {key, row.path});
            continue;
        }
        const StoredRow& shared = existing.first();
        if (!row.reservedBy.isNull() && !shared.reservedBy.isNull() &&
            row.reservedBy != shared.reservedBy) {
            conflicts << QStringLiteral(
                             "\"%1\" is reserved by %2 under its path and by %3 under "
                             "the share's name")
                             .arg(row.path, row.reservedBy.toString(),
                                  shared.reservedBy.toString());
            continue;
        }
        const bool keepShared = !shared.reservedBy.isNull() &&
                                (row.reservedBy.isNull() ||
                                 shared.reservedAt.toLongLong() <= row.reservedAt.toLongLong());
        const StoredRow& holder = keepShared || row.reservedBy.isNull() ? shared : row;
        change(QStringLiteral("UPDATE mirrow_documents SET version = ?, reserved_by = ?, "
                              "reserved_at = ? WHERE path = ?"),
               {std::max(row.version, shared.version), holder.reservedBy, holder.reservedAt, key});
        if (!row.reservedBy.isNull()) {
            change(QStringLiteral("UPDATE mirrow_documents SET reserved_by = NULL, reserved_at = "
                                  "NULL WHERE path = ?"),
                   {row.path});
        }
    }
    if (!conflicts.isEmpty()) {
        throw MirrowError(QStringLiteral("The share root \"%1\" cannot be added: %2. Release one "
                                         "of each first (mirrow-admin release PATH --any).")
                              .arg(root.name, conflicts.join(QStringLiteral("; "))));
    }
}

// A shared step, within the time limit on PostgreSQL. After a lost connection, whether the step
// took effect is not known: once the database answers again, within the time limit, the step
// runs again, and each shared step gives the same result when it is repeated, also after a
// first run that committed. A database that stays away or does not answer in time fails the
// step; the next step tries to reach it again.
void MirrowStore::OnSharedStore(const std::function<void()>& step) {
    if (!sharedStatements_) {
        ReachSharedDatabase();
    }
    try {
        try {
            shared_->Watched(step);
        } catch (const StoreUnreachable&) {
            if (!database_) {
                throw;
            }
            ReopenWithinTimeLimit();
            shared_->Watched(step);
        }
    } catch (const StoreTimedOut&) {
        DropSharedConnection();
        throw;
    }
}

// A session that was dropped may still hold a statement that the database has not run yet (it
// was frozen, or the network slow): it is ended before anything is read.
void MirrowStore::ReopenSharedDatabase() {
    if (!database_->session.isEmpty()) {
        formerSessions_.append(std::exchange(database_->session, QString()));
    }
    DropSharedConnection();
    database_->OpenPostgres();
    while (!formerSessions_.isEmpty()) {
        database_->EndFormerSession(formerSessions_.first());
        formerSessions_.removeFirst();
    }
    PrepareSharedStatements();
}

// Before a step is sent, a database that cannot be reached fails it at once (MirrowNotReached):
// it was lost earlier, and waiting for it again for every step would hold each one up.
void MirrowStore::ReachSharedDatabase() {
    try {
        ReopenSharedDatabase();
    } catch (const MirrowError& error) {
        DropSharedConnection();
        throw MirrowNotReached(error.Description());
    }
}

void MirrowStore::ReopenWithinTimeLimit() {
    RetryWithin<StoreUnreachable>(timeLimitMs_, kReconnectPauseMs,
                                  [this] { ReopenSharedDatabase(); });
}

void MirrowStore::WaitForSharedStore() {
    if (database_ && !sharedStatements_) {
        ReopenWithinTimeLimit();
    }
}

// Removed with its statements, so that they let go of it without freeing them on a new session.
void MirrowStore::DropSharedConnection() {
    database_->Remove();
    sharedStatements_.reset();
}

DocumentState MirrowStore::ReadDocument(const QString& key) {
    DocumentState state;
    OnSharedStore([&] { state = ReadState(key); });
    return state;
}

DocumentState MirrowStore::ReadState(const QString& key) {
    QSqlQuery& query = sharedStatements_->readDocument;
    query.bindValue(QStringLiteral(":path"), key);
    shared_->Run(query);
    const DocumentState state = query.next() ? StateOfRow(query, 0) : DocumentState();
    // Ends the statement, so this connection holds no read snapshot between calls.
    query.finish();
    return state;
}

QList<DocumentState> MirrowStore::ReadDocuments(const QStringList& keys) {
    QList<DocumentState> states;
    if (!keys.isEmpty()) {
        OnSharedStore([&] { states = ReadStates(keys); });
    }
    return states;
}

QList<DocumentState> MirrowStore::ReadStates(const QStringList& keys) {
    QSqlQuery& query = sharedStatements_->readDocuments;
    query.bindValue(QStringLiteral(":keys"), JsonArrayOf(keys));
    shared_->Run(query);
    QHash<QString, DocumentState> stored;
    while (query.next()) {
        stored.insert(query.value(0).toString(), StateOfRow(query, 1));
    }
    query.finish();
    QList<DocumentState> states;
    states.reserve(keys.size());
    for (const QString& key : keys) {
        states.append(stored.value(key));
    }
    return states;
}

// A change that returns the row it changed: the state of that row, none when it changed none.
// SQLite commits the change once the statement has run to its end, so it is run to its end
// here, where a failure to commit fails the change.
std::optional<DocumentState> MirrowStore::RunChange(QSqlQuery& query) {
    shared_->Run(query);
    std::optional<DocumentState> state;
    if (query.next()) {
        state = StateOfRow(query, 0);
        if (query.next() || query.lastError().isValid()) {
            shared_->Fail(query);
        }
    }
    query.finish();
    return state;
}

DocumentState MirrowStore::Reserve(const QString& key, const QString& user, const QString& path) {
    if (const QString problem = HolderNameProblem(user); !problem.isEmpty()) {
        throw MirrowError(QStringLiteral("\"%1\" cannot be reserved: %2.").arg(path, problem));
    }
    if (const int names = LinkCount(path); names > 1) {
        throw MirrowError(QStringLiteral("\"%1\" cannot be reserved: the file has %2 names (hard "
                                         "links), and a reservation under one of them would not "
                                         "hold under the others.")
                              .arg(path)
                              .arg(names));
    }
    DocumentState state;
    OnSharedStore([&] { state = TryReserve(key, user, path); });
    return state;
}

DocumentState MirrowStore::TryReserve(const QString& key, const QString& user,
                                      const QString& shownName) {
    for (int attempt = 0; attempt < kReservationAttempts; ++attempt) {
        QSqlQuery& query = sharedStatements_->reserve;
        query.bindValue(QStringLiteral(":path"), key);
        query.bindValue(QStringLiteral(":user"), user);
        query.bindValue(QStringLiteral(":time"), QDateTime::currentMSecsSinceEpoch());
        if (const std::optional<DocumentState> taken = RunChange(query)) {
            return *taken;
        }
        const DocumentState state = ReadState(key);
        if (state.reserved && state.reservedBy == user) {
            return state;
        }
        if (state.reserved) {
            throw MirrowError(
                QStringLiteral("\"%1\" is reserved by %2.").arg(shownName, state.reservedBy));
        }
        // Released between the two statements: try again.
    }
    throw MirrowError(QStringLiteral("\"%1\" could not be reserved: its reservation kept "
                                     "changing while it was being taken.")
                          .arg(shownName));
}

DocumentState MirrowStore::Release(const QString& key, const QString& user,
                                   const QString& shownName) {
    DocumentState state;
    OnSharedStore([&] { state = TryRelease(key, user, shownName); });
    return state;
}

DocumentState MirrowStore::TryRelease(const QString& key, const QString& user,
                                      const QString& shownName) {
    for (int attempt = 0; attempt < kReservationAttempts; ++attempt) {
        QSqlQuery& query = sharedStatements_->release;
        query.bindValue(QStringLiteral(":path"), key);
        query.bindValue(QStringLiteral(":user"), user);
        if (const std::optional<DocumentState> released = RunChange(query)) {
            return *released;
        }
        const DocumentState state = ReadState(key);
        if (!state.reserved) {
            return state;
        }
        if (state.reservedBy != user) {
            throw MirrowError(QStringLiteral("\"%1\" is reserved by %2; it cannot be released "
                                             "under the user name %3.")
                                  .arg(shownName, state.reservedBy, user));
        }
        // Reserved again by this user between the two statements: try again.
    }
    throw MirrowError(QStringLiteral("The reservation of \"%1\" could not be released: it kept "
                                     "changing while it was being released.")
                          .arg(shownName));
}

bool MirrowStore::ReleaseAnyHolder(const QString& key) {
    bool released = false;
    OnSharedStore([&] {
        QSqlQuery& query = sharedStatements_->releaseAny;
        query.bindValue(QStringLiteral(":path"), key);
        shared_->Run(query);
        released = query.numRowsAffected() == 1;
    });
    return released;
}

QList<ReservationRecord> MirrowStore::Reservations() {
    const QList<ShareRoot> roots = ShareRoots();
    QList<ReservationRecord> records;
    OnSharedStore([&] {
        records.clear();
        QSqlQuery query(shared_->Database());
        shared_->Prepare(query,
                         QStringLiteral("SELECT path, reserved_by, reserved_at, version "
                                        "FROM mirrow_documents WHERE reserved_by IS NOT NULL "
                                        "ORDER BY path"));
        shared_->Run(query);
        while (query.next()) {
            const QString key = query.value(0).toString();
            records.append({PathOfKey(key, roots), key, query.value(1).toString(),
                            QDateTime::fromMSecsSinceEpoch(query.value(2).toLongLong()),
                            query.value(3).toInt()});
        }
    });
    return records;
}

bool MirrowStore::KeepsHistory() {
    return sharedSchemaVersion_ >= kSchemaVersion;
}

QList<HistoryRecord> MirrowStore::History(const QStringList& keys, const QDateTime& since) {
    if (!KeepsHistory()) {
        throw MirrowError(QStringLiteral("The store \"%1\" keeps no history yet; an "
                                         "administrator adds it with \"mirrow-admin "
                                         "init-database\".")
                              .arg(SharedStoreName()));
    }
    QList<HistoryRecord> records;
    OnSharedStore([&] {
        records.clear();
        QSqlQuery query(shared_->Database());
        shared_->Prepare(query, HistoryQuery(keys.size(), since.isValid()));
        for (int round = 0; round < 2; ++round) {
            for (const QString& key : keys) {
                query.addBindValue(key);
            }
        }
        if (since.isValid()) {
            query.addBindValue(since.toMSecsSinceEpoch());
        }
        shared_->Run(query);
        const auto version = [&](int column) {
            return query.value(column).isNull()
                       ? std::nullopt
                       : std::optional<qint32>(query.value(column).toInt());
        };
        while (query.next()) {
            records.append({QDateTime::fromMSecsSinceEpoch(query.value(0).toLongLong()),
                            query.value(1).toString(), query.value(2).toString(),
                            query.value(3).toString(), query.value(4).toString(),
                            query.value(5).toString(), version(6), version(7),
                            query.value(8).toString(), query.value(9).toString()});
        }
    });
    return records;
}

QString MirrowStore::ReadSetting(const QString& name, const QString& fallback) {
    QSqlQuery& query = localStatements_->readSetting;
    query.bindValue(QStringLiteral(":name"), name);
    local_->Run(query);
    const QString value = query.next() ? query.value(0).toString() : fallback;
    query.finish();
    return value;
}

void MirrowStore::WriteSetting(const QString& name, const QString& value) {
    QSqlQuery& query = localStatements_->writeSetting;
    query.bindValue(QStringLiteral(":name"), name);
    // A null text would bind as SQL NULL; an empty setting is the empty text.
    query.bindValue(QStringLiteral(":value"), value.isNull() ? QStringLiteral("") : value);
    local_->Run(query);
}
