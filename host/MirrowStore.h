#pragma once

#include "DocumentIdentity.h"
#include "DocumentState.h"
#include "MirrowHistory.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

struct DatabaseSetting;
struct StoreConnection;
struct StoreStatement;

enum class ReleasePolicy { Everyone, Managers };
// "everyone", "managers": the policy's name in the store and on mirrow-admin's command line.
QString ReleasePolicyName(ReleasePolicy policy);

// One session of the server with its store. Its own state (user name, active project,
// registered projects, major version) lives in the SQLite database "mirrow.db" in the home
// folder; the shared state (documents, their versions and reservations) lives there too, or,
// with the server's setting KORVANE_MIRROW_DATABASE, in the PostgreSQL database that every
// member's server of a team uses. The same statements and rules run on both.
// Everything but the user name and the active project is read from its database at every use,
// so what another process committed shows at once. The user name and the active project belong
// to the session: they are loaded when the session opens and written back on every change, so
// that they persist between runs while a second process that changes its own cannot redirect
// this one's reservations. Every change is one committed statement or transaction; a store
// locked longer than the busy timeout raises MirrowError and changes nothing. On PostgreSQL
// every shared step has a time limit (KORVANE_MIRROW_TIME_LIMIT_MS, 15 s). Documents are keyed
// as DocumentIdentity.h says, with the share roots kept in the home; the history of every
// change is kept beside them (MirrowHistory.h).
// The class lives in several files: MirrowStore.cpp opens it and keeps the shared state with its
// reconnects, StoreConnection its databases and what their failures read, StoreSchema its tables,
// StoreSettings the session's own state, StoreShareRoots the share roots.
class MirrowStore {
public:
    // Creates the home folder and the store when missing; raises MirrowError naming the cause
    // when the folder cannot be written, the database cannot be read or reached or is not a
    // store of this server. The shared state goes where KORVANE_MIRROW_DATABASE says.
    static std::shared_ptr<MirrowStore> Open(const QString& homeFolder);
    // `database`: a PostgreSQL connection string for the shared state; "" keeps it in the home.
    static std::shared_ptr<MirrowStore> Open(const QString& homeFolder, const QString& database);
    // The server's setting KORVANE_MIRROW_DATABASE; "" when it is not set.
    static QString ConfiguredDatabase();
    enum class SchemaOutcome { Created, Upgraded, AlreadyThere };
    struct SchemaReport {
        SchemaOutcome outcome = SchemaOutcome::AlreadyThere;
        QStringList changes;  // of an upgrade, each step's in their order
    };
    // Creates the shared tables in the PostgreSQL database, with their history, its triggers
    // and the change notices that MirrowChangeWatch hears; a store made by an earlier version
    // is upgraded step by step to this one.
    static SchemaReport CreateDatabaseSchema(const QString& database);
    enum class MemberRights { Member, LockManager };
    // Gives `role` the rights of a team member on the store of the PostgreSQL database: read
    // everything, and change documents only through the store's functions; a lock manager may
    // also release another member's reservation when the release policy keeps that to managers.
    static void GrantMemberRights(const QString& database, const QString& role,
                                  MemberRights rights = MemberRights::Member);
    // Who may release a reservation that another member made (a team's setting in the store of
    // the PostgreSQL database, which its owner sets): everyone, as by default, or lock managers.
    static void SetReleasePolicy(const QString& database, ReleasePolicy policy);
    ~MirrowStore();
    MirrowStore(const MirrowStore&) = delete;
    MirrowStore& operator=(const MirrowStore&) = delete;

    QString HomeFolder() const;
    QString DatabaseFile() const;
    QString DefaultProjectFile() const;
    // True when the shared state is in a PostgreSQL database.
    bool UsesSharedDatabase() const;
    // Where the shared state is: the home's database file, or the PostgreSQL database shown
    // without its password.
    QString SharedStoreName() const;

    QString UserName() const;
    // Sets the user name and keeps it for the next session.
    void SetUserName(const QString& name);
    // Sets the user name of this session only.
    void SetSessionUserName(const QString& name);
    QString ActiveProjectFile() const;
    // "" activates the default project; any other path must name an existing file.
    void SetActiveProjectFile(const QString& path);

    // What a check-out or check-in run puts back at its end, kept here while it works: the
    // project to activate again and the temporary copy to remove ("" before the run made one).
    // Both "" once the run ended.
    struct RunToRestore {
        QString project;
        QString temporaryCopy;
    };
    RunToRestore ProjectToRestore();
    void SetProjectToRestore(const RunToRestore& run);

    qint32 MajorVersion();
    void SetMajorVersion(qint32 version);
    QStringList ProjectFiles();
    // Appends an existing file to the registered projects; one already registered stays put.
    void RegisterProjectFile(const QString& path);
    // False when the file was not registered.
    bool UnregisterProjectFile(const QString& path);

    // The key of the document at `canonicalPath` under this member's share roots.
    QString DocumentKey(const QString& canonicalPath);
    // The document a key names, as this machine reaches it (see PathOfKey).
    QString LocalPath(const QString& key);
    QList<ShareRoot> ShareRoots();
    // Adds a share root: from then on the documents below `folder` are known by `name` and
    // their path below it, and what the store held for them under their paths (reservations,
    // versions) moves to those keys. Refuses a name or a folder that another root has, a
    // folder inside or around another root's, and a document reserved by one user under its
    // path and by another under the share's name. Adding a root again changes nothing.
    void AddShareRoot(const QString& name, const QString& folder);
    // False when there was no such root. What the store holds under the share's name stays.
    bool RemoveShareRoot(const QString& name);

    DocumentState ReadDocument(const QString& key);
    // The states of the documents with these keys, in their order, read a few thousand at once
    // (a statement, one round trip on PostgreSQL, for every 4,096).
    QList<DocumentState> ReadDocuments(const QStringList& keys);
    // Reaches a team's database that was lost, trying again within the time limit as after a
    // lost connection; raises MirrowError when it still does not answer. The home's store needs
    // no waiting.
    void WaitForSharedStore();
    // Runs `steps` with `limitMs` as the time limit of each step on PostgreSQL (and of
    // connecting), then goes back to the usual one.
    void WithTimeLimit(int limitMs, const std::function<void()>& steps);
    // Reserves for `user`; holding it already changes nothing. Another holder raises MirrowError
    // "... is reserved by <holder>"; so does a holder that is no name (HolderNameProblem) and a
    // file with more than one name (hard links), which a reservation could not hold under all
    // of them. `path` is the document as it was reached, which the messages name. Returns the
    // document's state afterwards.
    DocumentState Reserve(const QString& key, const QString& user, const QString& path);
    // Ends `user`'s reservation and raises the version by one; an unreserved document stays as
    // it is; another holder raises MirrowError naming the holder. Returns the state afterwards.
    DocumentState Release(const QString& key, const QString& user, const QString& shownName);

    // One document's change in a batch: its key, the user it is reserved for or released under,
    // and the path it was reached by, which messages name.
    struct ReservationChange {
        QString key;
        QString user;
        QString path;
    };
    // What a change of a document's reservation came to: changed, as it was asked for already
    // (held by that user, or free), held by another holder, refused by the release policy, or
    // changed by another session under it.
    enum class Outcome { Changed, Already, Held, Refused, Raced };
    struct ChangeResult {
        bool sent = false;  // false: refused before it was sent; the store holds what it held
        Outcome outcome = Outcome::Already;
        DocumentState state;  // afterwards, when sent
        QString refusal;      // what Reserve or Release raises for it; "" when they raise nothing
    };
    // Reserve and Release of each change in their order, a batch at once: on a team's database
    // one statement for the batch (and one more for a document that the batch changes twice),
    // on the home's store one transaction. A failing store raises MirrowError for all of them,
    // as it does for one.
    QList<ChangeResult> ReserveEach(const QList<ReservationChange>& changes);
    QList<ChangeResult> ReleaseEach(const QList<ReservationChange>& changes);
    // Ends whatever reservation the document has (the administrator's override), recording
    // `reason` (none when empty) in the history; false when there was none. Raises MirrowError
    // when the team's release policy keeps that to lock managers, and the reservation is
    // another member's.
    bool ReleaseAnyHolder(const QString& key, const QString& shownName, const QString& reason = {});
    // Every reservation, by key.
    QList<ReservationRecord> Reservations();
    // The reservations of `holder` (everyone's without one; none for a name that can hold
    // nothing), oldest first: one statement, which the index of the reservations' times answers.
    QList<ReservationRecord> ReservationsByTime(const std::optional<QString>& holder);
    // False on a team's database of a version before the hosts of reservations: what it gives
    // holds no host, and its reservations are made without one.
    bool KeepsWhereFrom() const;
    // The host name this server's reservations are made from.
    QString HostName() const { return host_; }
    // False on a PostgreSQL database that an administrator has not given its history yet.
    bool KeepsHistory();
    // Folds the home's write-ahead log back into its store and truncates it, giving its room on
    // the disk back, and makes the room the store keeps again. False when another process held
    // the store meanwhile, or it failed: the next run tries again.
    bool FoldBackLog();
    // What a run of many changes ends with: the log folded back and truncated when it is longer
    // than it keeps itself, or the store's room is not there.
    void SettleLog();
    // The records of the documents with these keys (all when empty), from `since` on (all when
    // invalid), oldest first.
    QList<HistoryRecord> History(const QStringList& keys, const QDateTime& since);

    // What MirrowChangeWatch looks at: the connection of the shared state, a team's database
    // reached again first when it was lost (MirrowNotReached when it cannot be), and the setting
    // of its PostgreSQL database (null when the shared state is in the home).
    StoreConnection& SharedConnection();
    const DatabaseSetting* SharedDatabaseSetting() const;

private:
    struct LocalStatements;
    struct SharedStatements;
    explicit MirrowStore(const QString& homeFolder);
    static std::unique_ptr<StoreConnection> OpenAdministration(const QString& database);
    void OpenLocalStore();
    void CreateStoreFile();
    void OpenSharedDatabase(const QString& database);
    // Of the team's database, read whenever it is reached: an administrator may have upgraded
    // it since.
    void ReadSharedVersion();
    void SetUpSchema();
    void CheckOrCreateSchema();
    void PrepareStatements();
    void PrepareSharedStatements();
    void ReopenSharedDatabase();
    void ReachSharedDatabase();
    void ReopenWithinTimeLimit();
    void DropSharedConnection();
    void LoadSession();
    void LoadShareRoots();
    void RefreshShareRoots();
    qint64 LocalDataVersion();
    void RecordHistoryOfThisSession();
    void MoveKeysBelowRoot(const ShareRoot& root);
    void EnsureDefaultProject();
    void OnSharedStore(const std::function<void()>& step);
    void OnSharedStoreReached(const std::function<void()>& step);
    void AgainWithRoomOfTheLog(const std::function<void()>& step);
    // The room the store keeps given up, and the log folded back and kept small.
    void MakeRoomForTheLog();
    void RequireRoomToReserve();
    QString RoomFile() const;
    // False when the room was given up before.
    bool GiveUpRoom();
    // True when the team's database was upgraded since its version was read; reads it again.
    bool SharedStoreUpgraded();
    DocumentState ReadState(const QString& key);
    QList<DocumentState> ReadStates(const QStringList& keys);
    // True on a team's database whose members change documents through its functions.
    bool UsesStoreFunctions() const;
    // What one try at changing a document's reservation came to, and the state afterwards.
    struct ChangeAttempt {
        Outcome outcome = Outcome::Already;
        DocumentState state;
    };
    using Why = std::function<Outcome(const DocumentState&)>;
    ChangeAttempt TryOwnChange(StoreStatement& change, const QVariantList& values,
                               const QString& key, const Why& why);
    ChangeAttempt CallStoreFunction(StoreStatement& function, const QVariantList& values);
    enum class Change { Reserve, Release };
    // What ReserveEach and ReleaseEach share; `refusal` tells why a change is not sent at all.
    QList<ChangeResult> ChangeEach(Change kind, const QList<ReservationChange>& changes,
                                   const std::function<QString(const ReservationChange&)>& refusal);
    // One try at the changes at `which`; those raced say so.
    void SendChanges(Change kind, const QList<ReservationChange>& changes,
                     const QList<qsizetype>& which, QList<ChangeResult>& results);
    // One statement of the store's function for the changes at `which`, each key once.
    void CallChangeFunction(Change kind, const QList<ReservationChange>& changes,
                            const QList<qsizetype>& which, QList<ChangeResult>& results);
    // The server's own statement for one change, on the home's store or a team's database made
    // before its functions.
    ChangeAttempt ChangeOwnRow(Change kind, const ReservationChange& change);
    void CommitOwnChanges(Change kind, const QList<ReservationChange>& changes,
                          const QList<qsizetype>& which, QList<ChangeResult>& results);
    qsizetype RowsCommittedTogether() const;
    // The error Reserve or Release raises for a change that was sent; "" for none.
    static QString RefusalAfter(Change kind, const ReservationChange& change,
                                const ChangeAttempt& attempt);
    std::optional<DocumentState> RunChange(StoreStatement& change, const QVariantList& values);
    ChangeAttempt ChangeReservation(const std::function<ChangeAttempt()>& attempt,
                                    const std::function<QString()>& keptChanging);
    // The keys that stop a move of keys below a share root, each with its two holders.
    QStringList MoveKeysThroughFunction(const ShareRoot& root);
    QStringList MoveKeysByStatements(const ShareRoot& root);
    QList<ReservationRecord> ReservationsOrdered(const QString& condition,
                                                 const QVariantList& values, const QString& order);
    QString ReadSetting(const QString& name, const QString& fallback);
    void WriteSetting(const QString& name, const QString& value);

    QString home_;
    QString account_;  // the system account, which the history records
    QString host_;     // the machine's host name, which reservations record
    int busyTimeoutMs_ = 5000;
    int timeLimitMs_ = 15000;
    QString userName_;
    QString activeProject_;
    QList<ShareRoot> roots_;
    // What the home's store keeps of its disk, in a file of its own (RoomFile), for a full disk.
    static constexpr qint64 kRoomBytes = 256 * 1024;
    bool roomHeld_ = false;
    qint64 logLimitBytes_ = 0;      // the most that the home's write-ahead log keeps
    qint64 rootsDataVersion_ = -1;  // of the home's database when the roots were read
    int sharedSchemaVersion_ = 0;
    std::unique_ptr<StoreConnection> local_;
    std::unique_ptr<StoreConnection> database_;  // the PostgreSQL database, when one is set
    QStringList formerSessions_;         // of its connections dropped, not known to be ended
    StoreConnection* shared_ = nullptr;  // database_, else local_
    std::unique_ptr<LocalStatements> localStatements_;
    std::unique_ptr<SharedStatements> sharedStatements_;
};
