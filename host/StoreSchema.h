#pragma once

// The store's tables: the portable schema that runs on SQLite and PostgreSQL alike, the marker
// of its version, the steps that bring a store of an earlier version up to this one, and the
// home's write-ahead log.

#include <QString>
#include <QStringList>

struct StoreConnection;

// The versions of the store, each named by what it brought; a feature is there in a store of its
// version or a later one.
inline constexpr int kFirstVersion = 1;    // documents and reservations
inline constexpr int kHistoryVersion = 2;  // share roots in the home, the history
// PostgreSQL: members change documents only through the store's functions (StoreFunctions.h);
// 64-bit versions; the release policy; the reasons of the history.
inline constexpr int kRightsVersion = 3;
// Each reservation with the host its server made it from, in the documents and their history;
// the reservations found by their time through an index.
inline constexpr int kWhereFromVersion = 4;
// PostgreSQL: the log of changes that members follow by asking through a pooler.
inline constexpr int kChangeLogVersion = 5;
// What this server makes, upgrades to and reads; a store of a later version is refused.
inline constexpr int kSchemaVersion = kChangeLogVersion;

// PostgreSQL: on the connection's search path, where the store's statements find their tables.
bool HasMarkerTable(const StoreConnection& connection);
// The version of the store's tables; raises MirrowError for a database that is no store of this
// server or one of a newer version.
int CheckMarker(const StoreConnection& connection);
struct StoreUpgrade {
    int from = 0;         // the version the store was at; 0 when there was none
    QStringList changes;  // what each step gave it, in their order
    // PostgreSQL: the roles whose direct rights on the tables an upgrade took away, to be given
    // a member's once the functions are there ("PUBLIC" for every role).
    QStringList formerWriters;
    // PostgreSQL: the roles that could run the store's functions of before, whose new forms
    // they are to run too once they are there.
    QStringList formerMembers;
};
// Within the caller's transaction, which holds the store for itself: runs every step after the
// store's version (all of them in a database without the store) up to kSchemaVersion, and
// marks the store with it: on SQLite the whole store of a home, on PostgreSQL the shared tables.
StoreUpgrade UpgradeStore(const StoreConnection& connection);
// PostgreSQL: the store's functions and triggers as this version defines them, made again
// whatever the database holds; each statement can run again.
void DefineStoreCode(const StoreConnection& connection);
// The schema that the connection's search path puts the store in, quoted as an identifier.
QString QuotedSchema(const StoreConnection& connection);

// WAL lets readers go on while one process writes. With synchronous=NORMAL a commit is in the
// log before it returns, so a process that dies loses nothing; only a power cut can lose the
// last commits, never the store's consistency.
void UseWriteAheadLog(const StoreConnection& local);
// The log is folded back into the store before it takes an eighth of the room left on the disk
// of `folder` (SQLite does so at 1000 pages, 4 MB, which a small disk cannot give), and keeps no
// more room than that afterwards, so that a full disk is the store's own data, never its log.
// Returns the most bytes the log keeps so.
qint64 KeepLogWithinDisk(const StoreConnection& local, const QString& folder);
