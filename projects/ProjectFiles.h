#pragma once

#include <QString>
#include <stdexcept>

#include "FileFunctions.h"
#include "INIFileFunctions.h"

class ProfileEdit;
class QComboBox;

// The server's active project when the tool started; the exit rule goes back to it.
extern QString gStartProject;
// Full path of the project chosen in the project drop-down.
extern QString gSelectedProject;
// Mode name of the selected project ("Single User", "Shared", ...), empty until first set.
extern QString gProjectMode;
// The project file the latest run activated: its temporary copy or the selected project.
extern QString gTempProject;

// A run that cannot get a project to work in: a project that must not be used for a run, or a
// temporary copy that could not be made. The description names the file and the reason.
class ProjectError : public std::runtime_error {
public:
    explicit ProjectError(const QString& description);
    QString Description() const;
};

// The project drop-down. Its positions are the positions of the server's project list.

// Adds every project the server lists, in its order, and leaves no entry selected.
void FillProjectList(QComboBox& combo);
// Selects the position of `project` in the server's list, or position 0 when the list (or the
// drop-down) does not hold it. A changed position raises the drop-down's selection signal, whose
// handler runs before this returns; an empty drop-down stays without selection.
void SelectProjectInList(const QString& project, QComboBox& combo);
QString GetSelectedProject(const QComboBox& combo);

// Clears the server's active project and returns the project the server falls back to.
QString GetDefaultProject();
// The project file's "MultiUser" entry is exactly "Cendra".
bool IsCendraProject(const QString& projectFile);
// The mode name of a project-type code, stored in gProjectMode; an unknown code changes nothing.
QString ProjectModeName(qint32 code);
// The project file that `projectFile` includes, or empty.
QString GetIncludedPathFile(const QString& projectFile);

// Folders of the server's active project.
bool HasWorkspacePath();
QString GetWorkspacePath();
// The first workgroup folder; empty when the project has none.
QString GetFirstWorkgroupPath();

// The project a run is to activate: for a single-user project a shared copy beside it, for a
// semi-isolated one a shared copy of the project it includes (or the project itself, with a
// message, when it includes none), otherwise the project itself. Raises ProjectError when the
// project or its included file is itself named like the copy, or when the copy cannot be made
// (among others because a file of the copy's name that is no copy of this tool is in the way);
// errors of the server pass up as MirrowError.
QString CreateTempSharedProject(const QString& project);
// Turns the project's workspace into a workgroup search path; used on the temporary copy only.
void MoveWorkspaceToWorkgroup(ProfileEdit& project);

// The steps that frame a check-out or check-in run. When StartProjectRun raises, the run must
// not go on; EndProjectRun then still puts the selected project back. While the run works, the
// server's home keeps the project it puts back and its temporary copy.
void StartProjectRun();
void EndProjectRun();
// At start-up, after a run that was cut off (the program was killed while it ran): the project
// that run was to put back is active again and its temporary copy removed. Returns what the user
// is told of it; "" when no run was cut off, or when the run still works in another window.
QString RestoreProjectOfCutOffRun();

// At shutdown: back to the start-up project (unless a default project is active, or the start
// project was a temporary copy), and the latest temporary copy deleted.
void ApplyExitRule();
