#pragma once

// A PostgreSQL server of the test's own (scripts/start-test-postgres.sh), for the tests that
// stop or freeze it: the server that scripts/test.sh shares between all tests must not feel
// that. Removed with its folder at the end of the scope.

#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <memory>

#include "RequirePostgres.h"

class ThrowawayPostgres {
public:
    ThrowawayPostgres() : ThrowawayPostgres(QStringList()) {}
    // A standby of `primary` that streams its write-ahead log, read-only until it is promoted.
    static std::unique_ptr<ThrowawayPostgres> StandbyOf(const ThrowawayPostgres& primary) {
        return std::unique_ptr<ThrowawayPostgres>(
            new ThrowawayPostgres({QStringLiteral("standby"), primary.envFile_}));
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
    // Its port on 127.0.0.1.
    QString Port() const { return variables_.value(QStringLiteral("KORVANE_TEST_PG_PORT")); }
    // The password file that both connection strings need (PGPASSFILE).
    QString PasswordFile() const { return variables_.value(QStringLiteral("PGPASSFILE")); }

    // The faults: stopped as an administrator stops it and started again, or every process of
    // it stopped with SIGSTOP and let go on; a standby promoted to take the primary's place.
    // False when the script failed.
    bool Halt() const { return Control(QStringLiteral("halt")); }
    bool Freeze() const { return Control(QStringLiteral("freeze")); }
    bool Thaw() const { return Control(QStringLiteral("thaw")); }
    bool Promote() const { return Control(QStringLiteral("promote")); }
    // One of the above by the name of its command.
    bool Control(const QString& command) const {
        QProcess control;
        // The cluster's owner may not reach the test's own folder.
        control.setWorkingDirectory(QStringLiteral("/"));
        control.setProcessChannelMode(QProcess::ForwardedChannels);
        control.start(QStringLiteral("bash"), {Script(), command, envFile_});
        return control.waitForFinished(120000) && control.exitStatus() == QProcess::NormalExit &&
               control.exitCode() == 0;
    }

    // A PgBouncer of its own in front of the server, in `mode` ("session", "transaction") with
    // `size` server connections for each role; the connection string of the owner through it,
    // "" when it did not start.
    QString Pooler(const QString& mode, int size) const {
        QProcess start;
        start.setWorkingDirectory(QStringLiteral("/"));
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
    // The script run with `arguments`, which prints the env file of the server it started.
    explicit ThrowawayPostgres(const QStringList& arguments) {
        QProcess start;
        start.setWorkingDirectory(QStringLiteral("/"));
        start.start(QStringLiteral("bash"), QStringList{Script()} + arguments);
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

    static QString Script() {
        return QStringLiteral(KT_SOURCE_DIR "/scripts/start-test-postgres.sh");
    }

    QString problem_;
    QString envFile_;
    QMap<QString, QString> variables_;
};
