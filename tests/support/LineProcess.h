#pragma once

// A helper program of the tests in a process of its own, talked to a line at a time: it says
// what it did on its output, and waits for a line on its input where the test sets the pace.
// Where the tests run as root, it can run as another user (setpriv, from util-linux, sets the
// user, group and groups before the program starts), as a teammate or another member would.

#include <sys/types.h>
#include <unistd.h>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <optional>

namespace lineprocess {

inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;

inline bool TestsRunAsRoot() {
    return ::geteuid() == 0;
}

// A user to run as: uid, gid and the supplementary groups.
struct User {
    uid_t uid;
    gid_t gid;
    QList<gid_t> groups;
};

class LineProcess {
public:
    // Runs `program` with `arguments`, as `user` when given (only where the tests run as root).
    LineProcess(const QString& program, const QStringList& arguments,
                const std::optional<User>& user = std::nullopt,
                const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
        process_.setProcessEnvironment(environment);
        if (user) {
            QStringList groups;
            for (const gid_t group : user->groups) {
                groups << QString::number(group);
            }
            QStringList command{QStringLiteral("--reuid=%1").arg(user->uid),
                                QStringLiteral("--regid=%1").arg(user->gid)};
            command << (groups.isEmpty() ? QStringLiteral("--clear-groups")
                                         : QStringLiteral("--groups=") + groups.join(','));
            process_.start(QStringLiteral("setpriv"), command << program << arguments);
        } else {
            process_.start(program, arguments);
        }
    }
    ~LineProcess() { Kill(); }
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    // Reads until a line that starts with `start` comes (true), or the process ends or the time
    // is up (false).
    bool WaitForLine(const QString& start, int timeoutMs = 120000) {
        QElapsedTimer timer;
        timer.start();
        while (true) {
            if (TakeLinesUntil(start)) {
                return true;
            }
            if (process_.state() == QProcess::NotRunning || timer.elapsed() > timeoutMs) {
                return TakeLinesUntil(start);
            }
            process_.waitForReadyRead(50);
        }
    }

    void Send(const QByteArray& line) {
        process_.write(line + '\n');
        process_.waitForBytesWritten(10000);
    }

    // Ends its input and waits for its end; true when it ended by itself with exit code 0.
    bool Finish(int timeoutMs = 120000) {
        process_.closeWriteChannel();
        const bool finished = process_.waitForFinished(timeoutMs);
        TakeLinesUntil(QString(QChar(0)));
        return finished && process_.exitStatus() == QProcess::NormalExit &&
               process_.exitCode() == 0;
    }

    void Kill() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }

    qint64 Pid() const { return process_.processId(); }
    // Every line read so far, and what it wrote to its error output.
    const QStringList& Lines() const { return lines_; }
    QString Said() {
        return lines_.join('\n') + '\n' + QString::fromUtf8(process_.readAllStandardError());
    }
    // The last line read that starts with `start`, or "".
    QString LastLine(const QString& start) const {
        for (qsizetype i = lines_.size() - 1; i >= 0; --i) {
            if (lines_[i].startsWith(start)) {
                return lines_[i];
            }
        }
        return {};
    }

private:
    bool TakeLinesUntil(const QString& start) {
        bool found = false;
        while (process_.canReadLine()) {
            const QString line = QString::fromUtf8(process_.readLine()).chopped(1);
            lines_ << line;
            found = found || line.startsWith(start);
            if (found) {
                return true;
            }
        }
        return false;
    }

    QProcess process_;
    QStringList lines_;
};

}  // namespace lineprocess
