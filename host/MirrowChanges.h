#pragma once

#include "DocumentState.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <memory>

class MirrowStore;
struct StoreConnection;

// The setting that lets a member listen to a team's database on a connection of its own, when
// KORVANE_MIRROW_DATABASE goes through a connection pooler in transaction mode: listening needs
// a session of the database, which such a pooler does not keep. A libpq connection string to the
// same database, bypassing the pooler (or through one in session mode).
inline constexpr char kListenDatabaseVariable[] = "KORVANE_MIRROW_LISTEN_DATABASE";
// How a member follows a team's database: "listen" (or unset) to its notices, on a session of
// the database; "poll" to ask its log of changes twice a second, one statement that a pooler in
// transaction mode passes on, so that following takes no connection of its own.
inline constexpr char kFollowVariable[] = "KORVANE_MIRROW_FOLLOW";
// A polling follower asks the log at most this often.
inline constexpr int kPollIntervalMs = 450;

// What another session changed since the last look.
struct StoreChanges {
    bool any = false;         // something changed, or may have
    bool everything = false;  // what changed is not known: any document may have
    QSet<QString> keys;       // else the keys of the documents that changed
    // The state of each of `keys` when the changes were read, where the watch read it with them
    // (a polling follower): nothing to read again.
    QHash<QString, DocumentState> states;
};

// Tells cheaply whether another session changed the shared state (documents, versions,
// reservations) of a store, and which documents. On SQLite it asks the database for its data
// version, which only the commits of other connections move; as the home's file holds their
// own state too, another session's change of its user name or project also counts, and a
// refresh after it finds nothing to rewrite; it cannot say which documents changed. On
// PostgreSQL it listens to the notices that the database's trigger sends with every statement
// that changes the documents table, however it is made, each naming the keys it changed and the
// session that made it, and passes over those of the store's own session. It listens on the
// store's own connection, or with KORVANE_MIRROW_LISTEN_DATABASE on one of its own. While
// nothing changes, asking sends nothing to PostgreSQL and costs SQLite one read of a counter.
// With KORVANE_MIRROW_FOLLOW=poll it asks the database's log of changes instead, on the store's
// own connection (through a pooler in transaction mode, too), at most every kPollIntervalMs:
// one statement that gives the keys that other sessions changed since its last look, each with
// its state, and costs an index's look at an empty range while nothing changes.
// One watch a store: its notices are taken once.
class MirrowChangeWatch {
public:
    // Raises MirrowError when the store cannot be watched: its PostgreSQL database cannot be
    // reached or sends no change notices.
    explicit MirrowChangeWatch(std::shared_ptr<MirrowStore> store);
    ~MirrowChangeWatch();
    MirrowChangeWatch(const MirrowChangeWatch&) = delete;
    MirrowChangeWatch& operator=(const MirrowChangeWatch&) = delete;

    // What another session may have changed since the last call. The first call answers
    // everything: what changed before the watch began is not known; so does the first call after
    // a PostgreSQL session that was lost listens again, and one after a notice too long to name
    // its documents.
    StoreChanges TakeChanges();
    // False while a PostgreSQL watch has lost its session and cannot listen, or its last look
    // at the log failed: changes are not seen until it listens again, or a look succeeds, which
    // then gives what changed meanwhile.
    bool Listening() const;

private:
    class Listener;
    class Poller;
    StoreChanges TakeSqliteChanges();
    StoreChanges TakePostgresChanges();
    StoreChanges TakePolledChanges();
    bool ListenAgain();

    std::shared_ptr<MirrowStore> store_;
    bool first_ = true;
    // SQLite
    QSqlQuery dataVersion_;
    qint64 lastDataVersion_ = -1;
    // PostgreSQL
    std::unique_ptr<Listener> listener_;
    QElapsedTimer sinceListenFailed_;
    std::unique_ptr<Poller> poller_;  // with KORVANE_MIRROW_FOLLOW=poll
    QElapsedTimer sincePolled_;
    int failedLooks_ = 0;  // in a row
};

// The tables of a PostgreSQL store's log of changes: each change of the documents table, by the
// transaction that made it (its 64-bit id), when, by which session, and the key it changed; and
// how far the log was pruned.
QStringList ChangeLogTables();
// The statements that give the documents table of a store in `schema` (quoted as an identifier)
// its change notices and its log of changes, and the function that members follow the log by;
// each can run again on a database that has them.
QStringList ChangeNoticeStatements(const QString& schema);
// A follower's look at the log of the store in `schema` (quoted as an identifier): its position
// (null at first) and its session; the rows carry the next position, whether any document may
// have changed, and each changed key with its state.
QString ChangesSinceCall(const QString& schema);
