#include <QComboBox>
#include <QSignalBlocker>

#include "Dialogs.h"
#include "ListView.h"
#include "MirrowServer.h"
#include "ProjectFiles.h"
#include "Tools.h"
#include "frmMain.h"

namespace {
const QString kCendraRefusal = QStringLiteral(
    "Cendra projects should be handled via Cendra Explorer regarding check in/out operations.");
const QString kSemiIsolatedNotice = QStringLiteral(
    "You are running in Semi-Isolated mode.\rPlease select the files from your server directory "
    "for check in/out operation.");
}  // namespace

const QString kNoProjectRegistered = QStringLiteral(
    "no project registered: mirrow-admin register-project FILE, or mirrow-admin demo DIR");
const QString kProjectHintSeparator = QStringLiteral(" - ");

// Runs for every change of Combo1's position, also one made in code, and then nested inside
// the code that made it.
void frmMain::Combo1_Click() {
    if (ListViewFiles->Count() > 0) {
        SelectProjectInList(gSelectedProject, *Combo1);
        ShowActiveProjectInList();
        return;
    }
    const QString formerProject = gSelectedProject;
    gSelectedProject = GetSelectedProject(*Combo1);
    if (IsCendraProject(gSelectedProject)) {
        ShowMessageBox(kCendraRefusal, BoxButtons::OK, BoxIcon::Information);
        SelectProjectInList(GetDefaultProject(), *Combo1);
        gSelectedProject = GetDefaultProject();
        gProjectMode = QStringLiteral("Single User");
    } else {
        try {
            gServer->ProjectManager().SetActiveProjectFile(gSelectedProject);
        } catch (const MirrowError&) {
            // The server stays on the former project, so the drop-down and the selection do too.
            gSelectedProject = formerProject;
            ShowActiveProjectInList();
            throw;
        }
        ProjectModeName(gServer->ProjectType());
    }
    ShowActiveProjectInList();
    if (gProjectMode == QLatin1String("Semi-Isolated")) {
        ShowMessageBox(kSemiIsolatedNotice, BoxButtons::OK, BoxIcon::Information);
    }
    UpdateStatusbar();
}

// The entry of the server's active project; for a project the server does not list (its fallback
// project, say) no entry, with the project's path shown in the drop-down instead, followed, when
// the server lists no project at all, by how to register one. Changes made here run no
// selection handler.
void frmMain::ShowActiveProjectInList() {
    const QString active = gServer->ProjectManager().ActiveProjectFile();
    const QSignalBlocker quiet(Combo1);
    Combo1->setCurrentIndex(Combo1->findText(active, Qt::MatchExactly | Qt::MatchCaseSensitive));
    const QString shown =
        Combo1->count() > 0 ? active : active + kProjectHintSeparator + kNoProjectRegistered;
    Combo1->setPlaceholderText(shown);
    Combo1->setToolTip(shown);
}

void frmMain::RunStartupProjectSteps() {
    if (const QString restored = RestoreProjectOfCutOffRun(); !restored.isEmpty()) {
        ShowMessageBox(restored, BoxButtons::OK, BoxIcon::Information);
    }
    gStartProject = gServer->ProjectManager().ActiveProjectFile();
    gSelectedProject = gStartProject;
    // A run that was cut off left the server on its copy: the latest run's copy, which the
    // next run's start or the exit removes. A user's own project of that name is left alone.
    if (IsTemporaryCopy(gStartProject)) {
        gTempProject = gStartProject;
    }
    FillProjectList(*Combo1);
    if (IsCendraProject(gSelectedProject)) {
        SelectProjectInList(GetDefaultProject(), *Combo1);
        // Without entries no handler run made the fallback project the selected one.
        if (Combo1->count() == 0) {
            gSelectedProject = gServer->ProjectManager().ActiveProjectFile();
        }
    }
    ProjectModeName(gServer->ProjectType());
    SelectProjectInList(gSelectedProject, *Combo1);
    ShowActiveProjectInList();
}
