#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

struct DatabaseSetting;
struct StoreConnection;

// The databases of one session with its store: the SQLite database "mirrow.db" in the home
// folder, which keeps this member's own state, and the database of the shared state (documents,
// their versions and reservations): the same file, or, with the server's setting
// KORVANE_MIRROW_DATABASE, the PostgreSQL database that every member's server of a team uses.
// The parts of the store (MirrowStore.h) run their steps here: a shared step reaches a team's
// database again after a lost connection, within its time limit (KORVANE_MIRROW_TIME_LIMIT_MS,
// 15 s), and a home whose disk is full gives up the room it keeps so that releases still fit.
// A store locked longer than the busy timeout raises MirrowError and changes nothing.
class StoreDatabases {
public:
    // Creates the home folder and the store when missing, and brings it to this version; raises
    // MirrowError naming the cause when the folder cannot be written, the database cannot be
    // read or reached or is not a store of this server. `database`: a PostgreSQL connection
    // string for the shared state; "" keeps it in the home.
    StoreDatabases(const QString& homeFolder, const QString& database);
    ~StoreDatabases();
    StoreDatabases(const StoreDatabases&) = delete;
    StoreDatabases& operator=(const StoreDatabases&) = delete;

    QString HomeFolder() const;
    QString DatabaseFile() const;
    // True when the shared state is in a PostgreSQL database.
    bool UsesSharedDatabase() const;
    // Where the shared state is: the home's database file, or the PostgreSQL database shown
    // without its password.
    QString SharedStoreName() const;
    // Reaches a team's database that was lost, trying again within the time limit as after a
    // lost connection; raises MirrowError when it still does not answer. The home's store needs
    // no waiting.
    void WaitForSharedStore();
    // Runs `steps` with `limitMs` as the time limit of each step on PostgreSQL (and of
    // connecting), then goes back to the usual one.
    void WithTimeLimit(int limitMs, const std::function<void()>& steps);
    // What a run of many changes ends with: the log folded back and truncated when it is longer
    // than it keeps itself, or the store's room is not there.
    void SettleLog();
    // What MirrowChangeWatch looks at: the connection of the shared state, a team's database
    // reached again first when it was lost (MirrowNotReached when it cannot be), and the setting
    // of its PostgreSQL database (null when the shared state is in the home).
    StoreConnection& SharedConnection();
    const DatabaseSetting* SharedDatabaseSetting() const;

    // What the parts of the store run their steps with.
    // The statements a part keeps on the shared connection: `prepare` makes them now and
    // whenever the connection is opened again or its store was upgraded, `drop` lets go of them
    // once the connection is removed.
    void KeepSharedStatements(std::function<void()> prepare, std::function<void()> drop);
    // The home's database, which keeps this member's own state.
    StoreConnection& Local();
    // The connection of the shared state, as a step of OnSharedStore uses it.
    StoreConnection& Shared();
    // A shared step, within the time limit on PostgreSQL, run again once a lost database
    // answers again (see the definition).
    void OnSharedStore(const std::function<void()>& step);
    // A step on the home's database that failed for a full disk runs once more, with the room
    // the store keeps given up.
    void AgainWithRoomOfTheLog(const std::function<void()>& step);
    // True on a team's database whose members change documents through its functions.
    bool UsesStoreFunctions() const;
    // The version of the shared state's store, read whenever a team's database is reached.
    int SharedSchemaVersion() const;
    // The system account, which the history records.
    QString Account() const;
    // The host name this server's reservations are made from.
    QString HostName() const;
    // False on a team's database of a version before the hosts of reservations: what it gives
    // holds no host, and its reservations are made without one.
    bool KeepsWhereFrom() const;
    // Makes the room the store keeps on the home's disk, for a full disk; the last step of
    // opening a session.
    void HoldRoom();
    // The room the home's store keeps is what its releases and its log need once the disk is
    // full: a reservation is refused (StoreFull) when the store cannot keep it.
    void RequireRoomToReserve();
    // The room the store keeps given up, and the log folded back and kept small.
    void MakeRoomForTheLog();
    // How many changes of the home's store one commit takes, so that its log stays within what
    // the store keeps.
    qsizetype RowsCommittedTogether() const;

private:
    void OpenLocalStore();
    void CreateStoreFile();
    void OpenSharedDatabase(const QString& database);
    // Of the team's database, read whenever it is reached: an administrator may have upgraded
    // it since.
    void ReadSharedVersion();
    void SetUpSchema();
    void CheckOrCreateSchema();
    void RecordHistoryOfThisSession();
    void PrepareSharedStatements();
    void ReopenSharedDatabase();
    void ReachSharedDatabase();
    void ReopenWithinTimeLimit();
    void DropSharedConnection();
    void OnSharedStoreReached(const std::function<void()>& step);
    // Folds the home's write-ahead log back into its store and truncates it, giving its room on
    // the disk back, and makes the room the store keeps again. False when another process held
    // the store meanwhile, or it failed: the next run tries again.
    bool FoldBackLog();
    QString RoomFile() const;
    // False when the room was given up before.
    bool GiveUpRoom();
    // True when the team's database was upgraded since its version was read; reads it again.
    bool SharedStoreUpgraded();

    QString home_;
    QString account_;
    QString host_;  // the machine's host name, which reservations record
    int busyTimeoutMs_ = 5000;
    int timeLimitMs_ = 15000;
    // What the home's store keeps of its disk, in a file of its own (RoomFile), for a full disk.
    static constexpr qint64 kRoomBytes = 256 * 1024;
    bool roomHeld_ = false;
    qint64 logLimitBytes_ = 0;  // the most that the home's write-ahead log keeps
    int sharedSchemaVersion_ = 0;
    std::unique_ptr<StoreConnection> local_;
    std::unique_ptr<StoreConnection> database_;  // the PostgreSQL database, when one is set
    QStringList formerSessions_;         // of its connections dropped, not known to be ended
    StoreConnection* shared_ = nullptr;  // database_, else local_
    std::function<void()> prepareShared_;
    std::function<void()> dropShared_;
    bool sharedPrepared_ = false;  // the statements are there on the shared connection
};
