/*
 * Reads and writes name/value rows of mirrow_settings and the ordered list in mirrow_projects,
 * both through the home's own connection, databases_.Local(). The constructor prepares the two
 * settings statements and then loads the session, which needs them. User name and active project
 * are answered from memory afterwards, while the setters reach the database first and change
 * memory only once that write succeeded. Paths are made absolute and clean before they are
 * checked, stored or compared. Problems with a project file surface as MirrowError, except while
 * loading, where the default project steps in.
 */
#include "StoreSettings.h"

#include "FileNames.h"
#include "FileSystem.h"
#include "MirrowDocumentFile.h"
#include "PrivateFiles.h"
#include "StoreConnection.h"
#include "StoreDatabases.h"

#include <sys/stat.h>
#include <QFileInfo>
#include <QVariant>
#include <cerrno>

namespace {

constexpr int kDefaultMajorVersion = 8;
const QString kSettingMajorVersion = QStringLiteral("major_version");
const QString kSettingUserName = QStringLiteral("user_name");
const QString kSettingActiveProject = QStringLiteral("active_project");
const QString kSettingRestoreProject = QStringLiteral("restore_project");
const QString kSettingRestoreCopy = QStringLiteral("restore_copy");
const QByteArray kDefaultProjectText = "[Project Defaults]\nMultiUser=Single User\n";

// Why the path cannot be a project, or empty: a project is a regular file (a link to one will
// do) that the profile reader reads, never a named pipe or device whose read would hang or not end.
QString ProjectFileProblem(const QString& project) {
    struct stat status {};
    // stat follows links, so a link is judged by its target, and one whose target is gone counts
    // as a file that does not exist. Nothing is opened here, so even a named pipe can be examined
    // without blocking.
    if (::stat(FsEncodeName(project).constData(), &status) != 0) {
        return errno == ENOENT ? QStringLiteral("the file does not exist") : SystemReason(errno);
    }
    if (S_ISDIR(status.st_mode)) {
        return QStringLiteral("it is a folder");
    }
    if (!S_ISREG(status.st_mode)) {
        return QStringLiteral("it is not a regular file");
    }
    // A file of exactly kFsMaxProfileBytes still passes.
    if (status.st_size > kFsMaxProfileBytes) {
        return QStringLiteral("the file has %1 bytes, more than a project file can have (%2 MB)")
            .arg(status.st_size)
            .arg(kFsMaxProfileBytes / (1024 * 1024));
    }
    return {};
}

}  // namespace

// Defined here because the header only declares StoreStatement; the destructor is defined below
// this type for the same reason, as unique_ptr must see the whole type to delete it.
struct StoreSettings::Statements {
    StoreStatement readSetting;
    StoreStatement writeSetting;
};

StoreSettings::StoreSettings(StoreDatabases& databases) : databases_(databases) {
    PrepareStatements();
    LoadSession();
}

StoreSettings::~StoreSettings() = default;

void StoreSettings::PrepareStatements() {
    statements_ = std::make_unique<Statements>();
    databases_.Local().Prepare(statements_->readSetting,
                               QStringLiteral("SELECT value FROM mirrow_settings WHERE name = ?"));
    // One statement serves the first write of a name and every later one: a name already there has
    // its value replaced.
    databases_.Local().Prepare(
        statements_->writeSetting,
        QStringLiteral("INSERT INTO mirrow_settings (name, value) VALUES (?, ?) "
                       "ON CONFLICT (name) DO UPDATE SET value = excluded.value"));
}

QString StoreSettings::DefaultProjectFile() const {
    return FsJoin(databases_.HomeFolder(), QStringLiteral("default.kpj"));
}

// The default project is ensured first, so that the fallback below has a file to point to. The
// fallback changes only this session: the stored path stays, and a file that is back at the next
// start is active again.
void StoreSettings::LoadSession() {
    EnsureDefaultProject();
    userName_ = ReadSetting(kSettingUserName, LoginName());
    activeProject_ = ReadSetting(kSettingActiveProject, QString());
    // A project file removed since the last run, or replaced by what is no project file, gives
    // way to the default project.
    if (activeProject_.isEmpty() || !ProjectFileProblem(activeProject_).isEmpty()) {
        activeProject_ = DefaultProjectFile();
    }
}

// A file already there is left as it is, so changes made to the default project survive a restart.
void StoreSettings::EnsureDefaultProject() {
    const QString file = DefaultProjectFile();
    if (FsFileExists(file)) {
        return;
    }
    if (const FsResult<> written = FsWriteFileAtomically(file, kDefaultProjectText); !written) {
        throw MirrowError(QStringLiteral("The default project \"%1\" cannot be written: %2.")
                              .arg(file, written.Reason()));
    }
    KeepWritableByOwnerOnly(file);
}

QString StoreSettings::UserName() const {
    return userName_;
}

void StoreSettings::SetUserName(const QString& name) {
    WriteSetting(kSettingUserName, name);
    userName_ = name;
}

void StoreSettings::SetSessionUserName(const QString& name) {
    userName_ = name;
}

QString StoreSettings::ActiveProjectFile() const {
    return activeProject_;
}

// Checks come before the write and the write before the member, so a refused path or a failed
// write leaves the former project active. The default project is stored as an empty text, not as
// its path, and so follows the home folder wherever that is at the next load.
void StoreSettings::SetActiveProjectFile(const QString& path) {
    if (path.isEmpty()) {
        EnsureDefaultProject();
        WriteSetting(kSettingActiveProject, QString());
        activeProject_ = DefaultProjectFile();
        return;
    }
    const QString project = AbsoluteCleanPath(path);
    if (const QString problem = ProjectFileProblem(project); !problem.isEmpty()) {
        throw MirrowError(
            QStringLiteral("The project \"%1\" cannot be activated: %2.").arg(project, problem));
    }
    WriteSetting(kSettingActiveProject, project);
    activeProject_ = project;
}

StoreSettings::RunToRestore StoreSettings::ProjectToRestore() {
    return {ReadSetting(kSettingRestoreProject, QString()),
            ReadSetting(kSettingRestoreCopy, QString())};
}

// Both in one statement: a run cut off in between cannot leave the one without the other.
void StoreSettings::SetProjectToRestore(const RunToRestore& run) {
    // Kept as a lambda because the same statement may have to run a second time, when the first
    // attempt finds the store full. What the second attempt throws goes on to the caller.
    const auto write = [&] {
        databases_.Local().Query(
            QStringLiteral("INSERT INTO mirrow_settings (name, value) VALUES (?, ?), "
                           "(?, ?) ON CONFLICT (name) DO UPDATE SET value = "
                           "excluded.value"),
            {kSettingRestoreProject, run.project.isNull() ? QStringLiteral("") : run.project,
             kSettingRestoreCopy,
             run.temporaryCopy.isNull() ? QStringLiteral("") : run.temporaryCopy});
    };
    try {
        write();
    } catch (const StoreFull&) {
        databases_.AgainWithRoomOfTheLog(write);
    }
}

// A stored text that is no integer, the empty one included, gives the default: "abc" reads as 8,
// while "12" reads as 12.
qint32 StoreSettings::MajorVersion() {
    bool ok = false;
    const qint32 version =
        ReadSetting(kSettingMajorVersion, QString::number(kDefaultMajorVersion)).toInt(&ok);
    return ok ? version : kDefaultMajorVersion;
}

void StoreSettings::SetMajorVersion(qint32 version) {
    WriteSetting(kSettingMajorVersion, QString::number(version));
}

QStringList StoreSettings::ProjectFiles() {
    StoreRows query = databases_.Local().Query(
        QStringLiteral("SELECT path FROM mirrow_projects ORDER BY position"));
    QStringList files;
    while (query.next()) {
        files.append(query.value(0).toString());
    }
    return files;
}

// A new project goes to the end: with positions 1, 2 and 5 it gets 6, and in an empty table MAX is
// NULL, which COALESCE turns into 0, so it gets 1. Gaps left by removed projects are harmless,
// since only the order of positions is used.
void StoreSettings::RegisterProjectFile(const QString& path) {
    const QString project = AbsoluteCleanPath(path);
    if (!FsFileExists(project)) {
        throw MirrowError(
            QStringLiteral("The project \"%1\" cannot be registered: it is not an existing file.")
                .arg(project));
    }
    if (const QString problem = ProjectFileProblem(project); !problem.isEmpty()) {
        throw MirrowError(
            QStringLiteral("The project \"%1\" cannot be registered: %2.").arg(project, problem));
    }
    // "WHERE true" keeps SQLite from reading ON CONFLICT as part of the SELECT.
    databases_.Local().Query(
        QStringLiteral("INSERT INTO mirrow_projects (position, path) "
                       "SELECT COALESCE(MAX(position), 0) + 1, CAST(? AS TEXT) "
                       "FROM mirrow_projects WHERE true ON CONFLICT (path) DO NOTHING"),
        {project});
}

// The path is cleaned as it was at registration, or the texts would not match. The file itself is
// not looked at, so a project deleted from the disk can still be unregistered.
bool StoreSettings::UnregisterProjectFile(const QString& path) {
    return databases_.Local()
               .Query(QStringLiteral("DELETE FROM mirrow_projects WHERE path = ?"),
                      {AbsoluteCleanPath(path)})
               .numRowsAffected() > 0;
}

// The fallback stands in only for a missing row; a setting stored as the empty text comes back
// empty, which is why LoadSession tests the active project for that.
QString StoreSettings::ReadSetting(const QString& name, const QString& fallback) {
    StoreRows query = databases_.Local().Run(statements_->readSetting, {name});
    return query.next() ? query.value(0).toString() : fallback;
}

void StoreSettings::WriteSetting(const QString& name, const QString& value) {
    const auto write = [&] {
        // A null text would bind as SQL NULL; an empty setting is the empty text.
        databases_.Local().Run(statements_->writeSetting,
                               {name, value.isNull() ? QStringLiteral("") : value});
    };
    try {
        write();
    } catch (const StoreFull&) {
        databases_.AgainWithRoomOfTheLog(write);
    }
}
