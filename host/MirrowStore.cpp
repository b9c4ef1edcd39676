#include "MirrowStore.h"

#include "FileSystem.h"
#include "MirrowDocumentFile.h"
#include "MirrowServer.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryFile>
#include <QThread>
#include <QVariant>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

const QString kProduct = QStringLiteral("Korvane Mirrow Server");
constexpr int kSchemaVersion = 1;
constexpr int kDefaultBusyTimeoutMs = 5000;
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

// The portable schema: the same statements run on PostgreSQL.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS mirrow_schema (product VARCHAR(64) PRIMARY KEY, "
    "version INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS mirrow_settings (name VARCHAR(64) PRIMARY KEY, "
    "value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS mirrow_projects (position INTEGER PRIMARY KEY, "
    "path TEXT NOT NULL UNIQUE)",
    "CREATE TABLE IF NOT EXISTS mirrow_documents (path TEXT PRIMARY KEY, "
    "version INTEGER NOT NULL, reserved_by TEXT, reserved_at BIGINT)",
};

// A store held by another process for longer than the busy timeout.
class StoreBusy : public MirrowError {
public:
    using MirrowError::MirrowError;
};

constexpr int kSetUpRetryMs = 20;

QString SystemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

int BusyTimeoutFromEnvironment() {
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("KORVANE_MIRROW_BUSY_TIMEOUT_MS", &ok);
    return ok && value >= 0 ? value : kDefaultBusyTimeoutMs;
}

QString LoginName() {
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_name[0]) {
        return QString::fromLocal8Bit(entry->pw_name);
    }
    const QString user = qEnvironmentVariable("USER");
    return user.isEmpty() ? QStringLiteral("user") : user;
}

// mkdir -p that keeps the reason of the step that failed.
void CreateHomeFolder(const QString& home) {
    QString partial;
    for (const QString& part : home.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        partial += QLatin1Char('/') + part;
        const QByteArray encoded = QFile::encodeName(partial);
        if (::mkdir(encoded.constData(), 0700) == 0 || errno == EEXIST) {
            struct stat status {};
            if (::stat(encoded.constData(), &status) == 0 && S_ISDIR(status.st_mode)) {
                continue;
            }
            throw MirrowError(QStringLiteral("The home folder \"%1\" cannot be created: \"%2\" "
                                             "is not a folder.")
                                  .arg(home, partial));
        }
        throw MirrowError(QStringLiteral("The home folder \"%1\" cannot be created: %2.")
                              .arg(home, SystemReason(errno)));
    }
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
    const QByteArray encoded = QFile::encodeName(file);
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
    const int fd = ::open(encoded.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        StoreUnreadable(file, SystemReason(errno));
    }
    ::close(fd);
}

int SqliteCode(const QSqlError& error) {
    return error.nativeErrorCode().toInt() & 0xff;
}

}  // namespace

struct MirrowStore::Statements {
    explicit Statements(const QSqlDatabase& db)
        : readSetting(db),
          writeSetting(db),
          readDocument(db),
          reserve(db),
          release(db),
          releaseAny(db) {}
    QSqlQuery readSetting;
    QSqlQuery writeSetting;
    QSqlQuery readDocument;
    QSqlQuery reserve;
    QSqlQuery release;
    QSqlQuery releaseAny;
};

std::shared_ptr<MirrowStore> MirrowStore::Open(const QString& homeFolder) {
    std::shared_ptr<MirrowStore> store(new MirrowStore(AbsoluteCleanPath(homeFolder)));
    CreateHomeFolder(store->home_);
    CheckHomeWritable(store->home_);
    CheckDatabaseFileReadable(store->DatabaseFile());
    store->Connect();
    store->SetUpSchema();
    store->LoadSession();
    return store;
}

MirrowStore::MirrowStore(const QString& homeFolder)
    : home_(homeFolder), busyTimeoutMs_(BusyTimeoutFromEnvironment()) {
    static std::atomic<int> sessions{0};
    connectionName_ = QStringLiteral("korvane-mirrow-%1").arg(++sessions);
}

MirrowStore::~MirrowStore() {
    statements_.reset();
    if (QSqlDatabase::contains(connectionName_)) {
        QSqlDatabase::database(connectionName_, false).close();
        QSqlDatabase::removeDatabase(connectionName_);
    }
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

int MirrowStore::BusyTimeoutMs() const {
    return busyTimeoutMs_;
}

void MirrowStore::Connect() {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName_);
    db.setDatabaseName(DatabaseFile());
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs_));
    if (!db.open()) {
        StoreUnreadable(DatabaseFile(), db.lastError().text());
    }
}

// While another process switches a new store to its write-ahead log or creates its tables,
// SQLite refuses at once instead of waiting. Setting up is repeatable, so it is tried again until
// the busy timeout has passed.
void MirrowStore::SetUpSchema() {
    QElapsedTimer waited;
    waited.start();
    while (true) {
        try {
            CheckOrCreateSchema();
            return;
        } catch (const StoreBusy&) {
            if (waited.elapsed() >= busyTimeoutMs_) {
                throw;
            }
            QThread::msleep(kSetUpRetryMs);
        }
    }
}

void MirrowStore::CheckOrCreateSchema() {
    QSqlDatabase db = QSqlDatabase::database(connectionName_);
    // Reading the schema first makes a file that is no database fail here, before anything is
    // written to it.
    RunSql(QStringLiteral("SELECT COUNT(*) FROM sqlite_master"));
    const QStringList tables = db.tables(QSql::Tables);
    if (tables.contains(QStringLiteral("mirrow_schema"))) {
        QSqlQuery marker(db);
        Prepare(marker, QStringLiteral("SELECT version FROM mirrow_schema WHERE product = ?"));
        marker.addBindValue(kProduct);
        Run(marker);
        if (!marker.next()) {
            throw MirrowError(QStringLiteral("\"%1\" is not a store of the Korvane Mirrow Server.")
                                  .arg(DatabaseFile()));
        }
        const int version = marker.value(0).toInt();
        marker.finish();
        if (version > kSchemaVersion) {
            throw MirrowError(QStringLiteral("The store \"%1\" was made by a newer version of the "
                                             "Korvane Mirrow Server (store version %2).")
                                  .arg(DatabaseFile())
                                  .arg(version));
        }
        UseWriteAheadLog();
    } else if (!tables.isEmpty()) {
        throw MirrowError(QStringLiteral("\"%1\" is not a store of the Korvane Mirrow Server.")
                              .arg(DatabaseFile()));
    } else {
        UseWriteAheadLog();
        CreateSchema();
    }
    PrepareStatements();
}

void MirrowStore::PrepareStatements() {
    statements_ = std::make_unique<Statements>(QSqlDatabase::database(connectionName_));
    Prepare(statements_->readSetting,
            QStringLiteral("SELECT value FROM mirrow_settings WHERE name = :name"));
    Prepare(statements_->writeSetting,
            QStringLiteral("INSERT INTO mirrow_settings (name, value) VALUES (:name, :value) "
                           "ON CONFLICT (name) DO UPDATE SET value = excluded.value"));
    Prepare(statements_->readDocument,
            QStringLiteral("SELECT version, reserved_by, reserved_at FROM mirrow_documents "
                           "WHERE path = :path"));
    // One statement, so the test for a holder and the taking are one atomic step.
    Prepare(statements_->reserve,
            QStringLiteral("INSERT INTO mirrow_documents (path, version, reserved_by, reserved_at) "
                           "VALUES (:path, 1, :user, :time) ON CONFLICT (path) DO UPDATE SET "
                           "reserved_by = excluded.reserved_by, reserved_at = excluded.reserved_at "
                           "WHERE mirrow_documents.reserved_by IS NULL"));
    Prepare(statements_->release,
            QStringLiteral("UPDATE mirrow_documents SET reserved_by = NULL, reserved_at = NULL, "
                           "version = version + 1 WHERE path = :path AND reserved_by = :user"));
    Prepare(statements_->releaseAny,
            QStringLiteral("UPDATE mirrow_documents SET reserved_by = NULL, reserved_at = NULL, "
                           "version = version + 1 WHERE path = :path AND reserved_by IS NOT NULL"));
}

// WAL lets readers go on while one process writes. With synchronous=NORMAL a commit is in the
// log before it returns, so a process that dies loses nothing; only a power cut can lose the
// last commits, never the store's consistency.
void MirrowStore::UseWriteAheadLog() {
    QSqlQuery mode(QSqlDatabase::database(connectionName_));
    Prepare(mode, QStringLiteral("PRAGMA journal_mode=WAL"));
    Run(mode);
    if (!mode.next() ||
        mode.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
        throw MirrowError(
            QStringLiteral("The store \"%1\" cannot use its write-ahead log.").arg(DatabaseFile()));
    }
    mode.finish();
    RunSql(QStringLiteral("PRAGMA synchronous=NORMAL"));
}

// One transaction, so that no process ever sees tables without the marker. IMMEDIATE takes the
// write lock at once: two processes creating a new store one after the other cannot meet in
// the middle.
void MirrowStore::CreateSchema() {
    RunSql(QStringLiteral("BEGIN IMMEDIATE"));
    try {
        for (const char* statement : kSchema) {
            RunSql(QString::fromLatin1(statement));
        }
        QSqlQuery marker(QSqlDatabase::database(connectionName_));
        Prepare(marker, QStringLiteral("INSERT INTO mirrow_schema (product, version) VALUES (?, ?) "
                                       "ON CONFLICT (product) DO NOTHING"));
        marker.addBindValue(kProduct);
        marker.addBindValue(kSchemaVersion);
        Run(marker);
        RunSql(QStringLiteral("COMMIT"));
    } catch (...) {
        QSqlQuery(QSqlDatabase::database(connectionName_)).exec(QStringLiteral("ROLLBACK"));
        throw;
    }
}

void MirrowStore::LoadSession() {
    EnsureDefaultProject();
    userName_ = ReadSetting(kSettingUserName, LoginName());
    activeProject_ = ReadSetting(kSettingActiveProject, QString());
    // A project file removed since the last run gives way to the default project.
    if (activeProject_.isEmpty() || !FsFileExists(activeProject_)) {
        activeProject_ = DefaultProjectFile();
    }
}

void MirrowStore::EnsureDefaultProject() {
    const QString file = DefaultProjectFile();
    if (!FsFileExists(file) && !FsWriteFileAtomically(file, kDefaultProjectText)) {
        throw MirrowError(QStringLiteral("The default project \"%1\" cannot be written: %2.")
                              .arg(file, FsLastError()));
    }
}

QString MirrowStore::UserName() const {
    return userName_;
}

void MirrowStore::SetUserName(const QString& name) {
    WriteSetting(kSettingUserName, name);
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
    QSqlQuery query(QSqlDatabase::database(connectionName_));
    Prepare(query, QStringLiteral("SELECT path FROM mirrow_projects ORDER BY position"));
    Run(query);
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
    QSqlQuery query(QSqlDatabase::database(connectionName_));
    // "WHERE true" keeps SQLite from reading ON CONFLICT as part of the SELECT.
    Prepare(query, QStringLiteral("INSERT INTO mirrow_projects (position, path) "
                                  "SELECT COALESCE(MAX(position), 0) + 1, CAST(:path AS TEXT) "
                                  "FROM mirrow_projects WHERE true ON CONFLICT (path) DO NOTHING"));
    query.bindValue(QStringLiteral(":path"), project);
    Run(query);
}

bool MirrowStore::UnregisterProjectFile(const QString& path) {
    QSqlQuery query(QSqlDatabase::database(connectionName_));
    Prepare(query, QStringLiteral("DELETE FROM mirrow_projects WHERE path = :path"));
    query.bindValue(QStringLiteral(":path"), AbsoluteCleanPath(path));
    Run(query);
    return query.numRowsAffected() > 0;
}

DocumentState MirrowStore::ReadDocument(const QString& key) {
    QSqlQuery& query = statements_->readDocument;
    query.bindValue(QStringLiteral(":path"), key);
    Run(query);
    DocumentState state;
    if (query.next()) {
        state.version = query.value(0).toInt();
        state.reserved = !query.value(1).isNull();
        state.reservedBy = query.value(1).toString();
        if (!query.value(2).isNull()) {
            state.reservedTime = QDateTime::fromMSecsSinceEpoch(query.value(2).toLongLong());
        }
    }
    // Ends the statement, so this connection holds no read snapshot between calls.
    query.finish();
    return state;
}

void MirrowStore::Reserve(const QString& key, const QString& user, const QString& shownName) {
    for (int attempt = 0; attempt < kReservationAttempts; ++attempt) {
        QSqlQuery& query = statements_->reserve;
        query.bindValue(QStringLiteral(":path"), key);
        query.bindValue(QStringLiteral(":user"), user);
        query.bindValue(QStringLiteral(":time"), QDateTime::currentMSecsSinceEpoch());
        Run(query);
        if (query.numRowsAffected() == 1) {
            return;
        }
        const DocumentState state = ReadDocument(key);
        if (state.reserved && state.reservedBy == user) {
            return;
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

void MirrowStore::Release(const QString& key, const QString& user, const QString& shownName) {
    for (int attempt = 0; attempt < kReservationAttempts; ++attempt) {
        QSqlQuery& query = statements_->release;
        query.bindValue(QStringLiteral(":path"), key);
        query.bindValue(QStringLiteral(":user"), user);
        Run(query);
        if (query.numRowsAffected() == 1) {
            return;
        }
        const DocumentState state = ReadDocument(key);
        if (!state.reserved) {
            return;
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
    QSqlQuery& query = statements_->releaseAny;
    query.bindValue(QStringLiteral(":path"), key);
    Run(query);
    return query.numRowsAffected() == 1;
}

QList<ReservationRecord> MirrowStore::Reservations() {
    QSqlQuery query(QSqlDatabase::database(connectionName_));
    Prepare(query, QStringLiteral("SELECT path, reserved_by, reserved_at, version "
                                  "FROM mirrow_documents WHERE reserved_by IS NOT NULL "
                                  "ORDER BY path"));
    Run(query);
    QList<ReservationRecord> records;
    while (query.next()) {
        records.append({query.value(0).toString(), query.value(1).toString(),
                        QDateTime::fromMSecsSinceEpoch(query.value(2).toLongLong()),
                        query.value(3).toInt()});
    }
    return records;
}

QString MirrowStore::ReadSetting(const QString& name, const QString& fallback) {
    QSqlQuery& query = statements_->readSetting;
    query.bindValue(QStringLiteral(":name"), name);
    Run(query);
    const QString value = query.next() ? query.value(0).toString() : fallback;
    query.finish();
    return value;
}

void MirrowStore::WriteSetting(const QString& name, const QString& value) {
    QSqlQuery& query = statements_->writeSetting;
    query.bindValue(QStringLiteral(":name"), name);
    // A null text would bind as SQL NULL; an empty setting is the empty text.
    query.bindValue(QStringLiteral(":value"), value.isNull() ? QStringLiteral("") : value);
    Run(query);
}

void MirrowStore::Prepare(QSqlQuery& query, const QString& sql) const {
    // Rows are read once, in order: no cache of rows to fill.
    query.setForwardOnly(true);
    if (!query.prepare(sql)) {
        Fail(query);
    }
}

void MirrowStore::Run(QSqlQuery& query) const {
    if (!query.exec()) {
        Fail(query);
    }
}

// Unprepared, as PostgreSQL cannot prepare schema statements.
void MirrowStore::RunSql(const QString& sql) const {
    QSqlQuery query(QSqlDatabase::database(connectionName_));
    if (!query.exec(sql)) {
        Fail(query);
    }
}

void MirrowStore::Fail(const QSqlQuery& query) const {
    const QSqlError error = query.lastError();
    switch (SqliteCode(error)) {
        case kSqliteBusy:
        case kSqliteLocked:
            throw StoreBusy(QStringLiteral("The document server's store is busy: another "
                                           "program has held \"%1\" for longer than %2 ms. "
                                           "Nothing was changed; try again.")
                                .arg(DatabaseFile())
                                .arg(busyTimeoutMs_));
        case kSqliteNotADatabase:
        case kSqliteCantOpen:
            StoreUnreadable(DatabaseFile(), error.databaseText());
        case kSqliteReadOnly:
            throw MirrowError(QStringLiteral("The store \"%1\" cannot be written: %2.")
                                  .arg(DatabaseFile(), error.databaseText()));
        default:
            throw MirrowError(QStringLiteral("The document server's store \"%1\" failed: %2.")
                                  .arg(DatabaseFile(), error.text()));
    }
}
