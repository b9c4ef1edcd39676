#pragma once

// What the end-to-end tests share: a server home, projects and documents in a temporary folder;
// the server's persisted state read by a fresh session; the bytes of every user file; the real
// window started with its boxes answered from the script; and the tool run as another process.

#include <unistd.h>
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "../support/DocumentFixtures.h"
#include "../support/SmallDisk.h"
#include "../support/WindowFixtures.h"
#include "Dialogs.h"
#include "ListView.h"
#include "MirrowServer.h"
#include "MirrowStore.h"
#include "StoreDocuments.h"
#include "StoreSettings.h"
#include "Tools.h"
#include "frmMain.h"

namespace e2e {

// What a new session of the server finds: what the next run of the tool would start with.
struct ServerState {
    QString activeProject;
    QString userName;
    QMap<QString, QString> holders;  // document -> user
};

inline ServerState ReadServerState(const QString& home) {
    const auto store = MirrowStore::Open(home);
    ServerState state{store->Settings().ActiveProjectFile(), store->Settings().UserName(), {}};
    for (const ReservationRecord& reservation : store->Documents().Reservations()) {
        state.holders.insert(reservation.document, reservation.stored.state.reservedBy);
    }
    return state;
}

using smalldisk::FillFileSystem;
using smalldisk::MountTmpfs;

// Moves everything in the write-ahead log of the store in `home` into its database file and
// empties the log, so that the next commits must grow it again.
inline void EmptyWriteAheadLog(const QString& home) {
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "checkpoint");
        db.setDatabaseName(home + QStringLiteral("/mirrow.db"));
        QVERIFY(db.open());
        QSqlQuery query(db);
        QVERIFY(query.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")));
    }
    QSqlDatabase::removeDatabase("checkpoint");
}

// Every temporary project under `root`.
inline QStringList TempProjects(const QString& root) {
    QStringList found;
    QDirIterator it(root, {kTempProjectName}, QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        found << it.next();
    }
    return found;
}

// The user's files under `root`, with their bytes: everything but the server's home and the
// tool's temporary projects.
inline QMap<QString, QByteArray> UserFiles(const QString& root, const QString& home) {
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.startsWith(home + QLatin1Char('/')) &&
            QFileInfo(path).fileName() != kTempProjectName) {
            files.insert(path, ReadAll(path));
        }
    }
    return files;
}

// A project file; `mode` is its "MultiUser" entry, `workspace` its workspace folder.
inline QString WriteProject(const QString& path, const QString& mode, const QString& workspace) {
    QString text = QStringLiteral("[Project Defaults]\nMultiUser=%1\n").arg(mode);
    if (!workspace.isEmpty()) {
        text += QStringLiteral("[Workspace]\nWorkspace=%1\n").arg(workspace);
    }
    fixtures::WriteProject(path, text);
    return path;
}

// `count` parts and an assembly that references them all, in `folder`; the assembly's path.
inline QString WriteAssemblyOfParts(const QString& folder, int count) {
    QStringList parts;
    for (int i = 1; i <= count; ++i) {
        const QString name = QStringLiteral("Part %1.kpt").arg(i, 4, 10, QLatin1Char('0'));
        fixtures::WriteDocument(folder + QLatin1Char('/') + name, QStringLiteral("Part %1").arg(i));
        parts << name;
    }
    const QString assembly = folder + QStringLiteral("/Big Assembly.kam");
    fixtures::WriteDocument(assembly, QStringLiteral("Big Assembly"), parts);
    return assembly;
}

// The rows as "file name|checked out by|ticked or clear".
inline QStringList RowStates(const ListView& list) {
    QStringList rows;
    for (int row = 1; row <= list.Count(); ++row) {
        rows << QStringList{list.SubItem(row, 2), list.Text(row),
                            list.Checked(row) ? QStringLiteral("ticked") : QStringLiteral("clear")}
                    .join(QLatin1Char('|'));
    }
    return rows;
}

// The texts of the message boxes shown since the last look, and forgets them.
inline QStringList TakeMessages() {
    QStringList texts;
    for (const ShownDialog& dialog : DialogScript::Shown()) {
        if (dialog.kind == DialogKind::Message) {
            texts << dialog.text;
        }
    }
    DialogScript::ClearShown();
    return texts;
}

// The environment of a tool process on the server in `home`.
inline QProcessEnvironment ToolEnvironment(const QString& home, const QString& runtime) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KORVANE_MIRROW_HOME"), home);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

// The tool run by e2e_tool in a process of its own.
class ToolProcess {
public:
    ToolProcess(const QString& program, const QProcessEnvironment& environment,
                const QStringList& arguments) {
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start(program, arguments);
    }
    ~ToolProcess() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Reads lines until one equals `line` (true) or the process ends or times out (false).
    bool WaitForLine(const QString& line, int timeoutMs = 120000) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            if (ReadLinesUntil(line)) {
                return true;
            }
            if (process_.state() == QProcess::NotRunning) {
                return ReadLinesUntil(line);
            }
            process_.waitForReadyRead(100);
        }
        return false;
    }

    void Go() {
        process_.write("go\n");
        process_.waitForBytesWritten(10000);
    }

    // Ends its input and waits for its end; true when it ended by itself with exit code 0.
    bool Finish(int timeoutMs = 120000) {
        process_.closeWriteChannel();
        const bool finished = process_.waitForFinished(timeoutMs);
        ReadLinesUntil(QString());
        return finished && process_.exitStatus() == QProcess::NormalExit &&
               process_.exitCode() == 0;
    }

    void Kill() {
        process_.kill();
        process_.waitForFinished(10000);
    }

    qint64 Pid() const { return process_.processId(); }
    const QStringList& Lines() const { return lines_; }
    QString Errors() { return QString::fromUtf8(process_.readAllStandardError()); }

    // The message boxes the tool reported after "ready", one string per box, lines joined by
    // "\r"; a box's details follow its text after a line "details".
    QStringList Boxes() const {
        QStringList boxes;
        for (qsizetype i = lines_.indexOf(QStringLiteral("ready")) + 1; i < lines_.size(); ++i) {
            if (lines_[i] != QLatin1String("box")) {
                continue;
            }
            QStringList text;
            for (++i; i < lines_.size() && lines_[i] != QLatin1String("end"); ++i) {
                text << lines_[i];
            }
            boxes << text.join(QLatin1Char('\r'));
        }
        return boxes;
    }

    // File name -> "checked out by|ticked or clear" of the rows it printed at the end.
    QMap<QString, QString> Rows() const {
        QMap<QString, QString> rows;
        for (const QString& line : lines_) {
            const QStringList fields = line.split(QLatin1Char('\t'));
            if (fields.size() == 4 && fields[0] == QLatin1String("row")) {
                rows.insert(fields[1], fields[2] + QLatin1Char('|') + fields[3]);
            }
        }
        return rows;
    }

private:
    bool ReadLinesUntil(const QString& line) {
        while (process_.canReadLine()) {
            const QString read = QString::fromUtf8(process_.readLine()).chopped(1);
            lines_ << read;
            if (!line.isEmpty() && read == line) {
                return true;
            }
        }
        return false;
    }

    QProcess process_;
    QStringList lines_;
};

inline bool PickProject(frmMain& window, const QString& project) {
    const int position = window.Combo1->findText(project);
    if (position < 0) {
        return false;
    }
    window.Combo1->setCurrentIndex(position);
    return window.Combo1->currentText() == project;
}

}  // namespace e2e
