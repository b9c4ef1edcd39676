#pragma once

// Real document files, project files and a real local document server on a store in a
// temporary folder, for the tests of the document discovery.

#include <unistd.h>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

#include "MirrowDocumentFile.h"
#include "MirrowServer.h"
#include "TestFiles.h"
#include "clsFiles.h"

namespace fixtures {

// A document of the server's own format; references relative to its folder or absolute.
inline void WriteDocument(const QString& path, const QString& displayName,
                          const QStringList& references = {}) {
    WriteBytes(path, FormatDocumentFile(displayName, references));
}

inline void WriteProject(const QString& path, const QString& text) {
    WriteBytes(path, text.toUtf8());
}

inline void MakeSymlink(const QString& target, const QString& link) {
    if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) !=
        0) {
        qFatal("cannot link %s", qPrintable(link));
    }
}

// Reserves the document for `user` in a shared project (written into `projectFolder`), the
// only kind in which reservations can be made; the server's project and user name are given
// back afterwards.
inline void ReserveFor(const QString& document, const QString& user, const QString& projectFolder) {
    const QString shared = projectFolder + QStringLiteral("/shared.kpj");
    WriteProject(shared, QStringLiteral("[Project Defaults]\nMultiUser=Shared\n"));
    const QString formerProject = gServer->ProjectManager().ActiveProjectFile();
    const QString formerUser = gServer->UserName();
    gServer->ProjectManager().SetActiveProjectFile(shared);
    gServer->SetUserName(user);
    const auto opened = gServer->Open(document);
    opened->ReserveForWrite(true);
    gServer->SetUserName(formerUser);
    gServer->ProjectManager().SetActiveProjectFile(formerProject);
}

// Ends `user`'s reservation, which raises the document's version by one.
inline void ReleaseFor(const QString& document, const QString& user, const QString& projectFolder) {
    const QString formerProject = gServer->ProjectManager().ActiveProjectFile();
    const QString formerUser = gServer->UserName();
    gServer->ProjectManager().SetActiveProjectFile(projectFolder + QStringLiteral("/shared.kpj"));
    gServer->SetUserName(user);
    gServer->Open(document)->ReleaseReservation();
    gServer->SetUserName(formerUser);
    gServer->ProjectManager().SetActiveProjectFile(formerProject);
}

// A fresh store and an empty list in the globals, released again at the end.
class Server {
public:
    Server() {
        gServer = MirrowServer::Create(home_.path());
        gFiles = std::make_unique<clsFiles>();
    }
    ~Server() {
        gServer.reset();
        gFiles.reset();
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    QString Home() const { return home_.path(); }

private:
    QTemporaryDir home_;
};

// Fills gFiles with placeholder records until `count` are held.
inline void FillList(int count) {
    while (gFiles->Count() < count) {
        auto record = std::make_shared<clsFile>();
        record->SetFileName(QStringLiteral("filler.kpt"));
        gFiles->Add(record);
    }
}

// The entries of a folder in the order the search takes them: by name without regard to case,
// as Qt's own listing sorts them.
inline QStringList ListingOrder(const QString& folder) {
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDir::Name | QDir::IgnoreCase);
}

}  // namespace fixtures
