#pragma once

// A server home and a folder of projects and documents in a temporary folder, for the host
// tests.

#include "MirrowDocumentFile.h"
#include "MirrowServer.h"

#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

struct HostFixture {
    QTemporaryDir dir;

    QString Home() const { return dir.filePath(QStringLiteral("home")); }
    QString Path(const QString& relative) const { return dir.filePath(relative); }

    std::unique_ptr<MirrowServer> Server() const { return MirrowServer::Create(Home()); }

    QString WriteFile(const QString& relative, const QByteArray& content) const {
        const QString path = Path(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) < 0) {
            qFatal("cannot write %s", qPrintable(path));
        }
        return path;
    }

    // A project file whose "MultiUser" entry is `mode` (no entry when empty), then `extra`.
    QString WriteProject(const QString& relative, const QString& mode,
                         const QByteArray& extra = {}) const {
        QByteArray text = "[Project Defaults]\n";
        if (!mode.isEmpty()) {
            text += "MultiUser=" + mode.toUtf8() + "\n";
        }
        return WriteFile(relative, text + extra);
    }

    QString WriteDocument(const QString& relative, const QString& name,
                          const QStringList& references = {}) const {
        return WriteFile(relative, FormatDocumentFile(name, references));
    }

    // A server whose active project is a shared project, under `user`.
    std::unique_ptr<MirrowServer> SharedServer(const QString& user) const {
        auto server = Server();
        server->ProjectManager().SetActiveProjectFile(
            WriteProject(QStringLiteral("projects/Shared.kpj"), QStringLiteral("Shared")));
        server->SetUserName(user);
        return server;
    }
};

inline bool RunningAsRoot() {
    return ::geteuid() == 0;
}

// The description of the MirrowError that `operation` raises; fails the test when none is.
template <typename Operation>
QString ErrorOf(Operation operation) {
    try {
        operation();
    } catch (const MirrowError& error) {
        return error.Description();
    }
    return QStringLiteral("<no error raised>");
}

// Reads one line of a child process's output, waiting up to `ms`.
inline QString ReadLine(QProcess& process, int ms = 30000) {
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(ms)) {
            return QStringLiteral("<no line: %1>").arg(process.errorString());
        }
    }
    return QString::fromUtf8(process.readLine()).trimmed();
}
