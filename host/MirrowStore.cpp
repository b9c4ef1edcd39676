#include "MirrowStore.h"

#include "FileNames.h"
#include "FileSystem.h"
#include "MirrowDocumentFile.h"
#include "MirrowServer.h"
#include "PrivateFiles.h"
#include "StoreConnection.h"
#include "StoreFunctions.h"
#include "StoreSchema.h"
#include "StoreStatements.h"

#include <sys/stat.h>
#include <unistd.h>
#include <QHash>
#include <QSet>
#include <QSysInfo>
#include <QTemporaryFile>
#include <QVariant>
#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <utility>

namespace {

// Between two tries to reach a database whose connection was lost.
constexpr int kReconnectPauseMs = 100;
constexpr int kReservationAttempts = 3;
// The most keys one statement reads: a few thousand a round trip, and no statement so long that
// it nears the time limit.
constexpr qsizetype kKeysReadTogether = 4096;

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

// The refusal of a release that the team's policy keeps to lock managers.
QString LockManagersOnly(const QString& shownName, const QString& holder) {
    return QStringLiteral("\"%1\" is reserved by %2; only a lock manager can check it in.")
        .arg(shownName, holder);
}

// `text` as a JSON string, appended to `json`.
void AppendJsonString(QString& json, const QString& text) {
    json += QLatin1Char('"');
    qsizetype plain = 0;  // where the characters not yet written begin
    for (qsizetype at = 0; at < text.size(); ++at) {
        const QChar character = text.at(at);
        const bool quoted = character == QLatin1Char('"') || character == QLatin1Char('\\');
        if (!quoted && character.unicode() >= 0x20) {
            continue;
        }
        json += QStringView(text).mid(plain, at - plain);
        json += quoted ? QString(QLatin1Char('\\')) + character
                       : QStringLiteral("\\u%1").arg(character.unicode(), 4, 16, QLatin1Char('0'));
        plain = at + 1;
    }
    json += QStringView(text).mid(plain);
    json += QLatin1Char('"');
}

qsizetype JsonSize(const QStringList& texts) {
    qsizetype size = 2;
    for (const QString& text : texts) {
        size += text.size() + 3;
    }
    return size;
}

// The texts as a JSON array of strings.
QString JsonArrayOf(const QStringList& texts) {
    QString json;
    json.reserve(JsonSize(texts));
    json += QLatin1Char('[');
    for (qsizetype at = 0; at < texts.size(); ++at) {
        if (at > 0) {
            json += QLatin1Char(',');
        }
        AppendJsonString(json, texts[at]);
    }
    json += QLatin1Char(']');
    return json;
}

// The texts of two lists of one length as a JSON array of pairs: [["a","b"],...].
QString JsonPairsOf(const QStringList& firsts, const QStringList& seconds) {
    QString json;
    json.reserve(JsonSize(firsts) + JsonSize(seconds) + 3 * firsts.size());
    json += QLatin1Char('[');
    for (qsizetype at = 0; at < firsts.size(); ++at) {
        json += at > 0 ? QStringLiteral(",[") : QStringLiteral("[");
        AppendJsonString(json, firsts[at]);
        json += QLatin1Char(',');
        AppendJsonString(json, seconds[at]);
        json += QLatin1Char(']');
    }
    json += QLatin1Char(']');
    return json;
}

// The host name reservations record: the machine's, unless it is no one line.
QString ReservingHostName() {
    const QString host = QSysInfo::machineHostName().trimmed();
    const bool oneLine = std::none_of(host.begin(), host.end(), [](QChar character) {
        return character.category() == QChar::Other_Control;
    });
    return oneLine && host.size() <= 255 ? host : QString();
}

// The outcome a store's function gives a key in its row.
MirrowStore::Outcome OutcomeOfRow(const StoreRows& row) {
    using Outcome = MirrowStore::Outcome;
    const QString outcome = row.value(kOutcomeColumn).toString();
    return outcome == kOutcomeChanged   ? Outcome::Changed
           : outcome == kOutcomeAlready ? Outcome::Already
           : outcome == kOutcomeHeld    ? Outcome::Held
           : outcome == kOutcomeRefused ? Outcome::Refused
                                        : Outcome::Raced;
}

// What a batch of one change came to, as Reserve and Release give it: the state, or the error.
DocumentState OneChange(const QList<MirrowStore::ChangeResult>& results) {
    if (!results.first().refusal.isEmpty()) {
        throw MirrowError(results.first().refusal);
    }
    return results.first().state;
}

}  // namespace

QString ReleasePolicyName(ReleasePolicy policy) {
    return policy == ReleasePolicy::Managers ? QStringLiteral("managers")
                                             : QStringLiteral("everyone");
}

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
    store->roomHeld_ = MakeRoomFile(store->RoomFile(), kRoomBytes);
    return store;
}

QString MirrowStore::ConfiguredDatabase() {
    return qEnvironmentVariable(kDatabaseVariable);
}

MirrowStore::MirrowStore(const QString& homeFolder)
    : home_(homeFolder),
      account_(LoginName()),
      host_(ReservingHostName()),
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
    if (!FsFileExists(DatabaseFile())) {
        CreateStoreFile();
    }
    local_ = std::make_unique<StoreConnection>(NewConnectionName(), DatabaseFile(), busyTimeoutMs_,
                                               timeLimitMs_);
    local_->OpenSqlite(DatabaseFile());
    shared_ = local_.get();
}

void MirrowStore::OpenSharedDatabase(const QString& database) {
    database_ = std::make_unique<StoreConnection>(local_->name + QStringLiteral("-shared"),
                                                  QString(), busyTimeoutMs_, timeLimitMs_);
    database_->UsePostgres(database);
    database_->OpenPostgres();
    database_->Watched([this] { ReadSharedVersion(); });
    shared_ = database_.get();
}

// A store of an earlier version works on with what its version has; its history, for one,
// begins once an administrator upgrades it.
void MirrowStore::ReadSharedVersion() {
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

bool MirrowStore::KeepsWhereFrom() const {
    return sharedSchemaVersion_ >= kWhereFromVersion;
}

bool MirrowStore::UsesStoreFunctions() const {
    return database_ && sharedSchemaVersion_ >= kRightsVersion;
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

StoreConnection& MirrowStore::SharedConnection() {
    if (database_ &&
        (!sharedStatements_ || !database_->Postgres() || !database_->Postgres()->IsOpen())) {
        ReachSharedDatabase();
    }
    return *shared_;
}

const DatabaseSetting* MirrowStore::SharedDatabaseSetting() const {
    return database_ ? &*database_->postgres : nullptr;
}

void MirrowStore::PrepareSharedStatements() {
    sharedStatements_ = std::make_unique<SharedStatements>();
    // The state as the row holds it after a change, so that reading it back costs no statement.
    const bool withFrom = KeepsWhereFrom();
    const QString returning = QStringLiteral("RETURNING ") + StateColumns(withFrom);
    shared_->Prepare(sharedStatements_->readDocument,
                     QStringLiteral("SELECT %1 FROM mirrow_documents WHERE path = ?")
                         .arg(StateColumns(withFrom)));
    // The keys come as one JSON array, so that any number of them is one statement, and each is
    // looked up in the index: on SQLite in that order (CROSS JOIN keeps it), each row naming its
    // key by its position in the array, on PostgreSQL as an array, each row naming its key.
    shared_->Prepare(
        sharedStatements_->readDocuments,
        shared_->postgres
            ? QStringLiteral("SELECT %1 FROM mirrow_documents WHERE path = "
                             "ANY(ARRAY(SELECT json_array_elements_text(CAST(? AS json))))")
                  .arg(DocumentColumns(withFrom))
            // json_each has a column "path" of its own.
            : QStringLiteral("SELECT k.key, %1 FROM json_each(?) AS k CROSS JOIN "
                             "mirrow_documents AS d ON d.path = k.value")
                  .arg(StateColumns(withFrom)));
    if (UsesStoreFunctions()) {
        shared_->Prepare(sharedStatements_->releaseAny, ReleaseCall(withFrom));
        return;
    }
    // One statement, so the test for a holder and the taking are one atomic step. It binds the
    // key and the state a new reservation gives.
    const QString fromTaken =
        withFrom ? QStringLiteral(", reserved_from = excluded.reserved_from") : QString();
    shared_->Prepare(
        sharedStatements_->reserve,
        QStringLiteral("INSERT INTO mirrow_documents (path, %1) VALUES (?, %2) ON CONFLICT (path) "
                       "DO UPDATE SET reserved_by = excluded.reserved_by, reserved_at = "
                       "excluded.reserved_at%3 WHERE mirrow_documents.reserved_by IS NULL ")
                .arg(WrittenStateColumns(withFrom), StatePlaceholders(withFrom), fromTaken) +
            returning);
    // They bind the key, then the holder.
    const QString released = QStringLiteral("reserved_by = NULL, reserved_at = NULL, ") +
                             (withFrom ? QStringLiteral("reserved_from = NULL, ") : QString()) +
                             QStringLiteral("version = version + 1");
    shared_->Prepare(sharedStatements_->release,
                     QStringLiteral("UPDATE mirrow_documents SET %1 WHERE path = ? AND "
                                    "reserved_by = ? ")
                             .arg(released) +
                         returning);
    shared_->Prepare(sharedStatements_->releaseAny,
                     QStringLiteral("UPDATE mirrow_documents SET %1 WHERE path = ? AND "
                                    "reserved_by IS NOT NULL ")
                             .arg(released) +
                         returning);
}

// A shared step, within the time limit on PostgreSQL. After a lost connection, whether the step
// took effect is not known: once the database answers again, within the time limit, the step
// runs again, and each shared step gives the same result when it is repeated, also after a
// first run that committed. A database that stays away or does not answer in time fails the
// step; the next step tries to reach it again. A team's database of an earlier version that
// fails a statement may have been upgraded under this session: when it was, the step runs
// again with the statements of its new version.
void MirrowStore::OnSharedStore(const std::function<void()>& step) {
    if (!sharedStatements_) {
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
void MirrowStore::AgainWithRoomOfTheLog(const std::function<void()>& step) {
    MakeRoomForTheLog();
    step();
}

void MirrowStore::MakeRoomForTheLog() {
    GiveUpRoom();
    logLimitBytes_ = KeepLogWithinDisk(*local_, home_);
    if (!local_->FoldBackLog()) {
        local_->Full();
    }
}

bool MirrowStore::FoldBackLog() {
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
void MirrowStore::SettleLog() {
    struct stat log {};
    const bool longer =
        ::stat(FsEncodeName(DatabaseFile() + QStringLiteral("-wal")).constData(), &log) == 0 &&
        log.st_size > logLimitBytes_;
    if (longer || !roomHeld_) {
        FoldBackLog();
    }
}

QString MirrowStore::RoomFile() const {
    return DatabaseFile() + QStringLiteral("-room");
}

bool MirrowStore::GiveUpRoom() {
    roomHeld_ = false;
    return ::unlink(FsEncodeName(RoomFile()).constData()) == 0;
}

// The room the home's store keeps on its disk is what its releases and its log need once the
// disk is full: a reservation is refused when the store cannot keep it.
void MirrowStore::RequireRoomToReserve() {
    if (database_ || roomHeld_) {
        return;
    }
    roomHeld_ = MakeRoomFile(RoomFile(), kRoomBytes);
    if (!roomHeld_) {
        local_->Full();
    }
}

void MirrowStore::OnSharedStoreReached(const std::function<void()>& step) {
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

bool MirrowStore::SharedStoreUpgraded() {
    if (!database_ || sharedSchemaVersion_ >= kSchemaVersion || !sharedStatements_) {
        return false;
    }
    const int before = sharedSchemaVersion_;
    OnSharedStoreReached([this] { ReadSharedVersion(); });
    return sharedSchemaVersion_ != before;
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
    database_->Watched([this] { ReadSharedVersion(); });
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

void MirrowStore::WithTimeLimit(int limitMs, const std::function<void()>& steps) {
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
    StoreRows row = shared_->Run(sharedStatements_->readDocument, {key});
    return row.next() ? StateOfRow(row, 0) : DocumentState();
}

QList<DocumentState> MirrowStore::ReadDocuments(const QStringList& keys) {
    QList<DocumentState> states;
    states.reserve(keys.size());
    for (qsizetype first = 0; first < keys.size(); first += kKeysReadTogether) {
        const QStringList some = keys.mid(first, kKeysReadTogether);
        OnSharedStore([&] { states += ReadStates(some); });
    }
    return states;
}

QList<DocumentState> MirrowStore::ReadStates(const QStringList& keys) {
    StoreRows query = shared_->Run(sharedStatements_->readDocuments, {JsonArrayOf(keys)});
    QList<DocumentState> states(keys.size());
    if (shared_->postgres) {
        QHash<QString, DocumentState> stored;
        while (query.next()) {
            stored.insert(query.value(0).toString(), StateOfRow(query, 1));
        }
        for (qsizetype at = 0; at < keys.size(); ++at) {
            states[at] = stored.value(keys[at]);
        }
    } else {
        // A position, where a key's text would be read back, converted and hashed.
        while (query.next()) {
            states[query.value(0).toLongLong()] = StateOfRow(query, 1);
        }
    }
    return states;
}

// A change that returns the row it changed: the state of that row, none when it changed none.
// SQLite commits the change once the statement has run to its end, so it is run to its end
// here, where a failure to commit fails the change.
std::optional<DocumentState> MirrowStore::RunChange(StoreStatement& change,
                                                    const QVariantList& values) {
    StoreRows query = shared_->Run(change, values);
    std::optional<DocumentState> state;
    if (query.next()) {
        state = StateOfRow(query, 0);
        if (query.next() || query.failed()) {
            shared_->Fail(query);
        }
    }
    return state;
}

// The server's own statement, on the home's store or a team's database made before its
// functions: where it changed no row, the state read afterwards tells `why`.
MirrowStore::ChangeAttempt MirrowStore::TryOwnChange(StoreStatement& change,
                                                     const QVariantList& values, const QString& key,
                                                     const Why& why) {
    if (const std::optional<DocumentState> changed = RunChange(change, values)) {
        return {Outcome::Changed, *changed};
    }
    const DocumentState state = ReadState(key);
    return {why(state), state};
}

// One call of a store's function for one key: its row tells the outcome and the state. A key the
// store has no row for is a free document.
MirrowStore::ChangeAttempt MirrowStore::CallStoreFunction(StoreStatement& function,
                                                          const QVariantList& values) {
    StoreRows call = shared_->Run(function, values);
    ChangeAttempt attempt;
    if (call.next()) {
        attempt.state = StateOfRow(call, 1);
        attempt.outcome = OutcomeOfRow(call);
    }
    return attempt;
}

// A shared step: the change is tried until it is not raced (the row changed between the change
// and the look at why it changed nothing), up to kReservationAttempts times; then it fails with
// the message `keptChanging` makes (only then, as most changes never need it).
MirrowStore::ChangeAttempt MirrowStore::ChangeReservation(
    const std::function<ChangeAttempt()>& attempt, const std::function<QString()>& keptChanging) {
    ChangeAttempt result;
    OnSharedStore([&] {
        for (int tries = 0; tries < kReservationAttempts; ++tries) {
            result = attempt();
            if (result.outcome != Outcome::Raced) {
                return;
            }
        }
        throw MirrowError(keptChanging());
    });
    return result;
}

DocumentState MirrowStore::Reserve(const QString& key, const QString& user, const QString& path) {
    return OneChange(ReserveEach({{key, user, path}}));
}

DocumentState MirrowStore::Release(const QString& key, const QString& user,
                                   const QString& shownName) {
    return OneChange(ReleaseEach({{key, user, shownName}}));
}

QList<MirrowStore::ChangeResult> MirrowStore::ReserveEach(const QList<ReservationChange>& changes) {
    return ChangeEach(Change::Reserve, changes, [](const ReservationChange& change) {
        if (const QString problem = HolderNameProblem(change.user); !problem.isEmpty()) {
            return QStringLiteral("\"%1\" cannot be reserved: %2.").arg(change.path, problem);
        }
        if (const int names = LinkCount(change.path); names > 1) {
            return QStringLiteral(
                       "\"%1\" cannot be reserved: the file has %2 names (hard "
                       "links), and a reservation under one of them would not hold "
                       "under the others.")
                .arg(change.path)
                .arg(names);
        }
        return QString();
    });
}

QList<MirrowStore::ChangeResult> MirrowStore::ReleaseEach(const QList<ReservationChange>& changes) {
    return ChangeEach(Change::Release, changes, [](const ReservationChange&) { return QString(); });
}

QList<MirrowStore::ChangeResult> MirrowStore::ChangeEach(
    Change kind, const QList<ReservationChange>& changes,
    const std::function<QString(const ReservationChange&)>& refusal) {
    QList<ChangeResult> results(changes.size());
    QList<qsizetype> sent;
    for (qsizetype at = 0; at < changes.size(); ++at) {
        results[at].refusal = refusal(changes[at]);
        if (results[at].refusal.isEmpty()) {
            sent.append(at);
        }
    }
    if (sent.isEmpty()) {
        return results;
    }
    if (kind == Change::Reserve) {
        RequireRoomToReserve();
    }
    // A step may run again after a lost connection: each run starts from the whole batch.
    OnSharedStore([&] {
        QList<qsizetype> pending = sent;
        for (int tries = 0; tries < kReservationAttempts && !pending.isEmpty(); ++tries) {
            SendChanges(kind, changes, pending, results);
            pending.removeIf([&](qsizetype at) { return results[at].outcome != Outcome::Raced; });
        }
    });
    for (const qsizetype at : sent) {
        results[at].sent = true;
        results[at].refusal =
            RefusalAfter(kind, changes[at], ChangeAttempt{results[at].outcome, results[at].state});
    }
    return results;
}

void MirrowStore::SendChanges(Change kind, const QList<ReservationChange>& changes,
                              const QList<qsizetype>& which, QList<ChangeResult>& results) {
    if (UsesStoreFunctions()) {
        // A document that the batch changes twice is changed in that order: each statement takes
        // a key once, the next statement its next change.
        QList<qsizetype> left = which;
        while (!left.isEmpty()) {
            QSet<QString> keys;
            QList<qsizetype> round;
            QList<qsizetype> later;
            for (const qsizetype at : left) {
                (keys.contains(changes[at].key) ? later : round).append(at);
                keys.insert(changes[at].key);
            }
            CallChangeFunction(kind, changes, round, results);
            left = later;
        }
        return;
    }
    // A team's database of an earlier version changes row by row, as before.
    if (database_) {
        for (const qsizetype at : which) {
            const ChangeAttempt attempt = ChangeOwnRow(kind, changes[at]);
            results[at].outcome = attempt.outcome;
            results[at].state = attempt.state;
        }
    } else {
        const qsizetype part = RowsCommittedTogether();
        for (qsizetype first = 0; first < which.size(); first += part) {
            CommitOwnChanges(kind, changes, which.mid(first, part), results);
        }
    }
}

// A commit's log stays within the log the store keeps (a change writes its document's row and
// a record of the history, which other changes of the commit share pages with), so that the log
// never outgrows a disk that has little room: the store checkpoints it, and the store file grows
// by what the commit added, while the disk still has room for both.
qsizetype MirrowStore::RowsCommittedTogether() const {
    constexpr qsizetype kChangesPerPage = 4;
    constexpr qsizetype kFewest = 16;
    constexpr qsizetype kMost = 1024;
    constexpr qsizetype kFrameBytes = 4096 + 24;
    return std::clamp(logLimitBytes_ / kFrameBytes * kChangesPerPage, kFewest, kMost);
}

// The home's store commits a part of a batch at once. A disk too full for the log of that
// commit, even once the store's room is given up, takes it in smaller parts, down to a change
// each, so that reservations can still be released.
void MirrowStore::CommitOwnChanges(Change kind, const QList<ReservationChange>& changes,
                                   const QList<qsizetype>& which, QList<ChangeResult>& results) {
    try {
        local_->RunInTransaction([&] {
            for (const qsizetype at : which) {
                const ChangeAttempt attempt = ChangeOwnRow(kind, changes[at]);
                results[at].outcome = attempt.outcome;
                results[at].state = attempt.state;
            }
        });
    } catch (const StoreFull&) {
        if (which.size() == 1) {
            throw;
        }
        MakeRoomForTheLog();
        const qsizetype half = which.size() / 2;
        CommitOwnChanges(kind, changes, which.mid(0, half), results);
        CommitOwnChanges(kind, changes, which.mid(half), results);
    }
}

void MirrowStore::CallChangeFunction(Change kind, const QList<ReservationChange>& changes,
                                     const QList<qsizetype>& which, QList<ChangeResult>& results) {
    QStringList keys;
    QStringList holders;
    QStringList unheld;  // released under a user name that can hold nothing
    QHash<QString, qsizetype> changeOfKey;
    for (const qsizetype at : which) {
        const ReservationChange& change = changes[at];
        changeOfKey.insert(change.key, at);
        // A key the store has no row for is a free document.
        results[at].outcome = Outcome::Already;
        results[at].state = DocumentState();
        if (kind == Change::Release && !HolderNameProblem(change.user).isEmpty()) {
            unheld.append(change.key);
        } else {
            keys.append(change.key);
            holders.append(HolderName(change.user));
        }
    }
    const bool withFrom = KeepsWhereFrom();
    // The host the reservations are made from, where the store's functions take it.
    QVariantList from;
    if (withFrom) {
        from.append(host_.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(host_));
    }
    StoreRows rows;
    if (keys.size() == 1 && unheld.isEmpty()) {
        // As a reservation or a release alone sends it: the function's own call, which the
        // database plans in a fraction of the time of the batch's statement.
        rows = kind == Change::Reserve
                   ? shared_->Query(ReserveCall(withFrom),
                                    QVariantList{keys[0], holders[0], account_} + from)
                   : shared_->Query(ReleaseCall(withFrom),
                                    {keys[0], holders[0], account_, QVariant()});
    } else if (kind == Change::Reserve) {
        rows = shared_->Query(ReserveEachCall(withFrom),
                              QVariantList{JsonPairsOf(keys, holders), account_} + from);
    } else {
        rows = shared_->Query(ReleaseEachCall(withFrom),
                              {JsonPairsOf(keys, holders), account_, JsonArrayOf(unheld)});
    }
    while (rows.next()) {
        const auto found = changeOfKey.constFind(rows.value(0).toString());
        if (found != changeOfKey.cend()) {
            results[found.value()].outcome = OutcomeOfRow(rows);
            results[found.value()].state = StateOfRow(rows, 1);
        }
    }
}

MirrowStore::ChangeAttempt MirrowStore::ChangeOwnRow(Change kind, const ReservationChange& change) {
    const QString holder = HolderName(change.user);
    if (kind == Change::Reserve) {
        DocumentState taken;
        taken.reserved = true;
        taken.reservedBy = holder;
        taken.reservedTime = QDateTime::currentDateTimeUtc();
        taken.reservedFrom = host_;
        // Released between the two statements: taken once more.
        return TryOwnChange(sharedStatements_->reserve,
                            QVariantList{change.key} + StateValues(taken, KeepsWhereFrom()),
                            change.key, [&](const DocumentState& state) {
                                return !state.reserved              ? Outcome::Raced
                                       : state.reservedBy == holder ? Outcome::Already
                                                                    : Outcome::Held;
                            });
    }
    // A name that can hold nothing has nothing to release: the document's state says the rest.
    if (!HolderNameProblem(change.user).isEmpty()) {
        const DocumentState state = ReadState(change.key);
        return {state.reserved ? Outcome::Held : Outcome::Already, state};
    }
    // Reserved again by this user between the two statements: released once more.
    return TryOwnChange(sharedStatements_->release, {change.key, holder}, change.key,
                        [&](const DocumentState& state) {
                            return !state.reserved              ? Outcome::Already
                                   : state.reservedBy != holder ? Outcome::Held
                                                                : Outcome::Raced;
                        });
}

QString MirrowStore::RefusalAfter(Change kind, const ReservationChange& change,
                                  const ChangeAttempt& attempt) {
    const QString& holder = attempt.state.reservedBy;
    switch (attempt.outcome) {
        case Outcome::Changed:
        case Outcome::Already:
            return {};
        case Outcome::Held:
            return kind == Change::Reserve
                       ? QStringLiteral("\"%1\" is reserved by %2.").arg(change.path, holder)
                       : QStringLiteral(
                             "\"%1\" is reserved by %2; it cannot be released under "
                             "the user name %3.")
                             .arg(change.path, holder, change.user);
        case Outcome::Refused:
            return LockManagersOnly(change.path, holder);
        case Outcome::Raced:
            break;
    }
    return kind == Change::Reserve
               ? QStringLiteral(
                     "\"%1\" could not be reserved: its reservation kept changing "
                     "while it was being taken.")
                     .arg(change.path)
               : QStringLiteral(
                     "The reservation of \"%1\" could not be released: it kept "
                     "changing while it was being released.")
                     .arg(change.path);
}

bool MirrowStore::ReleaseAnyHolder(const QString& key, const QString& shownName,
                                   const QString& reason) {
    if (const QString problem = ReasonProblem(reason); !problem.isEmpty()) {
        throw MirrowError(QStringLiteral("The reservation of \"%1\" cannot be released: %2.")
                              .arg(shownName, problem));
    }
    if (!reason.isEmpty() && database_ && !UsesStoreFunctions()) {
        throw MirrowError(QStringLiteral("The store \"%1\" keeps no reasons yet; an "
                                         "administrator adds them with \"mirrow-admin "
                                         "init-database\".")
                              .arg(SharedStoreName()));
    }
    const auto ownRelease = [&] {
        return TryOwnChange(sharedStatements_->releaseAny, {key}, key,
                            [](const DocumentState& state) {
                                return state.reserved ? Outcome::Raced : Outcome::Already;
                            });
    };
    const ChangeAttempt done = ChangeReservation(
        [&] {
            if (UsesStoreFunctions()) {
                return CallStoreFunction(
                    sharedStatements_->releaseAny,
                    {key, QVariant(), account_, reason.isEmpty() ? QVariant() : reason});
            }
            if (reason.isEmpty()) {
                return ownRelease();
            }
            // The home's history takes the reason in the same transaction as the change.
            ChangeAttempt attempt;
            shared_->RunInTransaction([&] {
                attempt = ownRelease();
                if (attempt.outcome == Outcome::Changed) {
                    shared_->Query(QStringLiteral("UPDATE mirrow_history SET reason = ? WHERE id = "
                                                  "(SELECT MAX(id) FROM mirrow_history)"),
                                   {reason});
                }
            });
            return attempt;
        },
        [&] {
            return QStringLiteral(
                       "The reservation of \"%1\" could not be released: it kept changing while "
                       "it was being released.")
                .arg(shownName);
        });
    if (done.outcome == Outcome::Refused) {
        throw MirrowError(LockManagersOnly(shownName, done.state.reservedBy));
    }
    return done.outcome == Outcome::Changed;
}

QList<ReservationRecord> MirrowStore::Reservations() {
    return ReservationsOrdered({}, {}, QStringLiteral("path"));
}

QList<ReservationRecord> MirrowStore::ReservationsByTime(const std::optional<QString>& holder) {
    if (!holder) {
        return ReservationsOrdered({}, {}, QStringLiteral("reserved_at, path"));
    }
    if (!HolderNameProblem(*holder).isEmpty()) {
        return {};
    }
    return ReservationsOrdered(QStringLiteral(" AND reserved_by = ?"), {HolderName(*holder)},
                               QStringLiteral("reserved_at, path"));
}

QList<ReservationRecord> MirrowStore::ReservationsOrdered(const QString& condition,
                                                          const QVariantList& values,
                                                          const QString& order) {
    const QList<ShareRoot> roots = ShareRoots();
    QList<ReservationRecord> records;
    OnSharedStore([&] {
        records.clear();
        StoreRows query = shared_->Query(
            QStringLiteral("SELECT %1 FROM mirrow_documents WHERE reserved_by IS NOT NULL%2 "
                           "ORDER BY %3")
                .arg(DocumentColumns(KeepsWhereFrom()), condition, order),
            values);
        while (query.next()) {
            const StoredDocument stored = StoredDocumentOfRow(query, 0);
            records.append({PathOfKey(stored.key, roots), stored});
        }
    });
    return records;
}

bool MirrowStore::KeepsHistory() {
    return sharedSchemaVersion_ >= kHistoryVersion;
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
        QVariantList values;
        for (int round = 0; round < 2; ++round) {
            for (const QString& key : keys) {
                values.append(key);
            }
        }
        if (since.isValid()) {
            values.append(since.toMSecsSinceEpoch());
        }
        StoreRows query =
            shared_->Query(HistoryQuery(keys.size(), since.isValid(),
                                        !database_ || UsesStoreFunctions(), KeepsWhereFrom()),
                           values);
        const auto version = [&](int column) {
            return query.value(column).isNull()
                       ? std::nullopt
                       : std::optional<qint64>(query.value(column).toLongLong());
        };
        while (query.next()) {
            records.append({QDateTime::fromMSecsSinceEpoch(query.value(0).toLongLong()),
                            query.value(1).toString(), query.value(2).toString(),
                            query.value(3).toString(), query.value(4).toString(),
                            query.value(5).toString(), version(6), version(7),
                            query.value(8).toString(), query.value(9).toString(),
                            query.value(10).toString(), query.value(11).toString()});
        }
    });
    return records;
}
