#pragma once

#include <QElapsedTimer>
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

// What another session changed since the last look.
struct StoreChanges {
    bool any = false;         // something changed, or may have
    bool everything = false;  // what changed is not known: any document may have
    QSet<QString> keys;       // else the keys of the documents that changed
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
    // False while a PostgreSQL watch has lost its session and cannot listen: changes are not
    // seen until it listens again.
    bool Listening() const;

private:
    class Listener;
    StoreChanges TakeSqliteChanges();
    StoreChanges TakePostgresChanges();
    bool ListenAgain();

    std::shared_ptr<MirrowStore> store_;
    bool first_ = true;
    // SQLite
    QSqlQuery dataVersion_;
    qint64 lastDataVersion_ = -1;
    // PostgreSQL
    std::unique_ptr<Listener> listener_;
    QElapsedTimer sinceListenFailed_;
};

// The statements that give a PostgreSQL store's documents table its change notices; each can
// run again on a database that has them.
QStringList ChangeNoticeStatements();
