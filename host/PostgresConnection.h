#pragma once

// One connection to PostgreSQL through libpq itself, as a connection pooler in transaction mode
// (PgBouncer) can pass it on:
// - every statement is the extended protocol's unnamed statement, never a named prepared one,
//   which a pooler would find on another member's server connection or not at all;
// - the settings a session needs are stated by each transaction for itself
//   (set_config(..., true) before its first statement, in the same round trip), never for the
//   session, which a pooler shares;
// - several statements can be sent before their answers are read (libpq's pipeline mode), so
//   that a batch costs one round trip;
// - every wait, connecting included, ends at a deadline, and while it lasts the program's wait
//   hook runs (StoreWait.h).

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <chrono>
#include <exception>
#include <memory>
#include <vector>

struct pg_conn;
struct pg_result;

using PostgresClock = std::chrono::steady_clock;
using PostgresDeadline = PostgresClock::time_point;

// What a connection or a statement failed with.
class PostgresFailure : public std::exception {
public:
    enum class Kind {
        Refused,   // the server answered with an error: `state` holds its SQLSTATE
        Lost,      // no answer can come: the connection failed or is gone
        TimedOut,  // no answer came before the deadline; the connection was closed
    };
    PostgresFailure(Kind kind, QString state, QString message);
    const char* what() const noexcept override { return text_.constData(); }

    Kind kind;
    QString state;    // SQLSTATE, "" when libpq itself failed
    QString message;  // the server's or libpq's words, as they gave them

private:
    QByteArray text_;
};

// The rows of one statement, read whole.
class PostgresResult {
public:
    PostgresResult() = default;
    explicit PostgresResult(pg_result* result);

    int Rows() const;
    int Columns() const;
    // Integers and Booleans as such, every other type as text; a null as a null of that type.
    QVariant Value(int row, int column) const;
    // Of an INSERT, UPDATE or DELETE.
    int RowsAffected() const;

private:
    std::shared_ptr<pg_result> result_;
};

struct PostgresStatement {
    QString sql;  // its places are "?", numbered in their order
    QVariantList values;
};

class PostgresConnection {
public:
    using Keywords = QList<QPair<QString, QString>>;
    // Connects with libpq's keywords and values; past the deadline raises TimedOut. A refusal of
    // the server (a full database, a wrong password) raises Refused with its SQLSTATE.
    PostgresConnection(const Keywords& keywords, PostgresDeadline deadline);
    ~PostgresConnection();
    PostgresConnection(const PostgresConnection&) = delete;
    PostgresConnection& operator=(const PostgresConnection&) = delete;

    // The settings that each transaction states for itself, as set_config(name, value, true).
    void SetTransactionSettings(const QList<QPair<QString, QString>>& settings);

    // Whether a transaction that the statements begin states the settings first: Left for a
    // statement that needs none of them (its names qualified by schema), one statement less for
    // the database.
    enum class Settings { Stated, Left };
    // Sends the statements at once and reads their answers: one round trip. Outside a
    // transaction they are one transaction (the first failure undoes them all) unless they
    // begin and end their own. Raises the first failure once every answer is read.
    std::vector<PostgresResult> Run(const std::vector<PostgresStatement>& statements,
                                    PostgresDeadline deadline,
                                    Settings settings = Settings::Stated);
    PostgresResult Run(const QString& sql, const QVariantList& values, PostgresDeadline deadline,
                       Settings settings = Settings::Stated);

    struct Notification {
        QString channel;
        QString payload;
    };
    // What LISTEN brought since the last call, read from what has arrived without waiting.
    std::vector<Notification> TakeNotifications();
    // False once the connection failed or the server closed it.
    bool IsOpen() const;

private:
    void Connect(const Keywords& keywords, PostgresDeadline deadline);
    void Send(const PostgresStatement& statement);
    void Flush(PostgresDeadline deadline);
    pg_result* NextResult(PostgresDeadline deadline);
    void AwaitSocket(short events, PostgresDeadline deadline);
    [[noreturn]] void TimedOut();
    [[noreturn]] void Lost(const QString& why);
    void Close();

    pg_conn* connection_ = nullptr;
    QList<QPair<QString, QString>> settings_;
    bool running_ = false;  // a statement is under way
};

// `sql` with its places "?" numbered as PostgreSQL names them ($1, $2, ...); a "?" within a
// quoted text, a quoted name, a dollar-quoted body or a comment is text.
QString NumberedPlaces(const QString& sql);

// The keywords of `options` (libpq's "options", the server's command-line switches) that are
// settings ("-c name=value", "--name=value"), and what is left of it. Through a pooler the
// switches cannot reach the server; the settings can be stated by every transaction instead.
struct PostgresOptions {
    QList<QPair<QString, QString>> settings;
    QString rest;
};
PostgresOptions SplitPostgresOptions(const QString& options);
