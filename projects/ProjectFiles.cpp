#include "ProjectFiles.h"

#include <sys/stat.h>
#include <unistd.h>
#include <QComboBox>
#include <QSignalBlocker>
#include <QStringList>
#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include "Dialogs.h"
#include "FileSystem.h"
#include "MirrowServer.h"
#include "ProfileService.h"
#include "Tools.h"

QString gStartProject;
QString gSelectedProject;
QString gProjectMode;
QString gTempProject;

ProjectError::ProjectError(const QString& description)
    : std::runtime_error(description.toStdString()) {}

QString ProjectError::Description() const {
    return QString::fromStdString(what());
}

namespace {
const QString kProjectDefaults = QStringLiteral("Project Defaults");
const QString kMultiUser = QStringLiteral("MultiUser");
const QString kWorkspace = QStringLiteral("Workspace");
// How long a run waits for a run in another process that works in the same folder to end.
constexpr std::chrono::seconds kWaitForOtherRun(3);

MirrowProjectManager ProjectManager() {
    return gServer->ProjectManager();
}

void ClearActiveProject() {
    ProjectManager().SetActiveProjectFile(QString());
}

QStringList ListedProjects() {
    qint32 count = 0;
    QStringList files;
    ProjectManager().ListProjectFiles(count, files);
    return files.mid(0, qMax(count, 0));
}

// The end steps of every run delete a file of the temporary project's name, so a project file
// of that name would be lost.
void RefuseTemporaryName(const QString& file, const QString& project) {
    if (GetFileName(file) != kTempProjectName) {
        return;
    }
    const QString which =
        file == project
            ? QStringLiteral("The project \"%1\"").arg(project)
            : QStringLiteral("The project file \"%1\" included by \"%2\"").arg(file, project);
    throw ProjectError(which +
                       QStringLiteral(" cannot be used for check-out or check-in: \"%1\" is "
                                      "the name of the temporary project, which is deleted "
                                      "after every run. Please rename the project file.")
                           .arg(kTempProjectName));
}

// Without any write permission a file or folder counts as read-only, also for a user whom the
// system would let write it all the same (the superuser).
bool IsReadOnly(const NativePath& path) {
    constexpr mode_t kAnyWrite = S_IWUSR | S_IWGRP | S_IWOTH;
    struct stat status {};
    return ::stat(path.Data(), &status) == 0 &&
           (::access(path.Data(), W_OK) != 0 || (status.st_mode & kAnyWrite) == 0);
}

// Why `source` cannot be copied to `target`, or empty. What lies under the target's name is
// looked at as the copy takes it.
QString CopyObstacle(const QString& source, const QString& target) {
    if (!FsFileExists(source)) {
        return QStringLiteral("the project file does not exist");
    }
    const NativePath folder = GetParentFolder(target);
    if (IsReadOnly(folder)) {
        return QStringLiteral("the folder \"%1\" is read-only").arg(folder.Text());
    }
    return {};
}

[[noreturn]] void RaiseCopyFailure(const QString& source, const QString& target,
                                   const QString& reason) {
    throw ProjectError(
        QStringLiteral("The temporary project \"%1\" could not be made from \"%2\": %3.")
            .arg(target, source, reason));
}

// Why the copy could not take the temporary project's name.
QString PlacementFailure(const FsPlacement& placement) {
    switch (placement.outcome) {
        case FsPlacement::Outcome::NotReplaceable:
            return QStringLiteral(
                "a project file of that name that is not a copy made by this tool is in the way; "
                "it is left as it is. Rename or move it to check documents out or in");
        case FsPlacement::Outcome::Held:
            return QStringLiteral(
                       "a check-out or check-in run of %1 is working in that folder with it; "
                       "nothing was checked out or in. Try again once that run has ended")
                .arg(placement.reason);
        case FsPlacement::Outcome::Placed:
        case FsPlacement::Outcome::Failed:
            break;
    }
    return placement.reason;
}

// Replaces the folder's temporary project with a shared copy of `source`. The copy is read and
// changed in memory and written as a new file that takes the temporary name with its mark, so
// that a run cut off half-way or a full disk never leaves an unmarked file under that name, which
// every later run would have to refuse as the user's own. The run holds the copy until its end
// steps delete it: a run in another process that works in the same folder waits a moment for it,
// then gives up, and neither deletes nor replaces it.
QString MakeSharedCopy(const QString& source, bool moveWorkspace) {
    const QString temporary = FsJoin(GetParentFolder(source), kTempProjectName);
    ClearActiveProject();
    const QString obstacle = CopyObstacle(source, temporary);
    if (!obstacle.isEmpty()) {
        RaiseCopyFailure(source, temporary, obstacle);
    }
    mode_t mode = 0;
    const FsResult<QByteArray> content =
        FsReadRegularFile(source, kFsMaxProfileBytes, FsLinks::Follow, &mode);
    if (!content) {
        RaiseCopyFailure(source, temporary, content.Reason());
    }
    ProfileEdit shared = ProfileEdit::FromContent(*content);
    if (moveWorkspace) {
        MoveWorkspaceToWorkgroup(shared);
    }
    shared.WriteString(kProjectDefaults, kMultiUser, QStringLiteral("Shared"));
    if (!MarkAsTemporaryCopy(shared, source)) {
        RaiseCopyFailure(source, temporary,
                         QStringLiteral("its path holds a line break, which the copy's mark "
                                        "cannot hold"));
    }
    // The copy is as private as its source, and writable by its owner.
    const FsPlacement placement = FsPlaceHeldFile(temporary, shared.Content(), mode | S_IWUSR,
                                                  IsTemporaryCopyContent, kWaitForOtherRun);
    if (placement.outcome != FsPlacement::Outcome::Placed) {
        RaiseCopyFailure(source, temporary, PlacementFailure(placement));
    }
    return temporary;
}

QString SharedCopyOfIncludedProject(const QString& project) {
    const QString included = GetIncludedPathFile(project);
    if (included.isEmpty()) {
        ShowMessageBox(QStringLiteral("Include file missing for semi-isolated mode."),
                       BoxButtons::OK, BoxIcon::Information);
        return project;
    }
    RefuseTemporaryName(included, project);
    return MakeSharedCopy(included, false);
}
}  // namespace

void FillProjectList(QComboBox& combo) {
    // Adding to an empty drop-down would select the first entry; the first selection belongs
    // to the caller.
    const QSignalBlocker blocker(combo);
    const int selected = combo.currentIndex();
    combo.addItems(ListedProjects());
    combo.setCurrentIndex(selected);
}

void SelectProjectInList(const QString& project, QComboBox& combo) {
    if (combo.count() == 0) {
        return;
    }
    int position = int(ListedProjects().indexOf(project));
    if (position < 0 || position >= combo.count()) {
        position = 0;
    }
    combo.setCurrentIndex(position);
}

QString GetSelectedProject(const QComboBox& combo) {
    return combo.currentText();
}

QString GetDefaultProject() {
    ClearActiveProject();
    return ProjectManager().ActiveProjectFile();
}

bool IsCendraProject(const QString& projectFile) {
    return ReadIniString(kProjectDefaults, kMultiUser, projectFile) == QLatin1String("Cendra");
}

QString ProjectModeName(qint32 code) {
    static const std::array<std::pair<qint32, const char*>, 5> names = {{
        {kProjectSingleUser, "Single User"},
        {kProjectShared, "Shared"},
        {kProjectSemiIsolated, "Semi-Isolated"},
        {kProjectSemiIsolatedNoCheckout, "Semi-Isolated no checkout"},
        {kProjectCendra, "Cendra"},
    }};
    for (const auto& [known, name] : names) {
        if (known == code) {
            gProjectMode = QString::fromLatin1(name);
        }
    }
    return gProjectMode;
}

QString GetIncludedPathFile(const QString& projectFile) {
    return ReadIniString(QStringLiteral("Included Path File"), QStringLiteral("Included Pathfile"),
                         projectFile);
}

bool HasWorkspacePath() {
    return !GetWorkspacePath().isEmpty();
}

QString GetWorkspacePath() {
    return ProjectManager().WorkspacePath();
}

QString GetFirstWorkgroupPath() {
    qint32 count = 0;
    QStringList names;
    QStringList folders;
    ProjectManager().ListWorkgroups(count, names, folders);
    // A positive count with no folder listed counts as no workgroup.
    if (count <= 0 || folders.isEmpty()) {
        return {};
    }
    return folders.first();
}

QString CreateTempSharedProject(const QString& project) {
    RefuseTemporaryName(project, project);
    ClearActiveProject();
    ProjectManager().SetActiveProjectFile(project);
    switch (gServer->ProjectType()) {
        case kProjectSingleUser:
            return MakeSharedCopy(project, true);
        case kProjectSemiIsolated:
            return SharedCopyOfIncludedProject(project);
        default:
            return project;
    }
}

void MoveWorkspaceToWorkgroup(ProfileEdit& project) {
    const QString workspace = project.ReadString(kWorkspace, kWorkspace, QString(), kIniBufferSize);
    if (workspace.isEmpty()) {
        return;
    }
    project.DeleteSection(kWorkspace);
    project.WriteString(QStringLiteral("Workgroup Search Paths"), QStringLiteral("Workgroup"),
                        workspace);
}

void StartProjectRun() {
    // Kept in the home before the active project changes: a run cut off from here on is put
    // right by the next start.
    ProjectManager().SetProjectToRestore(gSelectedProject, QString());
    ClearActiveProject();
    DeleteTempProject(gTempProject);
    gTempProject = CreateTempSharedProject(gSelectedProject);
    if (gTempProject != gSelectedProject) {
        ProjectManager().SetProjectToRestore(gSelectedProject, gTempProject);
    }
    ProjectManager().SetActiveProjectFile(gTempProject);
    // The server takes the copy by its name, which whoever can write the folder may have given
    // another file meanwhile: the run goes on only in its own copy.
    if (gTempProject != gSelectedProject && !FsHeldFileIsInPlace(gTempProject)) {
        throw ProjectError(QStringLiteral("The temporary project \"%1\" was replaced by another "
                                          "file while the run started; nothing was checked out "
                                          "or in.")
                               .arg(gTempProject));
    }
}

void EndProjectRun() {
    ClearActiveProject();
    DeleteTempProject(gTempProject);
    try {
        ProjectManager().SetActiveProjectFile(gSelectedProject);
    } catch (const MirrowError&) {
        // A project that cannot be activated now cannot be put back by the next start either.
        ProjectManager().SetProjectToRestore(QString(), QString());
        throw;
    }
    ProjectManager().SetProjectToRestore(QString(), QString());
}

QString RestoreProjectOfCutOffRun() {
    const QString project = ProjectManager().ProjectToRestore();
    if (project.isEmpty()) {
        return {};
    }
    QString copy = ProjectManager().TemporaryCopyToRemove();
    const QString active = ProjectManager().ActiveProjectFile();
    if (copy.isEmpty() && IsTemporaryCopy(active)) {
        copy = active;
    }
    if (!copy.isEmpty()) {
        DeleteTempProject(copy);
        // Held by a run in another window of this home, which has not ended.
        if (IsTemporaryCopy(copy)) {
            return {};
        }
    }
    QString told = QStringLiteral(
        "The last check-out or check-in run did not end: the program was stopped while it ran.");
    try {
        ProjectManager().SetActiveProjectFile(project);
        told += QStringLiteral(" The project \"%1\" is active again").arg(project);
    } catch (const MirrowError& error) {
        told += QStringLiteral(
                    " The project it was to put back cannot be activated: %1 The project "
                    "\"%2\" is active")
                    .arg(error.Description(), ProjectManager().ActiveProjectFile());
    }
    if (!copy.isEmpty()) {
        told += QStringLiteral(", and its temporary copy \"%1\" is removed").arg(copy);
    }
    ProjectManager().SetProjectToRestore(QString(), QString());
    return told + QLatin1Char('.');
}

void ApplyExitRule() {
    if (GetFileName(ProjectManager().ActiveProjectFile()).toLower() !=
        QLatin1String("default.kpj")) {
        ClearActiveProject();
        DeleteTempProject(gTempProject);
        if (GetFileName(gStartProject) != kTempProjectName) {
            ProjectManager().SetActiveProjectFile(gStartProject);
        }
    }
    DeleteTempProject(gTempProject);
}
