#include "StoreSchema.h"

#include "MirrowChanges.h"
#include "MirrowHistory.h"
#include "PrivateFiles.h"
#include "StoreConnection.h"
#include "StoreFunctions.h"

#include <QVariant>
#include <algorithm>
#include <iterator>

namespace {

const QString kProduct = QStringLiteral("Korvane Mirrow Server");

// The portable schema: the same statements run on PostgreSQL. The home's database holds every
// table, so that it is a whole store on its own; a PostgreSQL database holds the shared ones.
// A store made before its versions were steps may hold a table of a later step already, so each
// table is made only where it is missing.
const QString kDocumentsTable = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS mirrow_documents (path TEXT PRIMARY KEY, "
    "version INTEGER NOT NULL, reserved_by TEXT, reserved_at BIGINT)");

void RunAll(const StoreConnection& connection, const QStringList& statements) {
    for (const QString& statement : statements) {
        connection.RunSql(statement);
    }
}

void AddDocuments(const StoreConnection& connection, StoreUpgrade&) {
    if (connection.postgres) {
        connection.RunSql(kDocumentsTable);
        return;
    }
    RunAll(connection,
           {QStringLiteral("CREATE TABLE IF NOT EXISTS mirrow_settings (name VARCHAR(64) "
                           "PRIMARY KEY, value TEXT NOT NULL)"),
            QStringLiteral("CREATE TABLE IF NOT EXISTS mirrow_projects (position INTEGER "
                           "PRIMARY KEY, path TEXT NOT NULL UNIQUE)"),
            // Kept in the tree of its key alone, a document's first reservation adds one page
            // to the log, not two (the table's and its key's index).
            kDocumentsTable + QStringLiteral(" WITHOUT ROWID")});
}

void AddHistory(const StoreConnection& connection, StoreUpgrade&) {
    if (connection.postgres) {
        RunAll(connection, PostgresHistoryTables());
        return;
    }
    connection.RunSql(
        QStringLiteral("CREATE TABLE IF NOT EXISTS mirrow_roots (name VARCHAR(64) PRIMARY KEY, "
                       "folder TEXT NOT NULL)"));
    RunAll(connection, SqliteHistoryTables());
}

// On PostgreSQL: versions and times in 64-bit columns, each reservation with the role that made
// it (as its history names it), the release policy, and no member writing a table any more:
// every role that could is a member of the functions' kind once the functions are there.
void AddRights(const StoreConnection& connection, StoreUpgrade& upgrade) {
    if (!connection.postgres) {
        connection.RunSql(HistoryReasonColumn());
        return;
    }
    RunAll(connection,
           QStringList{QStringLiteral("ALTER TABLE mirrow_documents ALTER COLUMN version TYPE "
                                      "BIGINT, ADD COLUMN reserved_role TEXT"),
                       QStringLiteral("ALTER TABLE mirrow_history ALTER COLUMN version_before TYPE "
                                      "BIGINT, ALTER COLUMN version_after TYPE BIGINT"),
                       HistoryReasonColumn()} +
               PolicyTables());
    // Changes no reservation: written past the triggers, which would record it as one.
    RunAll(connection,
           {QStringLiteral("ALTER TABLE mirrow_documents DISABLE TRIGGER USER"),
            QStringLiteral("UPDATE mirrow_documents AS d SET reserved_role = (SELECT h.role FROM "
                           "mirrow_history AS h WHERE h.path = d.path AND h.holder_after = "
                           "d.reserved_by ORDER BY h.id DESC LIMIT 1) WHERE d.reserved_by IS NOT "
                           "NULL"),
            QStringLiteral("ALTER TABLE mirrow_documents ENABLE TRIGGER USER")});
    for (const QString& role : RolesThatWriteTables(connection)) {
        RevokeTableWrites(connection, role);
        upgrade.formerWriters << role;
    }
}

// Where each reservation was made from, kept with it and with its record of the history, and the
// reservations in the order of their time in an index of their own, which holds only the reserved
// documents. On PostgreSQL the functions that give a reservation's state take and give its host:
// their former forms go, and whoever could run them may run the new ones.
void AddWhereFrom(const StoreConnection& connection, StoreUpgrade& upgrade) {
    if (connection.postgres) {
        upgrade.formerMembers = RolesThatRunStoreFunctions(connection);
        RunAll(connection, FormerStoreFunctionsDropped());
    }
    RunAll(connection,
           {QStringLiteral("ALTER TABLE mirrow_documents ADD COLUMN reserved_from TEXT"),
            QStringLiteral("ALTER TABLE mirrow_history ADD COLUMN reserved_from TEXT"),
            QStringLiteral("CREATE INDEX IF NOT EXISTS mirrow_documents_reserved ON "
                           "mirrow_documents (reserved_at, path) WHERE reserved_by IS NOT NULL")});
}

// The home's store follows its changes by SQLite's data version and needs no log.
void AddChangeLog(const StoreConnection& connection, StoreUpgrade&) {
    if (connection.postgres) {
        RunAll(connection, ChangeLogTables());
    }
}

// A database without the store's marker that holds a table of a store's name holds somebody
// else's: the store's own steps would pass it by and take it for theirs.
void RefuseForeignTables(const StoreConnection& connection) {
    if (!connection.postgres) {
        return;  // the home's database: a file with any table is refused before
    }
    StoreRows found = connection.Query(QStringLiteral(
        "SELECT t FROM unnest(ARRAY['mirrow_documents', 'mirrow_history', 'mirrow_policy', "
        "'mirrow_managers', 'mirrow_changes', 'mirrow_changes_pruned']) AS t WHERE "
        "to_regclass(quote_ident(current_schema()) || '.' || "
        "quote_ident(t)) IS NOT NULL ORDER BY t"));
    QStringList tables;
    while (found.next()) {
        tables << QLatin1Char('"') + found.value(0).toString() + QLatin1Char('"');
    }
    if (!tables.isEmpty()) {
        throw MirrowError(QStringLiteral("The database \"%1\" holds %2 %3, which no store of "
                                         "the Korvane Mirrow Server made; the store is not made "
                                         "over it. Give the store a schema of its own (options "
                                         "-c search_path=...), or move the table away.")
                              .arg(connection.shownName,
                                   tables.size() == 1 ? QStringLiteral("the table")
                                                      : QStringLiteral("the tables"),
                                   tables.join(QStringLiteral(", "))));
    }
}

struct UpgradeStep {
    int version;
    // What the step gives a store, as init-database reports it.
    const char* gives;
    void (*run)(const StoreConnection& connection, StoreUpgrade& upgrade);
};

// In the order of their versions: a store of version N runs every step after N.
const UpgradeStep kUpgradeSteps[] = {
    {kFirstVersion, "documents and their reservations", AddDocuments},
    {kHistoryVersion, "the history of every change of a reservation", AddHistory},
    {kRightsVersion,
     "members change documents only through the store's functions, which check every argument; "
     "versions and times in 64-bit columns; the release policy",
     AddRights},
    {kWhereFromVersion,
     "each reservation with the host it was made from; the reservations found by their time",
     AddWhereFrom},
    {kChangeLogVersion,
     "the log of changes, which members can follow through a connection pooler (on a team's "
     "database)",
     AddChangeLog},
};
static_assert(std::size(kUpgradeSteps) == kSchemaVersion, "one step a version");

}  // namespace

bool HasMarkerTable(const StoreConnection& connection) {
    StoreRows query = connection.Query(
        connection.postgres
            ? QStringLiteral("SELECT to_regclass('mirrow_schema') IS NOT NULL")
            : QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name = 'mirrow_schema'"));
    return query.next() && query.value(0).toBool();
}

int CheckMarker(const StoreConnection& connection) {
    StoreRows marker = connection.Query(
        QStringLiteral("SELECT version FROM mirrow_schema WHERE product = ?"), {kProduct});
    if (!marker.next()) {
        throw MirrowError(QStringLiteral("\"%1\" is not a store of the Korvane Mirrow Server.")
                              .arg(connection.shownName));
    }
    const int version = marker.value(0).toInt();
    marker.finish();
    if (version > kSchemaVersion) {
        throw MirrowError(QStringLiteral("The store \"%1\" was made by a newer version of the "
                                         "Korvane Mirrow Server (store version %2).")
                              .arg(connection.shownName, QString::number(version)));
    }
    return version;
}

StoreUpgrade UpgradeStore(const StoreConnection& connection) {
    if (connection.postgres) {
        // Administrators who make or upgrade the same store at once take turns: the names of the
        // tables are looked up afresh at each statement, so one would find the other's tables
        // made without its marker. A lock of the transaction holds through a pooler too.
        connection.Query(
            QStringLiteral("SELECT pg_advisory_xact_lock(hashtext(current_schema()))"));
    }
    StoreUpgrade upgrade;
    const int version = HasMarkerTable(connection) ? CheckMarker(connection) : 0;
    upgrade.from = version;
    if (version == 0) {
        RefuseForeignTables(connection);
        connection.RunSql(
            QStringLiteral("CREATE TABLE mirrow_schema (product VARCHAR(64) PRIMARY KEY, "
                           "version INTEGER NOT NULL)"));
        connection.Query(
            QStringLiteral("INSERT INTO mirrow_schema (product, version) VALUES (?, 0)"),
            {kProduct});
    }
    for (const UpgradeStep& step : kUpgradeSteps) {
        if (step.version > version) {
            step.run(connection, upgrade);
            upgrade.changes << QStringLiteral("version %1: %2")
                                   .arg(step.version)
                                   .arg(QLatin1String(step.gives));
        }
    }
    connection.Query(QStringLiteral("UPDATE mirrow_schema SET version = ? WHERE product = ?"),
                     {kSchemaVersion, kProduct});
    return upgrade;
}

void DefineStoreCode(const StoreConnection& connection) {
    const QString schema = QuotedSchema(connection);
    RunAll(connection, PostgresHistoryStatements(schema));
    RunAll(connection, ChangeNoticeStatements(schema));
    RunAll(connection, StoreFunctionStatements(schema));
}

QString QuotedSchema(const StoreConnection& connection) {
    StoreRows query = connection.Query(QStringLiteral("SELECT quote_ident(current_schema())"));
    if (!query.next() || query.value(0).isNull()) {
        throw MirrowError(
            QStringLiteral("The database \"%1\" has no schema for the store on its search path.")
                .arg(connection.shownName));
    }
    return query.value(0).toString();
}

qint64 KeepLogWithinDisk(const StoreConnection& local, const QString& folder) {
    constexpr qint64 kSqliteCheckpointPages = 1000;  // SQLite's own
    constexpr qint64 kFewestPages = 16;
    StoreRows pageSize = local.Query(QStringLiteral("PRAGMA page_size"));
    const qint64 pageBytes =
        pageSize.next() ? std::max<qint64>(pageSize.value(0).toLongLong(), 512) : 4096;
    pageSize.finish();
    const qint64 pages =
        std::clamp(FreeBytes(folder) / 8 / pageBytes, kFewestPages, kSqliteCheckpointPages);
    local.RunSql(QStringLiteral("PRAGMA wal_autocheckpoint = %1").arg(pages));
    // A frame is a page and its header of 24 bytes, after the log's header of 32.
    const qint64 logBytes = 32 + pages * (pageBytes + 24);
    local.RunSql(QStringLiteral("PRAGMA journal_size_limit = %1").arg(logBytes));
    return logBytes;
}

void UseWriteAheadLog(const StoreConnection& local) {
    StoreRows mode = local.Query(QStringLiteral("PRAGMA journal_mode=WAL"));
    if (!mode.next() ||
        mode.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
        throw MirrowError(QStringLiteral("The store \"%1\" cannot use its write-ahead log.")
                              .arg(local.shownName));
    }
    mode.finish();
    local.RunSql(QStringLiteral("PRAGMA synchronous=NORMAL"));
}
