#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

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

    // The value of the keyword `name` among the options; "" when it is not given.
    QString Option(const QString& name) const;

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
// `variable` names the setting in the messages.
DatabaseSetting ParseDatabaseSetting(const QString& text, const char* variable = kDatabaseVariable);

// The reason of a failed connection or statement, in libpq's or the server's words, on one
// line, with every secret of `setting` replaced by "***".
QString DatabaseReason(const QString& text, const DatabaseSetting& setting);

// libpq waits for an unreachable host as long as TCP does; a server that cannot be reached
// should say so within seconds.
inline constexpr int kDefaultConnectTimeoutSeconds = 10;

// The keywords and values of libpq for a connection of the server to the setting's database:
// the setting's own, but for the switches of its "options" that are settings ("-c name=value"),
// which a connection pooler cannot pass on and each transaction states instead
// (TransactionSettings); with `applicationName`, UTF-8, and TCP keep-alives that notice a
// vanished peer within a minute, where the setting does not say otherwise: libpq's for this
// end, and with `serverKeepAlives` the server's for its end (in "options", which a pooler
// refuses: its own keep-alives are its administrator's).
QList<QPair<QString, QString>> ConnectionKeywords(const DatabaseSetting& setting,
                                                  const QString& applicationName,
                                                  bool serverKeepAlives);
// True for the refusal of a pooler (PgBouncer) that takes no "options" when connecting.
bool IsRefusalOfOptions(const QString& state, const QString& message);
// The settings of the setting's "options", for each transaction to state.
QList<QPair<QString, QString>> TransactionSettings(const DatabaseSetting& setting);
// How long connecting may take: the setting's connect_timeout, else
// kDefaultConnectTimeoutSeconds.
int ConnectLimitMs(const DatabaseSetting& setting);
