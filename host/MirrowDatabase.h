#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class QSqlDatabase;
class QSqlError;

// The server's setting that puts its shared state (documents, versions, reservations) in a
// PostgreSQL database: a connection string in libpq's keyword form
// ("host=db1 port=5432 dbname=mirrow user=alice") or as a URI
// ("postgresql://alice@db1:5432/mirrow?sslmode=require"). What the string leaves out, libpq
// takes from its own sources: the PG* variables, ~/.pgpass or PGPASSFILE, pg_service.conf.
inline constexpr char kDatabaseVariable[] = "KORVANE_MIRROW_DATABASE";

struct DatabaseSetting {
    QString host;
    int port = -1;  // -1: libpq's choice
    QString databaseName;
    QString user;
    QString password;
    QList<QPair<QString, QString>> options;  // every other keyword, in libpq's order

    // The connection without its secrets, as a URI: what messages and the status show. The
    // value of every keyword that is not known to be harmless is shown as "***".
    QString Description() const;
    // What must never be shown: the passwords of the setting and of PGPASSWORD, and the values
    // of the keywords not known to be harmless.
    QStringList Secrets() const;
};

// Reads the setting as libpq itself does (PQconninfoParse), so that a keyword libpq does not know,
// a mistyped "password" among them, is refused rather than passed on and shown. Raises
// MirrowError saying what is wrong; the message quotes nothing of the text but such a keyword.
DatabaseSetting ParseDatabaseSetting(const QString& text);

// `setting` with the store's tables looked up in the PostgreSQL schema `schema` (a store in a
// schema of its own, beside other data of the database); replaces an "options" entry.
QString WithSearchPath(const QString& setting, const QString& schema);

// The reason of a failed connection or statement on one line, with every secret of `setting`
// replaced by "***".
QString DatabaseReason(const QSqlError& error, const DatabaseSetting& setting);

// libpq waits for an unreachable host as long as TCP does; a server that cannot be reached
// should say so within seconds.
inline constexpr int kDefaultConnectTimeoutSeconds = 10;

// Adds the Qt SQL connection `name` for the setting, not yet opened; raises MirrowError when
// Qt's PostgreSQL driver is missing. A connect_timeout that the setting gives counts, else
// `connectTimeoutSeconds` (libpq takes no less than 2).
QSqlDatabase AddDatabaseConnection(const DatabaseSetting& setting, const QString& name,
                                   int connectTimeoutSeconds = kDefaultConnectTimeoutSeconds);
