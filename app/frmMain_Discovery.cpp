#include <QAction>
#include <QComboBox>
#include <QScopedValueRollback>
#include <chrono>
#include <initializer_list>
#include <utility>
#include <vector>

#include "Dialogs.h"
#include "FileFormats.h"
#include "FileProcessing.h"
#include "FileSystem.h"
#include "ListView.h"
#include "ProjectFiles.h"
#include "StatusPanel.h"
#include "Tools.h"
#include "Win32Dialogs.h"
#include "Win32FileAPI.h"
#include "frmMain.h"

namespace {
const QString kSearching = QStringLiteral("Searching . . . ");
const QString kAllEntries = QStringLiteral("*.*");
// Often enough that the folder shown keeps up with the search; painting every folder's name
// would take longer than searching the folders.
constexpr std::chrono::milliseconds kProgressPaintInterval(50);

// Commands disabled for as long as the object lives; each gets its former state back.
class DisabledCommands {
public:
    explicit DisabledCommands(std::initializer_list<QAction*> actions) {
        for (QAction* action : actions) {
            states_.emplace_back(action, action->isEnabled());
            action->setEnabled(false);
        }
    }
    ~DisabledCommands() {
        for (const auto& [action, enabled] : states_) {
            action->setEnabled(enabled);
        }
    }
    DisabledCommands(const DisabledCommands&) = delete;
    DisabledCommands& operator=(const DisabledCommands&) = delete;

private:
    std::vector<std::pair<QAction*, bool>> states_;
};

// Panel 1 painted at the search's pace for as long as the object lives.
class PacedProgress {
public:
    explicit PacedProgress(StatusPanel& panel) : panel_(panel) {
        panel_.PaintAtMostEvery(kProgressPaintInterval);
    }
    ~PacedProgress() { panel_.PaintEveryChange(); }
    PacedProgress(const PacedProgress&) = delete;
    PacedProgress& operator=(const PacedProgress&) = delete;

private:
    StatusPanel& panel_;
};

QString OpenDialogFirstFolder() {
    QString folder = HasWorkspacePath() ? GetWorkspacePath() : GetFirstWorkgroupPath();
    const QString included = GetIncludedPathFile(gSelectedProject);
    if (!included.isEmpty()) {
        folder = GetParentFolder(included);
    }
    return folder;
}

// Afresh on every use: an earlier choice leaves nothing behind.
void ConfigureFileSelection(FileDialogRequest& dialog, const QString& firstFolder) {
    dialog.fileName.clear();
    dialog.initialFolder = firstFolder;
    dialog.defaultSuffix = QStringLiteral("kam");
    dialog.title = QStringLiteral("Korvane File Selection");
    dialog.filters = {QStringLiteral("Part File (*.kpt)|*.kpt"),
                      QStringLiteral("Assembly File (*.kam)|*.kam"),
                      QStringLiteral("Drawing File (*.kdw)|*.kdw")};
    dialog.filterIndex = 2;
    dialog.hideReadOnly = true;
}
}  // namespace

void frmMain::mnuOpen_Click() {
    if (CheckUnsavedList()) {
        return;
    }
    const QString folder = OpenDialogFirstFolder();
    if (!folder.isEmpty()) {
        FsSetCurrentFolder(folder);  // a folder that cannot be entered is no failure
    }
    ConfigureFileSelection(FileSelection, folder);
    FileSelection.fileName = ShowOpenFileDialog(FileSelection);
    if (FileSelection.fileName.isEmpty()) {
        return;
    }
    // None of these steps fails: LoadFileList ends a collection that fails and says why, and
    // the command goes on after it.
    ClearFileRecords();
    LoadFileList(true);
    UpdateStatusbar();
    ListSaved = false;
    mnuSave->setEnabled(true);
    mnuSaveAs->setEnabled(true);
    mnuOpen->setEnabled(false);
    Combo1->setEnabled(false);
}

void frmMain::CollectChosenDocument() {
    SearchPath = FileSelection.fileName;
    SetStatusPanelText(1, kSearching + SearchPath);
    CollectAssembly(SearchPath);
}

void frmMain::mnuDocumentsSearch_Click() {
    if (CheckUnsavedList()) {
        return;
    }
    gStopSearch = false;
    ShowMessageBox(QStringLiteral("The search of Korvane files should be done in the scope of "
                                  "your active project file."),
                   BoxButtons::OK, BoxIcon::Information);
    const QString folder = BrowseForFolder();
    if (folder.isEmpty()) {
        return;
    }
    SearchPath = folder;
    SetStatusPanelText(1, QStringLiteral("Search path: ") + SearchPath + QString(39, ' '));
    setWindowTitle(kUnnamedReportTitle);
    mnuSave->setEnabled(true);
    mnuSaveAs->setEnabled(true);
    mnuStopDocumentsSearch->setEnabled(true);
    Combo1->setEnabled(false);
    FixStatusPanel1Width(PixelsToTwipsX(centralWidget()->width()) - 10);
    {
        // The search lets window events run; nothing may empty or refill the records, the
        // rows or the queue meanwhile.
        const QScopedValueRollback running(searchRunning_, true);
        const DisabledCommands locked{mnuNew,
                                      mnuOpen,
                                      mnuDocumentsSearch,
                                      mnuDeleteItems,
                                      pupmnuDeleteItems,
                                      mnuReserveForUser,
                                      mnuReserveSelectedFiles,
                                      mnuUnreserveSelectedFiles,
                                      pupmnuReserve,
                                      pupmnuUnreserve,
                                      mnuSave,
                                      mnuSaveAs};
        LoadFileList(false);
    }
    UpdateRefreshCommand();
    ListSaved = false;
    mnuStopDocumentsSearch->setEnabled(false);
    if (std::exchange(closeAfterSearch_, false)) {
        close();
    }
}

void frmMain::SearchFolderTree() {
    ListBoxDirs.Start(SearchPath);
    const PacedProgress progress(*StatusPanel1);
    try {
        while (!ListBoxDirs.IsEmpty()) {
            const QString folder = ListBoxDirs.Front();
            SetStatusPanelText(1, kSearching + folder);
            ScanDirectory(folder, kAllEntries, ListBoxDirs);
            ListBoxDirs.RemoveFront();
        }
    } catch (...) {
        // The queue is empty whenever no search runs.
        ListBoxDirs.Clear();
        throw;
    }
}

void frmMain::mnuStopDocumentsSearch_Click() {
    gStopSearch = true;
}
