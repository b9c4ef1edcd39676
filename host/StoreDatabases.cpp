#include "StoreDatabases.h"

#include "FileNames.h"
#include "FileSystem.h"
#include "MirrowDocumentFile.h"
#include "MirrowHistory.h"
#include "MirrowServer.h"
#include "PrivateFiles.h"
#include "StoreConnection.h"
#include "StoreSchema.h"

#include <sys/stat.h>
#include <unistd.h>
#include <QSysInfo>
#include <QTemporaryFile>
#include <QVariant>
#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>

namespace {

// Between two tries to reach a database whose connection was lost.
constexpr int kReconnectPauseMs = 100;
constexpr int kSetUpRetryMs = 20;

// The host name reservations record: the machine's, unless it is no one line.
QString ReservingHostName() {
    const QString host = QSysInfo::machineHostName().trimmed();
    const bool oneLine = std::none_of(host.begin(), host.end(), [](QChar character) {
        return character.category() == QChar::Other_Control;
    });
    return oneLine && host.size() <= 255 ? host : QString();
}

void CheckHomeWritable(const QString& home) {
    QTemporaryFile probe(home + QStringLiteral("/.mirrow-write-test-XXXXXX"));
    if (!probe.open()) {
        throw MirrowError(QStringLiteral("The home folder \"%1\" is not writable: %2.")
                              .arg(home, probe.errorString()));
    }
}

// A database file that is there must be a readable regular file, and a store: the server makes
// no store file that it does not fill at once (CreateStoreFile), so an empty one lost what it
// held.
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
    if (status.st_size == 0) {
        StoreUnreadable(file, QStringLiteral("it is empty, so it was damaged (cut off or emptied) "
                                             "and its reservations and registered projects are "
                                             "gone; restore it from a backup, or remove it to "
                                             "begin a new store"));
    }
    // Tested without opening it: closing a descriptor of the file would drop the locks that
    // this process's other sessions hold on it, and another process could then take the store
    // for unused and remove its write-ahead log under them.
    if (::access(encoded.constData(), R_OK) != 0) {
        StoreUnreadable(file, SystemReason(errno));
    }
}

}  // namespace

StoreDatabases::StoreDatabases(const QString& homeFolder, const QString& database)
    : home_(AbsoluteCleanPath(homeFolder)),
      account_(LoginName()),
      host_(ReservingHostName()),
      busyTimeoutMs_(BusyTimeoutFromEnvironment()),
      timeLimitMs_(TimeLimitFromEnvironment()) {
    OpenLocalStore();
    if (!database.trimmed().isEmpty()) {
        OpenSharedDatabase(database);
    }
    SetUpSchema();
}

StoreDatabases::~StoreDatabases() = default;

void StoreDatabases::OpenLocalStore() {
    CreatePrivateFolder(home_, QStringLiteral("The home folder"));
    CheckHomeWritable(home_);
    CheckDatabaseFileReadable(DatabaseFile());
    if (!FsFileExists(DatabaseFile())) {
        CreateStoreFile();
    }
    local_ = std::make_unique<StoreConnection>(NewConnectionName(), DatabaseFile(), busyTimeoutMs_,
                                               timeLimitMs_);
    local_->OpenSqlite(DatabaseFile());
    shared_ = local_.get();
}

void StoreDatabases::OpenSharedDatabase(const QString& database) {
    database_ = std::make_unique<StoreConnection>(local_->name + QStringLiteral("-shared"),
                                                  QString(), busyTimeoutMs_, timeLimitMs_);
    database_->UsePostgres(database);
    database_->OpenPostgres();
    database_->Watched([this] { ReadSharedVersion(); });
    shared_ = database_.get();
}

// A store of an earlier version works on with what its version has; its history, for one,
// begins once an administrator upgrades it.
void StoreDatabases::ReadSharedVersion() {
    if (!HasMarkerTable(*database_)) {
        throw MirrowError(QStringLiteral("The database \"%1\" holds no store of the Korvane "
                                         "Mirrow Server; an administrator creates one with "
                                         "\"mirrow-admin init-database\".")
                              .arg(database_->shownName));
    }
    sharedSchemaVersion_ = CheckMarker(*database_);
    // The history's triggers of a store made before its functions take the system account from
    // a setting, which each transaction states.
    if (!UsesStoreFunctions()) {
        database_->SetTransactionSetting(kAccountSetting, account_);
    }
}

bool StoreDatabases::KeepsWhereFrom() const {
    return sharedSchemaVersion_ >= kWhereFromVersion;
}

bool StoreDatabases::UsesStoreFunctions() const {
    return database_ && sharedSchemaVersion_ >= kRightsVersion;
}

QString StoreDatabases::HomeFolder() const {
    return home_;
}

QString StoreDatabases::DatabaseFile() const {
    return FsJoin(home_, QStringLiteral("mirrow.db"));
}

bool StoreDatabases::UsesSharedDatabase() const {
    return database_ != nullptr;
}

QString StoreDatabases::SharedStoreName() const {
    return shared_->shownName;
}

StoreConnection& StoreDatabases::SharedConnection() {
    if (database_ &&
        (!sharedPrepared_ || !database_->Postgres() || !database_->Postgres()->IsOpen())) {
        ReachSharedDatabase();
    }
    return *shared_;
}

const DatabaseSetting* StoreDatabases::SharedDatabaseSetting() const {
    return database_ ? &*database_->postgres : nullptr;
}

QString StoreDatabases::Account() const {
    return account_;
}

QString StoreDatabases::HostName() const {
    return host_;
}

int StoreDatabases::SharedSchemaVersion() const {
    return sharedSchemaVersion_;
}

StoreConnection& StoreDatabases::Local() {
    return *local_;
}

StoreConnection& StoreDatabases::Shared() {
    return *shared_;
}

void StoreDatabases::KeepSharedStatements(std::function<void()> prepare,
                                          std::function<void()> drop) {
    prepareShared_ = std::move(prepare);
    dropShared_ = std::move(drop);
    PrepareSharedStatements();
}

void StoreDatabases::PrepareSharedStatements() {
    if (prepareShared_) {
        prepareShared_();
    }
    sharedPrepared_ = true;
}

// A shared step, within the time limit on PostgreSQL. After a lost connection, whether the step
// took effect is not known: once the database answers again, within the time limit, the step
// runs again, and each shared step gives the same result when it is repeated, also after a
// first run that committed. A database that stays away or does not answer in time fails the
// step; the next step tries to reach it again. A team's database of an earlier version that
// fails a statement may have been upgraded under this session: when it was, the step runs
// again with the statements of its new version.
void StoreDatabases::OnSharedStore(const std::function<void()>& step) {
    if (!sharedPrepared_) {
        ReachSharedDatabase();
    }
    try {
        OnSharedStoreReached(step);
    } catch (const StoreStatementFailed&) {
        if (!SharedStoreUpgraded()) {
            throw;
        }
        PrepareSharedStatements();
        OnSharedStoreReached(step);
    } catch (const StoreFull&) {
        AgainWithRoomOfTheLog(step);
    }
}

// A full disk under the home: the room the store keeps is given up, and the log is folded back
// and truncated and from then on kept small, so that the step, and the releases after it, have
// the room they need (a release rewrites a row and adds a record to the history).
void StoreDatabases::AgainWithRoomOfTheLog(const std::function<void()>& step) {
    MakeRoomForTheLog();
    step();
}

void StoreDatabases::MakeRoomForTheLog() {
    GiveUpRoom();
    logLimitBytes_ = KeepLogWithinDisk(*local_, home_);
    if (!local_->FoldBackLog()) {
        local_->Full();
    }
}

bool StoreDatabases::FoldBackLog() {
    try {
        const bool folded = local_->FoldBackLog();
        roomHeld_ = MakeRoomFile(RoomFile(), kRoomBytes);
        return folded;
    } catch (const MirrowError&) {
        return false;
    }
}

// The log folds itself back as it grows and keeps no more than its limit; one that is longer
// could not (another process read the store meanwhile, or the disk was full), and is folded back
// now. Most runs leave nothing to do but a look at the log's size.
void StoreDatabases::SettleLog() {
    struct stat log {};
    const bool longer =
        ::stat(FsEncodeName(DatabaseFile() + QStringLiteral("-wal")).constData(), &log) == 0 &&
        log.st_size > logLimitBytes_;
    if (longer || !roomHeld_) {
        FoldBackLog();
    }
}

QString StoreDatabases::RoomFile() const {
    return DatabaseFile() + QStringLiteral("-room");
}

bool StoreDatabases::GiveUpRoom() {
    roomHeld_ = false;
    return ::unlink(FsEncodeName(RoomFile()).constData()) == 0;
}

// The room the home's store keeps on its disk is what its releases and its log need once the
// disk is full: a reservation is refused when the store cannot keep it.
void StoreDatabases::RequireRoomToReserve() {
    if (database_ || roomHeld_) {
        return;
    }
    roomHeld_ = MakeRoomFile(RoomFile(), kRoomBytes);
    if (!roomHeld_) {
        local_->Full();
    }
}

void StoreDatabases::OnSharedStoreReached(const std::function<void()>& step) {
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

bool StoreDatabases::SharedStoreUpgraded() {
    if (!database_ || sharedSchemaVersion_ >= kSchemaVersion || !sharedPrepared_) {
        return false;
    }
    const int before = sharedSchemaVersion_;
    OnSharedStoreReached([this] { ReadSharedVersion(); });
    return sharedSchemaVersion_ != before;
}

// A session that was dropped may still hold a statement that the database has not run yet (it
// was frozen, or the network slow): it is ended before anything is read.
void StoreDatabases::ReopenSharedDatabase() {
    if (!database_->session.isEmpty()) {
        formerSessions_.append(std::exchange(database_->session, QString()));
    }
    DropSharedConnection();
    database_->OpenPostgres();
    while (!formerSessions_.isEmpty()) {
        database_->EndFormerSession(formerSessions_.first());
        formerSessions_.removeFirst();
    }
    database_->Watched([this] { ReadSharedVersion(); });
    PrepareSharedStatements();
}

// Before a step is sent, a database that cannot be reached fails it at once (MirrowNotReached):
// it was lost earlier, and waiting for it again for every step would hold each one up.
void StoreDatabases::ReachSharedDatabase() {
    try {
        ReopenSharedDatabase();
    } catch (const MirrowError& error) {
        DropSharedConnection();
        throw MirrowNotReached(error.Description());
    }
}

void StoreDatabases::ReopenWithinTimeLimit() {
    RetryWithin<StoreUnreachable>(timeLimitMs_, kReconnectPauseMs,
                                  [this] { ReopenSharedDatabase(); });
}

void StoreDatabases::WaitForSharedStore() {
    if (database_ && !sharedPrepared_) {
        ReopenWithinTimeLimit();
    }
}

void StoreDatabases::WithTimeLimit(int limitMs, const std::function<void()>& steps) {
    const int usual = timeLimitMs_;
    const auto use = [this](int limit) {
        timeLimitMs_ = limit;
        local_->timeLimitMs = limit;
        if (database_) {
            database_->timeLimitMs = limit;
        }
    };
    use(limitMs);
    try {
        steps();
    } catch (...) {
        use(usual);
        throw;
    }
    use(usual);
}

// Removed with its statements, so that they let go of it without freeing them on a new session.
void StoreDatabases::DropSharedConnection() {
    database_->Remove();
    sharedPrepared_ = false;
    if (dropShared_) {
        dropShared_();
    }
}

// A commit's log stays within the log the store keeps (a change writes its document's row and
// a record of the history, which other changes of the commit share pages with), so that the log
// never outgrows a disk that has little room: the store checkpoints it, and the store file grows
// by what the commit added, while the disk still has room for both.
qsizetype StoreDatabases::RowsCommittedTogether() const {
    constexpr qsizetype kChangesPerPage = 4;
    constexpr qsizetype kFewest = 16;
    constexpr qsizetype kMost = 1024;
    constexpr qsizetype kFrameBytes = 4096 + 24;
    return std::clamp(logLimitBytes_ / kFrameBytes * kChangesPerPage, kFewest, kMost);
}

void StoreDatabases::HoldRoom() {
    roomHeld_ = MakeRoomFile(RoomFile(), kRoomBytes);
}

// The new store is made whole in a file of its own and then linked under the store's name, which
// thus never names a store without its tables; of processes making one at once, the first to
// link it wins and the others open that one.
void StoreDatabases::CreateStoreFile() {
    const QString made = CreatePrivateFileIn(home_, QStringLiteral(".mirrow.db.new-"));
    if (made.isEmpty()) {
        throw MirrowError(QStringLiteral("The store \"%1\" cannot be created: %2.")
                              .arg(DatabaseFile(), SystemReason(errno)));
    }
    const auto removeMade = [&] {
        for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
            ::unlink(FsEncodeName(made + suffix).constData());
        }
    };
    try {
        const StoreConnection store(NewConnectionName(), DatabaseFile(), busyTimeoutMs_,
                                    timeLimitMs_);
        store.OpenSqlite(made);
        UseWriteAheadLog(store);
        store.RunInTransaction([&] { UpgradeStore(store); });
    } catch (...) {
        removeMade();
        throw;
    }
    const QByteArray from = FsEncodeName(made);
    const QByteArray to = FsEncodeName(DatabaseFile());
    int linked = ::link(from.constData(), to.constData());
    int linkError = errno;
    // A file system without hard links: renamed, unless another process linked its store first.
    if (linked != 0 && linkError != EEXIST && !FsFileExists(DatabaseFile())) {
        linked = ::rename(from.constData(), to.constData());
        linkError = errno;
    }
    removeMade();
    if (linked != 0 && linkError != EEXIST) {
        throw MirrowError(QStringLiteral("The store \"%1\" cannot be created: %2.")
                              .arg(DatabaseFile(), SystemReason(linkError)));
    }
}

// While another process switches a new store to its write-ahead log or creates its tables,
// SQLite refuses at once instead of waiting. Setting up is repeatable, so it is tried again until
// the busy timeout has passed.
// On a full disk SQLite cannot make the files of its log, and the store cannot be read at all
// until the room it keeps is given up.
void StoreDatabases::SetUpSchema() {
    const auto setUp = [this] {
        RetryWithin<StoreBusy>(busyTimeoutMs_, kSetUpRetryMs, [this] { CheckOrCreateSchema(); });
    };
    try {
        setUp();
    } catch (const MirrowError&) {
        if (FreeBytes(home_) >= kRoomBytes || !GiveUpRoom()) {
            throw;
        }
        setUp();
    }
}

void StoreDatabases::CheckOrCreateSchema() {
    // Reading the schema first makes a file that is no database fail here, before anything is
    // written to it.
    local_->RunSql(QStringLiteral("SELECT COUNT(*) FROM sqlite_master"));
    // Read once: another process may commit a new store between two reads.
    const QStringList tables = local_->Database().tables(QSql::Tables);
    if (tables.contains(QStringLiteral("mirrow_schema"))) {
        const int version = CheckMarker(*local_);
        UseWriteAheadLog(*local_);
        logLimitBytes_ = KeepLogWithinDisk(*local_, home_);
        if (version < kSchemaVersion) {
            local_->RunInTransaction([this] { UpgradeStore(*local_); });
        }
    } else if (!tables.isEmpty()) {
        throw MirrowError(QStringLiteral("\"%1\" is not a store of the Korvane Mirrow Server.")
                              .arg(DatabaseFile()));
    } else {
        UseWriteAheadLog(*local_);
        logLimitBytes_ = KeepLogWithinDisk(*local_, home_);
        local_->RunInTransaction([this] { UpgradeStore(*local_); });
    }
    if (!database_) {
        sharedSchemaVersion_ = kSchemaVersion;
        RecordHistoryOfThisSession();
    }
    PrepareSharedStatements();
}

void StoreDatabases::RecordHistoryOfThisSession() {
    for (const QString& trigger : SqliteHistoryTriggers(LoginName())) {
        local_->RunSql(trigger);
    }
}
