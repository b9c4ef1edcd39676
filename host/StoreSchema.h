#pragma once

// The store's tables: the portable schema that runs on SQLite and PostgreSQL alike, the marker
// of its version, and the home's write-ahead log.

#include <QString>
#include <QStringList>

struct StoreConnection;

// 1: documents and reservations; 2: share roots in the home, the history of the shared state.
inline constexpr int kSchemaVersion = 2;

// The tables of a PostgreSQL database: the shared ones. The home's database holds every table,
// so that it is a whole store on its own.
QStringList SharedTables();
QStringList AllTables();

// PostgreSQL: on the connection's search path, where the store's statements find their tables.
bool HasMarkerTable(const StoreConnection& connection);
// The version of the store's tables; raises MirrowError for a database that is no store of this
// server or one of a newer version.
int CheckMarker(const StoreConnection& connection);
// Within one transaction, so that no process ever sees tables without the marker.
void CreateTables(const StoreConnection& connection, const QStringList& tables);
void SetMarkerVersion(const StoreConnection& connection);
// The schema that the connection's search path puts the store in, quoted as an identifier.
QString QuotedSchema(const StoreConnection& connection);

// WAL lets readers go on while one process writes. With synchronous=NORMAL a commit is in the
// log before it returns, so a process that dies loses nothing; only a power cut can lose the
// last commits, never the store's consistency.
void UseWriteAheadLog(const StoreConnection& local);
