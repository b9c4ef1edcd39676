#pragma once

// Project files in a temporary folder and a real local document server whose store lies in a
// home folder beside them; the project globals start empty and are emptied again at the end.

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "MirrowServer.h"
#include "MirrowStore.h"
#include "ProjectFiles.h"
#include "TestFiles.h"
#include "Tools.h"

namespace projectfixtures {

inline void ResetProjectGlobals() {
    gStartProject.clear();
    gSelectedProject.clear();
    gProjectMode.clear();
    gTempProject.clear();
}

class ProjectHome {
public:
    ProjectHome() {
        ResetProjectGlobals();
        gServer = MirrowServer::Create(HomeFolder());
        store_ = MirrowStore::Open(HomeFolder());
    }
    ~ProjectHome() {
        store_.reset();
        gServer.reset();
        ResetProjectGlobals();
        // Folders made read-only by a test must not keep the temporary folder from going.
        QDirIterator it(root_.path(), QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile::setPermissions(it.next(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner);
        }
    }
    ProjectHome(const ProjectHome&) = delete;
    ProjectHome& operator=(const ProjectHome&) = delete;

    QString Root() const { return root_.path(); }
    QString HomeFolder() const { return root_.filePath(QStringLiteral("home")); }
    QString FallbackProject() const { return store_->DefaultProjectFile(); }
    QString Path(const QString& relative) const { return root_.filePath(relative); }

    // Writes a file under the root (creating its folder) and returns its full path.
    QString Write(const QString& relative, const QByteArray& content) const {
        return WriteBytes(Path(relative), content);
    }

    // Writes a project file and registers it with the server, after those registered before.
    QString Register(const QString& relative, const QByteArray& content) const {
        const QString path = Write(relative, content);
        RegisterFile(path);
        return path;
    }
    // Registers a project file written already, after those registered before.
    void RegisterFile(const QString& path) const { store_->RegisterProjectFile(path); }

    static QString Active() { return gServer->ProjectManager().ActiveProjectFile(); }
    static void Activate(const QString& path) {
        gServer->ProjectManager().SetActiveProjectFile(path);
    }

    // Every file under the root outside the server's home, with its bytes, except the tool's
    // temporary projects: the user's files, which no run may change, and any stray file.
    QMap<QString, QByteArray> UserFiles() const {
        QMap<QString, QByteArray> files;
        QDirIterator it(root_.path(), QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!path.startsWith(HomeFolder() + '/') &&
                QFileInfo(path).fileName() != kTempProjectName) {
                files.insert(path, ReadAll(path));
            }
        }
        return files;
    }

private:
    QTemporaryDir root_;
    std::shared_ptr<MirrowStore> store_;
};

}  // namespace projectfixtures
