#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

// The history of the shared state: one record for every change of a document's row, however it
// is made, written by the database in the statement that makes the change.
//
// On PostgreSQL the store's own triggers write it, as the owner of the tables (SECURITY
// DEFINER): members may read the history but neither write nor change nor delete it, and no
// document is ever deleted (StoreFunctions.h holds the rules of every other change). The acting
// role is the database's own word (session_user); the system account and the reason are the
// caller's word, which the store's functions state for their own transaction only, empty for a
// change made by hand. In the home's SQLite file each session of the server has triggers of its
// own that name its system account.

struct HistoryRecord {
    QDateTime time;
    QString key;           // of the document after the change
    QString previousKey;   // where the change gave the document a new key (a share root), else ""
    QString change;        // "reserved", "released", "holder changed", "version changed", ...
    QString holderBefore;  // "" for none
    QString holderAfter;
    std::optional<qint64> versionBefore;  // none for a document the store had not seen
    std::optional<qint64> versionAfter;
    QString account;  // the system user, as the member's server stated it
    QString role;     // the PostgreSQL role; "" on SQLite
    QString reason;   // why an administrator released another's reservation; "" when none
    // The host the reservation taken or ended was made from; "" when the store does not know it.
    QString from;
};

// The history table, for the home's SQLite file and for PostgreSQL (with an index there).
QStringList SqliteHistoryTables();
QStringList PostgresHistoryTables();

// The triggers of one SQLite session whose changes `account` makes.
QStringList SqliteHistoryTriggers(const QString& account);

// The functions and triggers of a PostgreSQL store whose tables are in the schema `schema`
// (quoted as an identifier); each statement can run again on a store that has them.
QStringList PostgresHistoryStatements(const QString& schema);

// The setting that names the system account to the PostgreSQL triggers: the store's functions
// state it for their transaction; for a store made before them, each transaction of the
// member's server does.
inline const QString kAccountSetting = QStringLiteral("mirrow.account");

// The history's column of reasons, which the store's functions brought.
QString HistoryReasonColumn();

// Reads the history, oldest first: the records of `keyCount` documents (under their key or the
// key they had before; every document when 0), from a time on when `fromTime`, with their
// reasons when the store has them (`withReason`), and with the hosts of the reservations when it
// keeps them (`withFrom`). Its placeholders take every key, every key
// once more, then the time in milliseconds since the epoch.
QString HistoryQuery(qsizetype keyCount, bool fromTime, bool withReason, bool withFrom);
