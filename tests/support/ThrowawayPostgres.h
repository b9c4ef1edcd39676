#pragma once

// A PostgreSQL server of the test's own (scripts/start-test-postgres.sh), for the tests that
// stop or freeze it: the server that scripts/test.sh shares between all tests must not feel
// that. Removed with its folder at the end of the scope.

#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QString>

#include "RequirePostgres.h"

class ThrowawayPostgres {
public:
    ThrowawayPostgres() {
        QProcess start;
        start.start(QStringLiteral("bash"), {Script()});
        if (!start.waitForFinished(120000) || start.exitCode() != 0) {
            problem_ = QString::fromUtf8(start.readAllStandardError()).trimmed();
            if (problem_.isEmpty()) {
                problem_ = QStringLiteral("start-test-postgres.sh did not start a server");
            }
            return;
        }
        envFile_ = QString::fromUtf8(start.readAllStandardOutput()).trimmed();
        QFile env(envFile_);
        if (!env.open(QIODevice::ReadOnly)) {
            problem_ = QStringLiteral("cannot read ") + envFile_;
            return;
        }
        static const QRegularExpression line(QStringLiteral("^export (\\w+)='(.*)'$"));
        for (const QString& text : QString::fromUtf8(env.readAll()).split(QLatin1Char('\n'))) {
            const QRegularExpressionMatch match = line.match(text);
            if (match.hasMatch()) {
                variables_.insert(match.captured(1), match.captured(2));
            }
        }
    }
    ~ThrowawayPostgres() {
        if (!envFile_.isEmpty()) {
            Control(QStringLiteral("stop"));
        }
    }
    ThrowawayPostgres(const ThrowawayPostgres&) = delete;
    ThrowawayPostgres& operator=(const ThrowawayPostgres&) = delete;

    // Why there is no server; "" when there is one.
    QString Problem() const { return problem_; }
    // The connection strings of the owner of its database and of a role that owns nothing.
    QString Setting() const { return variables_.value(QStringLiteral("KORVANE_TEST_PG")); }
    QString MemberSetting() const {
        return variables_.value(QStringLiteral("KORVANE_TEST_PG_MEMBER"));
    }
    // The password file that both connection strings need (PGPASSFILE).
    QString PasswordFile() const { return variables_.value(QStringLiteral("PGPASSFILE")); }

    // The faults: stopped as an administrator stops it and started again, or every process of
    // it stopped with SIGSTOP and let go on. False when the script failed.
    bool Halt() const { return Control(QStringLiteral("halt")); }
    bool Freeze() const { return Control(QStringLiteral("freeze")); }
    bool Thaw() const { return Control(QStringLiteral("thaw")); }
    // One of the above by the name of its command.
    bool Control(const QString& command) const {
        return QProcess::execute(QStringLiteral("bash"), {Script(), command, envFile_}) == 0;
    }

    // A PgBouncer of its own in front of the server, in `mode` ("session", "transaction") with
    // `size` server connections for each role; the connection string of the owner through it,
    // "" when it did not start.
    QString Pooler(const QString& mode, int size) const {
        QProcess start;
        start.start(QStringLiteral("bash"),
                    {Script(), QStringLiteral("pooler"), envFile_, mode, QString::number(size)});
        if (!start.waitForFinished(60000) || start.exitCode() != 0) {
            return {};
        }
        const QString port = QString::fromUtf8(start.readAllStandardOutput()).trimmed();
        return Setting() + QStringLiteral(" port=") + port;
    }

    // A shell command that does one of the above after `seconds`, for a process of its own.
    QStringList Later(double seconds, const QString& command) const {
        return {QStringLiteral("-c"),
                QStringLiteral("sleep %1; exec bash \"$0\" %2 \"$1\"").arg(seconds).arg(command),
                Script(), envFile_};
    }

private:
    static QString Script() {
        return QStringLiteral(KT_SOURCE_DIR "/scripts/start-test-postgres.sh");
    }

    QString problem_;
    QString envFile_;
    QMap<QString, QString> variables_;
};
