#include "StoreSchema.h"

#include "MirrowChanges.h"
#include "MirrowHistory.h"
#include "MirrowStore.h"
#include "StoreConnection.h"
#include "StoreFunctions.h"
#include "StoreStatements.h"

#include "FileNames.h"
#include "FileSystem.h"
#include "PrivateFiles.h"

#include <unistd.h>
#include <QVariant>
#include <algorithm>
#include <cerrno>
#include <iterator>

namespace {

const QString kProduct = QStringLiteral("Korvane Mirrow Server");
constexpr int kSetUpRetryMs = 20;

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

std::unique_ptr<StoreConnection> MirrowStore::OpenAdministration(const QString& database) {
    auto connection = std::make_unique<StoreConnection>(
        NewConnectionName(), QString(), BusyTimeoutFromEnvironment(), TimeLimitFromEnvironment());
    connection->UsePostgres(database);
    connection->OpenPostgres();
    return connection;
}

MirrowStore::SchemaReport MirrowStore::CreateDatabaseSchema(const QString& database) {
    const auto connection = OpenAdministration(database);
    SchemaReport report;
    connection->Watched([&] {
        connection->RunInTransaction([&] {
            const StoreUpgrade upgrade = UpgradeStore(*connection);
            if (upgrade.from == 0) {
                report.outcome = SchemaOutcome::Created;
            } else if (!upgrade.changes.isEmpty()) {
                report.outcome = SchemaOutcome::Upgraded;
                report.changes = upgrade.changes;
            }
            DefineStoreCode(*connection);
            for (const QString& role : upgrade.formerMembers) {
                GrantMemberRightsOn(*connection, role);
            }
            for (const QString& role : upgrade.formerWriters) {
                if (role != QLatin1String("PUBLIC")) {
                    GrantMemberRightsOn(*connection, role);
                }
                report.changes << QStringLiteral(
                                      "%1 may no longer write the tables; a member "
                                      "changes documents through the functions only")
                                      .arg(role);
            }
        });
    });
    return report;
}

void MirrowStore::GrantMemberRights(const QString& database, const QString& role,
                                    MemberRights rights) {
    if (role.isEmpty()) {
        throw MirrowError(QStringLiteral("A member's rights need the name of a role."));
    }
    const auto connection = OpenAdministration(database);
    connection->Watched([&] {
        connection->RunInTransaction([&] {
            if (!HasMarkerTable(*connection) || CheckMarker(*connection) < kSchemaVersion) {
                throw MirrowError(QStringLiteral("The database \"%1\" holds no store of this "
                                                 "version yet; \"mirrow-admin init-database\" "
                                                 "makes or upgrades it first.")
                                      .arg(connection->shownName));
            }
            GrantMemberRightsOn(*connection, QuotedRole(role));
            if (rights == MemberRights::LockManager) {
                connection->Query(QStringLiteral("INSERT INTO mirrow_managers (role) VALUES (?) "
                                                 "ON CONFLICT (role) DO NOTHING"),
                                  {role});
            }
        });
    });
}

void MirrowStore::SetReleasePolicy(const QString& database, ReleasePolicy policy) {
    const auto connection = OpenAdministration(database);
    connection->Watched([&] {
        if (!HasMarkerTable(*connection) || CheckMarker(*connection) < kRightsVersion) {
            throw MirrowError(QStringLiteral("The database \"%1\" holds no store with a release "
                                             "policy yet; \"mirrow-admin init-database\" makes or "
                                             "upgrades it first.")
                                  .arg(connection->shownName));
        }
        connection->Query(
            QStringLiteral("UPDATE mirrow_policy SET value = ? WHERE name = 'release-others'"),
            {ReleasePolicyName(policy)});
    });
}

// The new store is made whole in a file of its own and then linked under the store's name, which
// thus never names a store without its tables; of processes making one at once, the first to
// link it wins and the others open that one.
void MirrowStore::CreateStoreFile() {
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
void MirrowStore::SetUpSchema() {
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

void MirrowStore::CheckOrCreateSchema() {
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
    PrepareStatements();
}

void MirrowStore::RecordHistoryOfThisSession() {
    for (const QString& trigger : SqliteHistoryTriggers(LoginName())) {
        local_->RunSql(trigger);
    }
}
