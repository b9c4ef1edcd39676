#pragma once

#include <QMainWindow>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "CommandStates.h"
#include "DesktopNotices.h"
#include "Dialogs.h"
#include "Reservation.h"
#include "StatusPanel.h"
#include "Win32FileAPI.h"

class ListView;
class MirrowChangeWatch;
struct StoreChanges;
class QAction;
class QComboBox;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QFrame;
class QLabel;
class QMenu;
class QMimeData;
class QStatusBar;
class QTimer;

// The one window of the tool. Its procedures are split by concern over frmMain*.cpp:
// frmMain.cpp start-up, shutdown, menus, layout, status bar and the list view;
// frmMain_Projects.cpp the project drop-down; frmMain_Discovery.cpp Open and Find;
// frmMain_Reservation.cpp check-out and check-in; frmMain_Reports.cpp saving;
// frmMain_Refresh.cpp View > Refresh and View > Follow Changes. Which commands are enabled when
// is the table of CommandStates.h.
// What the drop-down shows after the active project's path while the server lists no project.
extern const QString kNoProjectRegistered;
extern const QString kProjectHintSeparator;

class frmMain : public QMainWindow {
    Q_OBJECT
public:
    explicit frmMain(QWidget* parent = nullptr);
    ~frmMain() override;

    // Start-up. False when the program has to end at once (the window is then not shown).
    bool Load();

    // Controls.
    QFrame* Frame1 = nullptr;
    QLabel* Label1 = nullptr;
    QComboBox* Combo1 = nullptr;
    QWidget* PBoxRight = nullptr;
    ListView* ListViewFiles = nullptr;
    QStatusBar* StatusBar1 = nullptr;
    StatusPanel* StatusPanel1 = nullptr;
    StatusPanel* StatusPanel2 = nullptr;
    // Shown while View > Follow Changes cannot hear the changes.
    StatusPanel* StatusPanelFollow = nullptr;
    FolderQueue ListBoxDirs;  // the folder queue of the search; never shown
    FileDialogRequest FileSelection;
    FileDialogRequest SaveDialog;

    // Menus.
    QMenu* mnuFile = nullptr;
    QAction* mnuNew = nullptr;
    QAction* mnuOpen = nullptr;
    QAction* mnuReserveForUser = nullptr;
    QAction* mnuReserveSelectedFiles = nullptr;
    QAction* mnuUnreserveSelectedFiles = nullptr;
    QAction* mnuSave = nullptr;
    QAction* mnuSaveAs = nullptr;
    QAction* mnuExit = nullptr;
    QMenu* mnuEdit = nullptr;
    QAction* mnuDocumentsSearch = nullptr;
    QAction* mnuFindReservedDocuments = nullptr;
    QAction* mnuFindMyReservedDocuments = nullptr;
    QAction* mnuCopy = nullptr;
    QAction* mnuSelectAll = nullptr;
    QAction* mnuDeleteItems = nullptr;
    QAction* mnuStopDocumentsSearch = nullptr;
    QMenu* mnuView = nullptr;
    QMenu* mnuGridlines = nullptr;
    QAction* mnuGridlinesOn = nullptr;
    QAction* mnuGridlinesOff = nullptr;
    QAction* mnuRefresh = nullptr;
    QAction* mnuFollowChanges = nullptr;
    QMenu* mnuHelp = nullptr;
    QAction* mnuInfo = nullptr;
    QMenu* pupmnuListView = nullptr;
    QAction* pupmnuDeleteItems = nullptr;
    QAction* pupmnuSelectAll = nullptr;
    QAction* pupmnuReserve = nullptr;
    QAction* pupmnuUnreserve = nullptr;
    QAction* pupmnuCopy = nullptr;
    QAction* pupmnuTellMeWhenFree = nullptr;

    // Window fields.
    bool ListSaved = false;
    QString SearchPath;

    // frmMain.cpp
    void ArrangeControls();
    void UpdateStatusbar();
    void ToggleGridlines();
    void SetStatusPanelText(int panel, const QString& text);
    // Panel 1 at a fixed width while a search writes its progress there; panel 2 is hidden
    // meanwhile, as panel 1 leaves it no room. UpdateStatusbar gives both their usual shape.
    void FixStatusPanel1Width(int widthInTwips);
    void LoadFileList(bool fromFile);
    // One row per record of gFiles, in record order, keyed A1, A2, ...
    void FillRowsFromRecords();
    void SortColumns(ListView& list, int columnIndex);
    void SelectAll();
    void DeleteSelectedListViewItem(ListView& list);
    void mnuNew_Click();
    void mnuExit_Click();
    void mnuInfo_Click();
    void mnuGridlinesOn_Click();
    void mnuGridlinesOff_Click();
    void mnuSelectAll_Click();
    // The selected rows, with the header line, to the clipboard as a spreadsheet takes them.
    void mnuCopy_Click();
    void mnuDeleteItems_Click();
    void ListViewFiles_MouseUp(Qt::MouseButton button, const QPoint& point);
    void ListViewFiles_MouseDown(Qt::MouseButton button, const QPoint& point);
    // The list's pop-up menu at a point of its viewport, from a right click or the keyboard.
    void ShowListMenu(const QPoint& viewportPoint);
    // Where the pop-up menu is shown; a test replaces it to look at the menu instead.
    std::function<void(QMenu*, const QPoint&)> ShowPopupMenu;

    // frmMain_Projects.cpp
    void Combo1_Click();
    void RunStartupProjectSteps();
    void ShowActiveProjectInList();

    // frmMain_Discovery.cpp
    void mnuOpen_Click();
    // File > Open of a document already chosen, as after its dialog: a document dropped.
    void OpenDocumentAt(const QString& path);
    void mnuDocumentsSearch_Click();
    // Edit > Find in a folder already chosen, without the folder picker: a folder dropped.
    void FindDocumentsIn(const QString& folder);
    void mnuStopDocumentsSearch_Click();
    // Edit > Find Reserved Documents, and those of the check-out user: the documents the store
    // holds a reservation for, oldest first, as a search lists them.
    void mnuFindReservedDocuments_Click();
    void mnuFindMyReservedDocuments_Click();

    // frmMain_Reservation.cpp
    void mnuReserveForUser_Click();
    void ReserveSelectedFiles(bool checkOut);

    // frmMain_Reports.cpp
    bool CheckUnsavedList();
    void mnuSave_Click();
    void mnuSaveAs_Click();

    // frmMain_Refresh.cpp
    void mnuRefresh_Click();
    void mnuFollowChanges_Click();
    // The pop-up menu's Tell Me When Free on the row it was opened on: following is turned on,
    // and once it sees the document released, a desktop notice says so.
    void pupmnuTellMeWhenFree_Click();
    // The documents watched so, by their full path.
    QStringList WatchedDocuments() const;

signals:
    // The rows were read from the server again, by Refresh or by following the changes.
    void RowsRefreshed();
    // A watched document was seen released, and the desktop was told so, the way it was.
    void DocumentFreed(DesktopNotices::Way way, const QString& title, const QString& text);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // frmMain_Discovery.cpp: a folder dropped on the window is searched, a document opened.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void CreateControls();
    void CreateMenus();
    void UsePlainPlaceholderText();
    // What the tooltip of a "Checked Out By" cell adds: where its record's reservation was made.
    QString HolderTipLine(int position, int column) const;
    void ConnectCommands();
    void QueryUnload();
    void Unload();
    // The branches of LoadFileList: they append records to gFiles and may raise an error, after
    // which the rows collected so far are shown with the error's message.
    void CollectChosenDocument();
    void SearchFolderTree();
    // Open from the chosen file on, Find from the choice of its folder on.
    void ListChosenDocument();
    void SearchDocuments(const std::function<QString()>& chooseFolder);
    void SearchReservedDocuments(const std::optional<QString>& holder);
    // The list filled by `collect` as a search fills it, with the search's states.
    void RunSearch(const std::function<void()>& collect);
    // LoadFileList with `collect` in place of its branches.
    void LoadFileListBy(const std::function<void()>& collect);

    // frmMain_Discovery.cpp: what a drop holds, and whether the command it starts may run now.
    struct DroppedItem {
        enum Kind { Nothing, Folder, Document } kind = Nothing;
        QString path;
    };
    static DroppedItem DroppedItemOf(const QMimeData* data);
    bool DropAllowed(const DroppedItem& item) const;
    // Takes the drag or drop when it holds what may start a command now, and gives what it
    // holds; else refuses it and gives Nothing.
    DroppedItem TakeDrop(QDropEvent* event) const;

    // What the commands' states follow, as the window stands now.
    WindowSituation Situation() const;
    // Every command's enabled state as EnabledCommands gives it for the window's situation: the
    // one place where they are set, run whenever what they follow changes.
    void UpdateCommandStates();

    // Runs a command and turns an error that reaches it into a message box.
    void RunCommand(const std::function<void()>& command);
    // While a statement of a team's database waits: the window paints, under the busy pointer;
    // the user's input waits for the statement.
    void WhileTheStoreWaits();

    // frmMain_Refresh.cpp
    void CreateRefreshCommands();
    // The rows read again under the hourglass, those of the documents that `changed` names when
    // given (shown from the states it holds of them, where it does).
    RefreshReport RefreshListRows(const StoreChanges* changed = nullptr);
    void FollowChangesTick();
    // The watched documents that `changes` may have changed read again; those released since are
    // told of and watched no more.
    void TellOfFreedDocuments(const StoreChanges& changes);
    void StopFollowingChanges();
    // Says in the status bar when following cannot hear the changes.
    void ShowFollowingState(bool listening);

    bool listMade_ = false;        // see WindowSituation
    bool documentOpened_ = false;  // see WindowSituation
    bool searchRunning_ = false;
    bool closeAfterSearch_ = false;  // a close request came during a search
    bool unloaded_ = false;
    int commandsRunning_ = 0;                         // commands under way, nested ones included
    std::unique_ptr<MirrowChangeWatch> changeWatch_;  // set while following the changes
    QTimer* followTimer_ = nullptr;
    // Gives the arrow back once no statement waits, when the wait put the hourglass up.
    QTimer* waitPointerTimer_ = nullptr;
    RowKeys rowKeys_;  // of the rows' documents, as following finds them
    // What Tell Me When Free watches: each document by its full path, with its holder then.
    struct WatchedDocument {
        QString path;
        QString holder;
        QString key;  // the store's, once it was read
    };
    std::vector<WatchedDocument> watched_;
    // The row the pop-up menu was opened on, when Tell Me When Free can watch it.
    WatchedDocument menuRow_;
    DesktopNotices* notices_ = nullptr;
};
