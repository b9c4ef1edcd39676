#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <memory>

class MirrowStore;

// Tells cheaply whether another session changed the shared state (documents, versions,
// reservations) of a store. On SQLite it asks the database for its data version, which only
// the commits of other connections move; as the home's file holds their own state too, another
// session's change of its user name or project also counts, and a refresh after it finds
// nothing to rewrite. On PostgreSQL it listens, on a session of its own, to the notices that
// the database's trigger sends with every change of the documents table, however it is made,
// and passes over those of the store's own session. While nothing changes, asking sends nothing
// to PostgreSQL and costs SQLite one read of a counter.
class MirrowChangeWatch {
public:
    // Raises MirrowError when the store cannot be watched: its PostgreSQL database cannot be
    // reached or sends no change notices.
    explicit MirrowChangeWatch(std::shared_ptr<MirrowStore> store);
    ~MirrowChangeWatch();
    MirrowChangeWatch(const MirrowChangeWatch&) = delete;
    MirrowChangeWatch& operator=(const MirrowChangeWatch&) = delete;

    // True when another session may have changed the shared state since the last call that
    // answered true. The first call answers true: what changed before the watch began is not
    // known. A PostgreSQL session that was lost and is listening again counts as a change.
    bool TakeChange();

private:
    class Listener;
    bool TakeSqliteChange();
    bool TakePostgresChange();
    bool ListenAgain();
    qint64 OwnSessionProcess() const;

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
