#pragma once

// A connection of the test's own to a PostgreSQL database, through libpq and nothing of the
// server's: what a test does or checks behind the server's back, as a member with psql could.
// Where the tests run through a connection pooler (KORVANE_TEST_PG_DIRECT_PORT, which
// tests/support/through-pooler.sh sets), it goes to the database itself, as an administrator's
// psql would.

#include <libpq-fe.h>

#include <QList>
#include <QString>
#include <QStringList>
#include <vector>

class PostgresClient {
public:
    explicit PostgresClient(const QString& setting) {
        QString direct = setting;
        if (const QString port = qEnvironmentVariable("KORVANE_TEST_PG_DIRECT_PORT");
            !port.isEmpty()) {
            direct += QStringLiteral(" port=") + port;  // the later keyword counts
        }
        connection_ = PQconnectdb(direct.toUtf8().constData());
        if (PQstatus(connection_) != CONNECTION_OK) {
            problem_ = QString::fromUtf8(PQerrorMessage(connection_)).trimmed();
        }
        PQsetNoticeProcessor(
            connection_, [](void*, const char*) {}, nullptr);
    }
    ~PostgresClient() { PQfinish(connection_); }
    PostgresClient(const PostgresClient&) = delete;
    PostgresClient& operator=(const PostgresClient&) = delete;

    // Why it could not connect; "" when it could.
    QString Problem() const { return problem_; }

    // The rows of `sql` (several statements when no values are given: the last one's), each
    // value as text ("" for NULL); the error's words in `error` when it fails.
    QList<QStringList> Rows(const QString& sql, const QStringList& values, QString* error) const {
        PGresult* result = Run(sql, values);
        if (PQstatus(connection_) != CONNECTION_OK) {  // lost under the statement: once more
            PQclear(result);
            result = Run(sql, values);
        }
        QList<QStringList> rows;
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            *error = QString::fromUtf8(PQresultErrorMessage(result)).trimmed();
            if (error->isEmpty()) {
                *error = QString::fromUtf8(PQerrorMessage(connection_)).trimmed();
            }
        }
        for (int row = 0; row < PQntuples(result); ++row) {
            QStringList texts;
            for (int column = 0; column < PQnfields(result); ++column) {
                texts << QString::fromUtf8(PQgetvalue(result, row, column));
            }
            rows << texts;
        }
        PQclear(result);
        return rows;
    }

    // Runs `sql`; the error's words when it fails, else "".
    QString Exec(const QString& sql, const QStringList& values = {}) const {
        QString error;
        Rows(sql, values, &error);
        return error;
    }

    // The first value of `sql` ("" for none or NULL), or "ERROR: " and why.
    QString Value(const QString& sql, const QStringList& values = {}) const {
        QString error;
        const QList<QStringList> rows = Rows(sql, values, &error);
        if (!error.isEmpty()) {
            return QStringLiteral("ERROR: ") + error;
        }
        return rows.isEmpty() || rows.first().isEmpty() ? QString() : rows.first().first();
    }

private:
    // A connection that the server closed (it was stopped under it) is opened again.
    PGresult* Run(const QString& sql, const QStringList& values) const {
        if (PQstatus(connection_) != CONNECTION_OK) {
            PQreset(connection_);
        }
        const QByteArray text = sql.toUtf8();
        if (values.isEmpty()) {
            return PQexec(connection_, text.constData());
        }
        std::vector<QByteArray> bytes;
        std::vector<const char*> pointers;
        bytes.reserve(static_cast<size_t>(values.size()));
        for (const QString& value : values) {
            bytes.push_back(value.toUtf8());
            pointers.push_back(bytes.back().constData());
        }
        return PQexecParams(connection_, text.constData(), static_cast<int>(pointers.size()),
                            nullptr, pointers.data(), nullptr, nullptr, 0);
    }

    PGconn* connection_ = nullptr;
    QString problem_;
};
