#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QDropEvent>
#include <QMimeData>
#include <QScopeGuard>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <utility>

#include "Dialogs.h"
#include "FileFormats.h"
#include "FileNames.h"
#include "FileProcessing.h"
#include "FileSystem.h"
#include "ListView.h"
#include "ProjectFiles.h"
#include "ReservedDocuments.h"
#include "StatusPanel.h"
#include "StoreWait.h"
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

// The open dialog's types of document, "label|pattern".
const QStringList kDocumentFilters = {QStringLiteral("Part File (*.kpt)|*.kpt"),
                                      QStringLiteral("Assembly File (*.kam)|*.kam"),
                                      QStringLiteral("Drawing File (*.kdw)|*.kdw")};

// A file the open dialog offers: its name matches one of the dialog's patterns, whatever the
// letter case.
bool IsDocumentToOpen(const QString& path) {
    const QString name = FsFileName(path);
    return std::any_of(kDocumentFilters.begin(), kDocumentFilters.end(),
                       [&](const QString& filter) {
                           return QDir::match(filter.section(QLatin1Char('|'), 1), name);
                       });
}

// The path of a local file's URL as the tool holds names: the URL's bytes, whatever their
// encoding (a name that is not UTF-8 comes percent-encoded byte by byte), without a closing
// separator. Empty for any other URL.
QString LocalPathOf(const QUrl& url) {
    if (!url.isLocalFile() || !url.host().isEmpty()) {
        return {};
    }
    QString path =
        FsDecodeName(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()));
    while (path.size() > 1 && path.endsWith(kPathSeparator)) {
        path.chop(1);
    }
    return path;
}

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
    dialog.filters = kDocumentFilters;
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
        // A folder that cannot be entered is no failure.
        static_cast<void>(FsSetCurrentFolder(folder));
    }
    ConfigureFileSelection(FileSelection, folder);
    FileSelection.fileName = ShowOpenFileDialog(FileSelection);
    if (FileSelection.fileName.isEmpty()) {
        return;
    }
    ListChosenDocument();
}

void frmMain::OpenDocumentAt(const QString& path) {
    if (CheckUnsavedList()) {
        return;
    }
    FileSelection.fileName = path;  // as though chosen in the dialog
    ListChosenDocument();
}

void frmMain::ListChosenDocument() {
    // None of these steps fails: LoadFileList ends a collection that fails and says why, and
    // the command goes on after it.
    ClearFileRecords();
    LoadFileList(true);
    UpdateStatusbar();
    ListSaved = false;
    listMade_ = true;
    documentOpened_ = true;
    UpdateCommandStates();
}

void frmMain::CollectChosenDocument() {
    SearchPath = FileSelection.fileName;
    SetStatusPanelText(1, kSearching + SearchPath);
    CollectAssembly(SearchPath);
}

void frmMain::mnuDocumentsSearch_Click() {
    SearchDocuments(BrowseForFolder);
}

void frmMain::FindDocumentsIn(const QString& folder) {
    SearchDocuments([&folder] { return folder; });
}

void frmMain::SearchDocuments(const std::function<QString()>& chooseFolder) {
    if (CheckUnsavedList()) {
        return;
    }
    gStopSearch = false;
    ShowMessageBox(QStringLiteral("The search of Korvane files should be done in the scope of "
                                  "your active project file."),
                   BoxButtons::OK, BoxIcon::Information);
    const QString folder = chooseFolder();
    if (folder.isEmpty()) {
        return;
    }
    SearchPath = folder;
    SetStatusPanelText(1, QStringLiteral("Search path: ") + SearchPath + QString(39, ' '));
    RunSearch([this] { SearchFolderTree(); });
}

void frmMain::mnuFindReservedDocuments_Click() {
    SearchReservedDocuments(std::nullopt);
}

void frmMain::mnuFindMyReservedDocuments_Click() {
    SearchReservedDocuments(gCheckOutUser);
}

// A search of the store's reservations in place of the folders, of everyone's without a holder.
void frmMain::SearchReservedDocuments(const std::optional<QString>& holder) {
    if (CheckUnsavedList()) {
        return;
    }
    gStopSearch = false;
    SearchPath.clear();
    RunSearch([this, holder] {
        SetStatusPanelText(1, kSearching + QStringLiteral("reserved documents"));
        const PacedProgress progress(*StatusPanel1);
        CollectReservedDocuments(holder, [this](const QString& document) {
            SetStatusPanelText(1, kSearching + document);
        });
    });
}

void frmMain::RunSearch(const std::function<void()>& collect) {
    setWindowTitle(kUnnamedReportTitle);
    listMade_ = true;
    FixStatusPanel1Width(PixelsToTwipsX(centralWidget()->width()) - 10);
    {
        // The search lets window events run; the commands that would empty or refill the
        // records, the rows or the queue are off meanwhile.
        const auto searchEnds = qScopeGuard([this] {
            searchRunning_ = false;
            UpdateCommandStates();
        });
        searchRunning_ = true;
        UpdateCommandStates();
        LoadFileListBy(collect);
    }
    ListSaved = false;
    if (std::exchange(closeAfterSearch_, false)) {
        close();
    }
}

void frmMain::SearchFolderTree() {
    ListBoxDirs.Start(SearchPath);
    const PacedProgress progress(*StatusPanel1);
    try {
        while (!ListBoxDirs.IsEmpty()) {
            const NativePath folder = ListBoxDirs.Front();
            SetStatusPanelText(1, kSearching + folder.Text());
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

frmMain::DroppedItem frmMain::DroppedItemOf(const QMimeData* data) {
    const QList<QUrl> urls = data ? data->urls() : QList<QUrl>();
    const QString path = urls.size() == 1 ? LocalPathOf(urls.front()) : QString();
    if (path.isEmpty()) {
        return {};
    }
    if (FsFolderExists(path)) {
        return {DroppedItem::Folder, path};
    }
    if (FsFileExists(path) && IsDocumentToOpen(path)) {
        return {DroppedItem::Document, path};
    }
    return {};
}

// What the menu would let the user start now: nothing while a command is under way (a search,
// a dialog), Find while it is enabled, Open while it is enabled.
bool frmMain::DropAllowed(const DroppedItem& item) const {
    if (commandsRunning_ > 0 || StoreWaitHookRunning()) {
        return false;
    }
    switch (item.kind) {
        case DroppedItem::Folder:
            return EnabledCommands(Situation()).testFlag(Command::FindDocuments);
        case DroppedItem::Document:
            return EnabledCommands(Situation()).testFlag(Command::OpenDocument);
        case DroppedItem::Nothing:
            break;
    }
    return false;
}

// A drop that is taken leaves the source's items where they are: a copy, or failing that a link,
// never a move.
frmMain::DroppedItem frmMain::TakeDrop(QDropEvent* event) const {
    const Qt::DropActions actions = event->possibleActions();
    const DroppedItem item = DroppedItemOf(event->mimeData());
    if (!DropAllowed(item) || !(actions & (Qt::CopyAction | Qt::LinkAction))) {
        event->ignore();
        return {};
    }
    event->setDropAction(actions & Qt::CopyAction ? Qt::CopyAction : Qt::LinkAction);
    event->accept();
    return item;
}

void frmMain::dragEnterEvent(QDragEnterEvent* event) {
    TakeDrop(event);
}

void frmMain::dragMoveEvent(QDragMoveEvent* event) {
    TakeDrop(event);
}

void frmMain::dropEvent(QDropEvent* event) {
    const DroppedItem item = TakeDrop(event);
    if (item.kind == DroppedItem::Nothing) {
        return;
    }
    // Once the drop has ended: its source waits for the answer while the window handles it, and
    // the command asks questions and may run long.
    QTimer::singleShot(0, this, [this, item] {
        if (!DropAllowed(item)) {
            return;
        }
        RunCommand([this, &item] {
            item.kind == DroppedItem::Folder ? FindDocumentsIn(item.path)
                                             : OpenDocumentAt(item.path);
        });
    });
}
