/*
 * Builds the main window, starts and ends the session, and keeps the list's rows in step with the
 * records in gFiles. The constructor makes the controls, menus and connections; Load then creates
 * gFiles and gServer, and the window may be shown only when it returns true. Menu entries reach
 * their handlers through RunCommand, while UpdateCommandStates derives from the state flags and
 * the row count what is enabled. Row and record positions both count from 1, but sorting parts
 * their orders, so a row finds its record by document name. Closing waits for a database
 * statement, then for a search.
 */
#include "frmMain.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QMenuBar>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QStatusBar>
#include <QTimer>
#include <array>
#include <string>
#include <utility>

#include "FileFormats.h"
#include "FileNames.h"
#include "FileSystem.h"
#include "ListView.h"
#include "Memory.h"
#include "MirrowChanges.h"
#include "MirrowServer.h"
#include "Pointer.h"
#include "ProjectFiles.h"
#include "RecordRows.h"
#include "Reservation.h"
#include "StatusPanel.h"
#include "StoreWait.h"
#include "TableClipboard.h"
#include "Tools.h"
#include "WindowLayout.h"
#include "clsFiles.h"

namespace {
// Labels and patterns alternate between the bars; FilterPairs cuts this text into two entries for
// the save dialog.
const QString kSaveFilter =
    QStringLiteral("Excel 2002 Format (*.xls)|*.xls|Tessaly Report (*.txt)|*.txt");
// Sizes here are in twips, 1440 to the inch. At 96 pixels to the inch a pixel is 15 twips, which
// makes the client area about 762 by 470 pixels.
constexpr int kStatusBarHeightTwips = 312;
constexpr int kComboHeightTwips = 288;
constexpr int kClientWidthTwips = 11436;
constexpr int kClientHeightTwips = 7044;
// Load refuses a server whose major version is greater than this, so 8 still starts and 9 does
// not.
constexpr int kHighestSupportedVersion = 8;
// Past the last wait of a statement, the hourglass that the wait put up goes.
constexpr int kWaitPointerMs = 100;

// "label|pattern|label|pattern" into "label|pattern" pairs.
QStringList FilterPairs(const QString& filter) {
    // With "a|b|c|d" the steps i = 0 and i = 2 give "a|b" and "c|d". A last label without a
    // pattern is dropped, because the loop needs i + 1 to be inside the list.
    const QStringList pieces = filter.split(QLatin1Char('|'));
    QStringList pairs;
    for (qsizetype i = 0; i + 1 < pieces.size(); i += 2) {
        pairs << pieces.at(i) + QLatin1Char('|') + pieces.at(i + 1);
    }
    return pairs;
}

// The keys "A1" to "A32767", each in a slot of its own ended by a zero, made while compiling.
constexpr int kKeySlot = 7;
// A slot holds "A", up to five digits and the closing zero, which makes seven characters. The
// array starts as all zeros, so whatever a key does not fill already ends it. Slot 0 stays empty,
// since positions start at 1. A higher kMaxRecords with six digits would need a wider slot.
constexpr auto kRowKeys = [] {
    std::array<char16_t, size_t(clsFiles::kMaxRecords + 1) * kKeySlot> keys{};
    for (int position = 1; position <= clsFiles::kMaxRecords; ++position) {
        char16_t* key = keys.data() + size_t(position) * kKeySlot;
        key[0] = u'A';
        int digits = 0;
        for (int rest = position; rest > 0; rest /= 10) {
            ++digits;
        }
        // The digits come out last first, so they are written from the right. For 305, digits is
        // 3: '5' goes to key[3], '0' to key[2] and '3' to key[1], giving "A305".
        for (int rest = position, at = digits; rest > 0; rest /= 10, --at) {
            key[at] = char16_t(u'0' + rest % 10);
        }
    }
    return keys;
}();

// "A" and the decimal position. A row's key refers to its text in kRowKeys instead of holding
// a copy: a fill would make one text for every row and deleting the rows free them all again.
QString RowKey(int position) {
    // The table has no text for these positions, so such a key gets a string of its own.
    if (position < 1 || position > clsFiles::kMaxRecords) {
        return QStringLiteral("A") + QString::number(position);
    }
    const char16_t* key = kRowKeys.data() + size_t(position) * kKeySlot;
    // fromRawData does not copy, so the characters must outlive every QString made here. They do,
    // because kRowKeys has static storage; a local buffer in its place would leave the rows with
    // dangling keys.
    return QString::fromRawData(reinterpret_cast<const QChar*>(key),
                                std::char_traits<char16_t>::length(key));
}

// The headers and the given rows as the list shows them, stand-ins for bytes that are not UTF-8
// included.
TextTable ShownRows(const ListView& list, const std::vector<int>& positions) {
    // The texts are read through the model, the same source the view draws from, and not from the
    // records.
    const QAbstractItemModel& model = *list.model();
    const int columns = model.columnCount();
    TextTable table;
    table.reserve(static_cast<qsizetype>(positions.size()) + 1);
    QStringList& headers = table.emplace_back();
    for (int column = 0; column < columns; ++column) {
        headers << model.headerData(column, Qt::Horizontal).toString();
    }
    for (int position : positions) {
        QStringList& cells = table.emplace_back();
        for (int column = 0; column < columns; ++column) {
            // Positions count from 1 and model rows from 0, so position 1 reads model row 0.
            cells << model.index(position - 1, column).data().toString();
        }
    }
    return table;
}

// Place and size are converted each by itself, with the horizontal factor for x and width and the
// vertical one for y and height.
QRect ToPixels(const QRect& twips) {
    return QRect(TwipsToPixelsX(twips.x()), TwipsToPixelsY(twips.y()),
                 TwipsToPixelsX(twips.width()), TwipsToPixelsY(twips.height()));
}

QString BackupWarning() {
    return QStringLiteral(
               "It is highly recommended to make a backup copy of your files before you use "
               "this tool.\r") +
           QString(23, QLatin1Char(' ')) +
           QStringLiteral("The usage of this tool is on your own risk !") +
           QString(19, QLatin1Char(' '));
}
}  // namespace

frmMain::frmMain(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("frmMain"));
    setAcceptDrops(true);  // a folder or a document dropped (frmMain_Discovery.cpp)
    // The order matters: the menus and connections use the controls, ConnectCommands needs its
    // actions to exist, and UpdateCommandStates below touches each action of its table, mnuRefresh
    // included, which CreateMenus does not make.
    CreateControls();
    CreateMenus();
    ConnectCommands();
    CreateRefreshCommands();
    const ListItemModel* rows = ListViewFiles->Model();
    // Some commands depend on whether the list has rows, so each change of the row set brings
    // their states up to date without the code that fills or empties the list having to ask for
    // it.
    connect(rows, &ListItemModel::modelReset, this, &frmMain::UpdateCommandStates);
    connect(rows, &ListItemModel::rowsInserted, this, &frmMain::UpdateCommandStates);
    connect(rows, &ListItemModel::rowsRemoved, this, &frmMain::UpdateCommandStates);
    UpdateCommandStates();
    ShowPopupMenu = [](QMenu* menu, const QPoint& globalPoint) { menu->popup(globalPoint); };
    SetDialogOwner(this);
    setWindowTitle(kUnnamedReportTitle);
    // The given height is that of the client area, which includes the status bar but not the menu
    // bar, so the menu bar's height is added.
    resize(TwipsToPixelsX(kClientWidthTwips),
           TwipsToPixelsY(kClientHeightTwips) + menuBar()->sizeHint().height());
    waitPointerTimer_ = new QTimer(this);
    waitPointerTimer_->setSingleShot(true);
    waitPointerTimer_->setInterval(kWaitPointerMs);
    // If a statement is still waiting when the time is up, the timer starts again; the arrow comes
    // back only at a timeout that finds none waiting. Several short waits in a row therefore do
    // not make the pointer flicker.
    connect(waitPointerTimer_, &QTimer::timeout, this, [this] {
        if (StoreWaitHookRunning()) {
            waitPointerTimer_->start();
        } else {
            SetMousePointer(PointerShape::Normal);
        }
    });
    // The hook holds a bare `this`, so the destructor has to take it away before the window is
    // gone.
    SetStoreWaitHook([this] { WhileTheStoreWaits(); });
}

frmMain::~frmMain() {
    SetStoreWaitHook({});
    SetDialogOwner(nullptr);
}

void frmMain::WhileTheStoreWaits() {
    // An hourglass that a command has already put up is left alone and the timer is not started,
    // so the end of a wait does not take away the pointer of a command still at work.
    if (CurrentMousePointer() != PointerShape::Hourglass) {
        SetMousePointer(PointerShape::Hourglass);
        waitPointerTimer_->start();
    }
    // Painting and timers go on, but clicks and keys stay queued; otherwise the user could start a
    // second command in the middle of the waiting statement.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void frmMain::CreateControls() {
    auto* client = new QWidget(this);
    setCentralWidget(client);
    // eventFilter lays the controls out again whenever this widget is resized.
    client->installEventFilter(this);

    // Colour roles rather than colours, so that a change of the desktop's palette reaches them;
    // the label's text is the palette's text colour, which stands out from the button shadow in
    // a light palette and a dark one alike.
    Frame1 = new QFrame(client);
    Frame1->setFrameShape(QFrame::NoFrame);
    Frame1->setAutoFillBackground(true);
    Frame1->setBackgroundRole(QPalette::Dark);
    Frame1->setForegroundRole(QPalette::Text);

    Label1 = new QLabel(QStringLiteral("Project file:"), Frame1);
    QFont labelFont(QStringLiteral("MS Sans Serif"));
    labelFont.setPointSizeF(7.8);
    labelFont.setBold(true);
    Label1->setFont(labelFont);
    Label1->setForegroundRole(QPalette::Text);
    Label1->setGeometry(ToPixels(QRect(50, 144, 1056, 252)));

    Combo1 = new QComboBox(Frame1);
    Combo1->setEditable(false);
    Combo1->setFixedHeight(TwipsToPixelsY(kComboHeightTwips));
    Label1->setBuddy(Combo1);  // which also names the drop-down for a screen reader
    Combo1->setAccessibleDescription(
        QStringLiteral("The project that becomes the server's active project"));
    UsePlainPlaceholderText();

    PBoxRight = new QWidget(Frame1);
    ListViewFiles = new ListView(PBoxRight);
    ListViewFiles->SetColumns(kListHeaders, {1800, 3000, 2400, 2400, 2400, 1200});
    // The model's row counts from 0 and HolderTipLine's position from 1. The function is asked
    // when a tooltip is due, so it sees the records as they are then.
    ListViewFiles->SetAddedTipLine([this](const QModelIndex& index) {
        return HolderTipLine(index.row() + 1, index.column());
    });
    ListViewFiles->setAccessibleName(QStringLiteral("Documents"));
    ListViewFiles->setAccessibleDescription(
        QStringLiteral("The listed documents: who has each one checked out, since when and at "
                       "which version"));

    StatusBar1 = new QStatusBar(client);
    StatusBar1->setSizeGripEnabled(false);
    StatusPanel1 = new StatusPanel(StatusBar1);
    StatusPanel2 = new StatusPanel(StatusBar1);
    StatusBar1->addWidget(StatusPanel1);
    StatusBar1->addWidget(StatusPanel2);
    // The third panel stays hidden until following has something to report, and takes no room in
    // the status bar until then.
    StatusPanelFollow = new StatusPanel(StatusBar1);
    StatusBar1->addWidget(StatusPanelFollow);
    StatusPanelFollow->hide();
    StatusPanelFollow->setAccessibleDescription(
        QStringLiteral("Whether View > Follow Changes hears the changes of other sessions"));
    StatusPanel1->setAccessibleDescription(
        QStringLiteral("The user that documents are checked out for"));
    StatusPanel2->setAccessibleDescription(
        QStringLiteral("The multi-user mode of the selected project"));
}

// Made from the record when the tooltip shows, so that no row keeps a text for it.
QString frmMain::HolderTipLine(int position, int column) const {
    // Only the first column, which names the holder, gets the extra line, and only when the
    // document is not free. gFiles can be null here, as QueryUnload resets it while the window
    // still exists.
    if (column != 0 || !gFiles || ListViewFiles->Text(position) == kFreeDocumentMark) {
        return {};
    }
    // The record is looked up by file name and folder, because after a sort the row's position no
    // longer tells the record's. A result of 0 or less counts as not found and adds no line.
    const qint32 record =
        gFiles->SearchInFolder(ListViewFiles->SubItem(position, kFileNameSubItem),
                               ListViewFiles->SubItem(position, kFilePathSubItem));
    const QString from = record > 0 ? gFiles->Item(record)->CheckedOutFrom() : QString();
    return from.isEmpty() ? QString() : QStringLiteral("reserved from ") + from;
}

void frmMain::UsePlainPlaceholderText() {
    // The drop-down's placeholder names the fallback project or tells how to register one: it is
    // written as its entries are, not greyed as if there were nothing to read.
    QPalette plain;
    // This copies the palette's colour as it is now, so changeEvent calls the method again when
    // the application's palette changes.
    plain.setColor(QPalette::PlaceholderText, QApplication::palette().color(QPalette::ButtonText));
    Combo1->setPalette(plain);
}

void frmMain::CreateMenus() {
    // An entry made without a shortcut gets an empty key sequence, which leaves it without one.
    const auto entry = [this](QMenu* menu, const QString& caption,
                              const QKeySequence& shortcut = {}) {
        QAction* action = menu->addAction(caption);
        action->setShortcut(shortcut);
        return action;
    };
    mnuFile = menuBar()->addMenu(QStringLiteral("&File"));
    mnuNew = entry(mnuFile, QStringLiteral("&New"), QKeySequence(Qt::CTRL | Qt::Key_N));
    mnuOpen = entry(mnuFile, QStringLiteral("&Open..."));
    mnuFile->addSeparator();
    mnuReserveForUser = entry(mnuFile, QStringLiteral("Check Out for &User..."));
    mnuReserveSelectedFiles = entry(mnuFile, QStringLiteral("Check Out &selected files"));
    mnuUnreserveSelectedFiles = entry(mnuFile, QStringLiteral("Check &In selected files"));
    mnuFile->addSeparator();
    mnuSave = entry(mnuFile, QStringLiteral("&Save"), QKeySequence(Qt::CTRL | Qt::Key_S));
    mnuSaveAs = entry(mnuFile, QStringLiteral("Save &As..."));
    mnuFile->addSeparator();
    mnuExit = entry(mnuFile, QStringLiteral("&Exit"));

    mnuEdit = menuBar()->addMenu(QStringLiteral("&Edit"));
    mnuDocumentsSearch = entry(mnuEdit, QStringLiteral("&Find Korvane Documents..."),
                               QKeySequence(Qt::CTRL | Qt::Key_F));
    mnuFindReservedDocuments = entry(mnuEdit, QStringLiteral("Find &Reserved Documents"),
                                     QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
    mnuFindMyReservedDocuments = entry(mnuEdit, QStringLiteral("Find &My Reserved Documents"),
                                       QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_M));
    mnuEdit->addSeparator();
    mnuCopy = entry(mnuEdit, QStringLiteral("&Copy"), QKeySequence(Qt::CTRL | Qt::Key_C));
    mnuSelectAll = entry(mnuEdit, QStringLiteral("Select All"), QKeySequence(Qt::CTRL | Qt::Key_A));
    mnuDeleteItems = entry(mnuEdit, QStringLiteral("&Delete"), QKeySequence(Qt::Key_Delete));
    mnuEdit->addSeparator();
    mnuStopDocumentsSearch = entry(mnuEdit, QStringLiteral("St&op Documents Search"));

    mnuView = menuBar()->addMenu(QStringLiteral("&View"));
    mnuGridlines = mnuView->addMenu(QStringLiteral("Gridlines"));
    mnuGridlinesOn = entry(mnuGridlines, QStringLiteral("&On"));
    mnuGridlinesOff = entry(mnuGridlines, QStringLiteral("O&ff"));
    // The two entries are not in an exclusive action group, so their click handlers must set both
    // ticks themselves.
    mnuGridlinesOn->setCheckable(true);
    mnuGridlinesOff->setCheckable(true);

    mnuHelp = menuBar()->addMenu(QStringLiteral("&?"));
    mnuInfo = entry(mnuHelp, QStringLiteral("&Info..."));

    // The pop-up has actions of its own and they carry no shortcuts: the same keys on two active
    // actions of one window would be ambiguous to Qt, and neither would be triggered.
    pupmnuListView = new QMenu(QStringLiteral("ListviewMenu"), this);
    pupmnuDeleteItems = entry(pupmnuListView, QStringLiteral("&Delete"));
    pupmnuSelectAll = entry(pupmnuListView, QStringLiteral("&Select all"));
    pupmnuListView->addSeparator();
    pupmnuReserve = entry(pupmnuListView, QStringLiteral("Check &Out"));
    pupmnuUnreserve = entry(pupmnuListView, QStringLiteral("Check &In"));
    pupmnuTellMeWhenFree = entry(pupmnuListView, QStringLiteral("Tell Me When &Free"));
    pupmnuListView->addSeparator();
    pupmnuCopy = entry(pupmnuListView, QStringLiteral("&Copy"));
}

void frmMain::ConnectCommands() {
    // Each handler runs inside RunCommand, because an exception must not travel through Qt's
    // signal delivery. A new menu command should be wired this way too.
    const auto wire = [this](QAction* action, void (frmMain::*handler)()) {
        connect(action, &QAction::triggered, this,
                [this, handler] { RunCommand([this, handler] { (this->*handler)(); }); });
    };
    wire(mnuNew, &frmMain::mnuNew_Click);
    wire(mnuOpen, &frmMain::mnuOpen_Click);
    wire(mnuReserveForUser, &frmMain::mnuReserveForUser_Click);
    wire(mnuSave, &frmMain::mnuSave_Click);
    wire(mnuSaveAs, &frmMain::mnuSaveAs_Click);
    wire(mnuExit, &frmMain::mnuExit_Click);
    wire(mnuDocumentsSearch, &frmMain::mnuDocumentsSearch_Click);
    wire(mnuFindReservedDocuments, &frmMain::mnuFindReservedDocuments_Click);
    wire(mnuFindMyReservedDocuments, &frmMain::mnuFindMyReservedDocuments_Click);
    wire(pupmnuTellMeWhenFree, &frmMain::pupmnuTellMeWhenFree_Click);
    wire(mnuSelectAll, &frmMain::mnuSelectAll_Click);
    wire(mnuDeleteItems, &frmMain::mnuDeleteItems_Click);
    wire(mnuStopDocumentsSearch, &frmMain::mnuStopDocumentsSearch_Click);
    wire(mnuGridlinesOn, &frmMain::mnuGridlinesOn_Click);
    wire(mnuGridlinesOff, &frmMain::mnuGridlinesOff_Click);
    wire(mnuInfo, &frmMain::mnuInfo_Click);
    wire(pupmnuDeleteItems, &frmMain::mnuDeleteItems_Click);
    wire(pupmnuSelectAll, &frmMain::mnuSelectAll_Click);
    wire(mnuCopy, &frmMain::mnuCopy_Click);
    wire(pupmnuCopy, &frmMain::mnuCopy_Click);
    // Four entries share one handler. The flag is captured by value, since the lambdas live on
    // long after the loop's variables are gone.
    for (auto [action, checkOut] :
         {std::pair{mnuReserveSelectedFiles, true}, std::pair{pupmnuReserve, true},
          std::pair{mnuUnreserveSelectedFiles, false}, std::pair{pupmnuUnreserve, false}}) {
        connect(action, &QAction::triggered, this, [this, checkOut = checkOut] {
            RunCommand([this, checkOut] { ReserveSelectedFiles(checkOut); });
        });
    }
    // currentIndexChanged comes for changes made by code as well as by the user, so filling the
    // drop-down or setting its index also runs Combo1_Click unless the signals are blocked.
    connect(Combo1, &QComboBox::currentIndexChanged, this,
            [this] { RunCommand([this] { Combo1_Click(); }); });
    connect(ListViewFiles, &ListView::ColumnClick, this,
            [this](int column) { SortColumns(*ListViewFiles, column); });
    connect(ListViewFiles, &ListView::MouseUp, this,
            [this](Qt::MouseButton button, Qt::KeyboardModifiers, const QPoint& point) {
                ListViewFiles_MouseUp(button, point);
            });
    connect(ListViewFiles, &ListView::MouseDown, this,
            [this](Qt::MouseButton button, Qt::KeyboardModifiers, const QPoint& point) {
                ListViewFiles_MouseDown(button, point);
            });
    connect(ListViewFiles, &ListView::MenuKey, this, &frmMain::ShowListMenu);
}

WindowSituation frmMain::Situation() const {
    return {.listMade = listMade_,
            .documentOpened = documentOpened_,
            .searching = searchRunning_,
            .hasRows = ListViewFiles->Count() > 0};
}

// Has to be called after a change of listMade_, documentOpened_ or searchRunning_, for which no
// signal exists. In a fresh window with no rows, Save, Save As, Refresh, the pop-up's Delete and
// Stop Documents Search are disabled, while Open and the project drop-down are enabled.
void frmMain::UpdateCommandStates() {
    const Commands enabled = EnabledCommands(Situation());
    // A command may stand here more than once, one line for each action that shares its state.
    // Actions that are not listed, such as Exit and Copy, are not touched.
    const std::pair<Command, QAction*> entries[] = {
        {Command::NewList, mnuNew},
        {Command::OpenDocument, mnuOpen},
        {Command::ChooseUser, mnuReserveForUser},
        {Command::CheckOut, mnuReserveSelectedFiles},
        {Command::CheckOut, pupmnuReserve},
        {Command::CheckIn, mnuUnreserveSelectedFiles},
        {Command::CheckIn, pupmnuUnreserve},
        {Command::Save, mnuSave},
        {Command::SaveAs, mnuSaveAs},
        {Command::FindDocuments, mnuDocumentsSearch},
        {Command::FindReservedDocuments, mnuFindReservedDocuments},
        {Command::FindReservedDocuments, mnuFindMyReservedDocuments},
        {Command::DeleteRows, mnuDeleteItems},
        {Command::DeleteRowsInPopup, pupmnuDeleteItems},
        {Command::StopSearch, mnuStopDocumentsSearch},
        {Command::Refresh, mnuRefresh},
    };
    for (const auto& [command, action] : entries) {
        action->setEnabled(enabled.testFlag(command));
    }
    Combo1->setEnabled(enabled.testFlag(Command::ChooseProject));
}

void frmMain::RunCommand(const std::function<void()>& command) {
    // The count goes back to its old value on a normal return and on an exception alike. A command
    // started while another runs its events raises it to 2.
    const QScopedValueRollback running(commandsRunning_, commandsRunning_ + 1);
    try {
        command();
    } catch (const std::exception& error) {
        // The command may have failed under its hourglass, so the arrow is restored before the
        // message box asks for a click.
        SetMousePointer(PointerShape::Normal);
        ShowMessageBox(QString::fromUtf8(error.what()), BoxButtons::OK, BoxIcon::Critical);
    }
}

bool frmMain::Load() {
    // A refusal ends the program at once, without a shutdown step; the server and the records
    // go here still, before the program's end takes away what their release needs.
    auto endAtOnce = qScopeGuard([] {
        gServer.reset();
        gFiles.reset();
    });
    // The records exist before the server and are released after it, both in the guard above and
    // when the window closes.
    gFiles = std::make_unique<clsFiles>();
    try {
        gServer = MirrowServer::Create();
        if (gServer->MajorVersion() > kHighestSupportedVersion) {
            ShowMessageBox(
                QStringLiteral("Please check if there is a new Tessaly Version available,"
                               "\rthis version only supports Korvane R6 to R8."),
                BoxButtons::OK, BoxIcon::Exclamation);
            return false;
        }
        ShowMessageBox(BackupWarning(), BoxButtons::OK, BoxIcon::Exclamation);
        RunStartupProjectSteps();
        // Documents are checked out for the server's own user until another one is chosen;
        // UpdateStatusbar below shows this name, so it must be set first.
        gStartUser = gServer->UserName();
        gCheckOutUser = gStartUser;
    } catch (const MirrowError& error) {
        ShowMessageBox(
            QStringLiteral("Can't start the Korvane Mirrow Server.") + error.Description(),
            BoxButtons::OK, BoxIcon::Critical);
        return false;
    }
    Combo1->setFocus();
    setWindowTitle(kUnnamedReportTitle);
    SaveDialog.filters = FilterPairs(kSaveFilter);
    SaveDialog.filterIndex = 1;
    UpdateStatusbar();
    // setChecked does not emit triggered, so the click handlers do not run here and the list's
    // grid lines have to be turned on separately.
    mnuGridlinesOn->setChecked(true);
    mnuGridlinesOff->setChecked(false);
    ListViewFiles->SetGridLines(true);
    if (IsHostApplicationRunning()) {
        SetMousePointer(PointerShape::Normal);
        ShowMessageBox(QStringLiteral("Oxtrel Korvane Application is running !\n"
                                      "Please close Korvane and restart the Korvane Tessaly tool."),
                       BoxButtons::OK, BoxIcon::Critical);
        return false;
    }
    // From here on the server and the records stay alive until QueryUnload and Unload release
    // them.
    endAtOnce.dismiss();
    return true;
}

void frmMain::closeEvent(QCloseEvent* event) {
    // A statement that waits for the database lets the window's events run; the window closes
    // once it has been answered.
    if (StoreWaitHookRunning()) {
        // The close is refused and asked for again from the event loop. While the statement still
        // waits, each new request ends here too, so the window closes on the first one after the
        // answer.
        event->ignore();
        QTimer::singleShot(0, this, &QWidget::close);
        return;
    }
    if (searchRunning_) {
        // The search unwinds first; it closes the window when it has ended.
        closeAfterSearch_ = true;
        // This asks the search to stop; the search is still on the call stack below this event, so
        // its records and rows must not be released yet.
        mnuStopDocumentsSearch_Click();
        event->ignore();
        return;
    }
    if (!unloaded_) {
        // Each step has its own RunCommand: an error in the first is shown, and the second still
        // releases the server. unloaded_ keeps both from running twice if another close event
        // comes.
        RunCommand([this] { QueryUnload(); });
        RunCommand([this] { Unload(); });
        unloaded_ = true;
    }
    event->accept();
}

void frmMain::QueryUnload() {
    if (!CheckUnsavedList()) {
        ClearFileRecords();
        gFiles.reset();
    }
}

void frmMain::Unload() {
    // Following ends first, and the exit rule runs while the server still exists. gServer is null
    // when no start-up made one or a refused start-up released it.
    StopFollowingChanges();
    if (gServer) {
        ApplyExitRule();
    }
    gServer.reset();
}

void frmMain::mnuExit_Click() {
    close();
}

void frmMain::mnuInfo_Click() {
    ShowMessageBox(QStringLiteral("Korvane Tessaly Version 1.0\rBuild: 1.00.081d\r"
                                  "Written by the Korvane Tessaly developers"),
                   BoxButtons::OK, BoxIcon::Information);
}

bool frmMain::eventFilter(QObject* watched, QEvent* event) {
    if (watched == centralWidget() && event->type() == QEvent::Resize) {
        ArrangeControls();
    }
    // The event is passed on, so the client widget still handles its own resize.
    return QMainWindow::eventFilter(watched, event);
}

void frmMain::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) {
        ArrangeControls();
    } else if (event->type() == QEvent::ApplicationPaletteChange) {
        UsePlainPlaceholderText();
    }
}

void frmMain::ArrangeControls() {
    // A minimized window has no useful size to lay out; the state change on restoring it calls
    // this method again.
    if (isMinimized() || !centralWidget()) {
        return;
    }
    const QSize client = centralWidget()->size();
    // The layout is reckoned in twips and turned back to pixels below, so its distances are
    // independent of the screen's resolution.
    const WindowLayout layout =
        ComputeWindowLayout(QSize(PixelsToTwipsX(client.width()), PixelsToTwipsY(client.height())),
                            kStatusBarHeightTwips, kComboHeightTwips);
    Frame1->setGeometry(ToPixels(layout.frame1));
    Combo1->setGeometry(ToPixels(layout.combo1));
    PBoxRight->setGeometry(ToPixels(layout.pboxRight));
    ListViewFiles->setGeometry(ToPixels(layout.listViewFiles));
    StatusBar1->setGeometry(ToPixels(layout.statusBar1));
}

void frmMain::UpdateStatusbar() {
    // FixStatusPanel1Width sets the minimum and the maximum of both directions, so all four limits
    // must be lifted before the panel can follow its text again.
    StatusPanel1->setMinimumWidth(0);
    StatusPanel1->setMaximumWidth(QWIDGETSIZE_MAX);
    StatusPanel1->setMinimumHeight(0);
    StatusPanel1->setMaximumHeight(QWIDGETSIZE_MAX);
    StatusPanel2->show();
    SetStatusPanelText(1, QStringLiteral("User name: ") + gCheckOutUser);
    // These three modes are shown under one name: "Semi-Isolated" reads "Multi-User mode:
    // Tessaly". Another mode is shown as it is.
    const bool shownAsTessaly = gProjectMode == QStringLiteral("Single User") ||
                                gProjectMode == QStringLiteral("Semi-Isolated") ||
                                gProjectMode == QStringLiteral("Cendra");
    SetStatusPanelText(2, QStringLiteral("Multi-User mode: ") +
                              (shownAsTessaly ? QStringLiteral("Tessaly") : gProjectMode));
}

void frmMain::SetStatusPanelText(int panel, const QString& text) {
    (panel == 1 ? StatusPanel1 : StatusPanel2)->setText(FsDisplayName(text));
}

void frmMain::FixStatusPanel1Width(int widthInTwips) {
    // Fixed in both directions, a new text does not lay the status bar out again.
    StatusPanel1->setFixedSize(TwipsToPixelsX(widthInTwips), StatusPanel1->height());
    StatusPanel2->hide();
}

void frmMain::ToggleGridlines() {
    ListViewFiles->SetGridLines(!ListViewFiles->GridLines());
}

void frmMain::mnuGridlinesOn_Click() {
    if (!ListViewFiles->GridLines()) {
        ToggleGridlines();
    }
    // Both ticks are set even when the grid lines were already on, because the click itself has
    // flipped the tick of the chosen entry: without this, choosing On twice would leave it
    // unticked.
    mnuGridlinesOn->setChecked(true);
    mnuGridlinesOff->setChecked(false);
}

void frmMain::mnuGridlinesOff_Click() {
    if (ListViewFiles->GridLines()) {
        ToggleGridlines();
    }
    mnuGridlinesOff->setChecked(true);
    mnuGridlinesOn->setChecked(false);
}

void frmMain::mnuNew_Click() {
    // A true result means that the list must stay, so nothing has been changed before this point.
    if (CheckUnsavedList()) {
        return;
    }
    ClearFileRecords();
    ListViewFiles->Clear();
    ListSaved = false;
    setWindowTitle(kUnnamedReportTitle);
    listMade_ = false;
    documentOpened_ = false;
    // The flags change after the rows are cleared, so states set by the row signals still saw the
    // old flags and have to be worked out again.
    UpdateCommandStates();
    UpdateStatusbar();
}

void frmMain::LoadFileList(bool fromFile) {
    LoadFileListBy([this, fromFile] { fromFile ? CollectChosenDocument() : SearchFolderTree(); });
}

void frmMain::LoadFileListBy(const std::function<void()>& collect) {
    ClearFileRecords();
    ListViewFiles->Clear();
    // The error is kept and not passed on, so that the records collected before it still become
    // rows. Its message is shown last, over the filled list.
    QString failure;
    try {
        collect();
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    // What reading the documents took for a while goes back to the system, the records first
    // moved out of its way.
    gFiles->Compact();
    // A sort left on from an earlier column click would reorder the new rows; they are to appear
    // in record order.
    ListViewFiles->SetSorted(false);
    FillRowsFromRecords();
    ReturnFreedMemory();
    UpdateStatusbar();
    if (!failure.isEmpty()) {
        ShowMessageBox(failure, BoxButtons::OK, BoxIcon::Exclamation);
    }
}

void frmMain::FillRowsFromRecords() {
    const int count = gFiles->Count();
    // All rows are built first and handed over in one call, with the room for them reserved, so
    // the list is not extended record by record.
    std::vector<ListItem> rows;
    rows.reserve(static_cast<size_t>(count));
    for (int position = 1; position <= count; ++position) {
        const FileRecord record = gFiles->Item(position);
        rows.push_back(RowOfRecord(*record, RowKey(position)));
    }
    ListViewFiles->AddItems(std::move(rows));
}

void frmMain::SortColumns(ListView& list, int columnIndex) {
    // Columns count from 1 and sort keys from 0. A click on column 3 sets key 2 with order 0, the
    // next click on it gives order 1, and a third gives 0 again. Sorting is turned on last, when
    // key and order are already set.
    if (columnIndex - 1 != list.SortKey()) {
        list.SetSortKey(columnIndex - 1);
        list.SetSortOrder(0);
    } else {
        list.SetSortOrder(list.SortOrder() == 0 ? 1 : 0);
    }
    list.SetSorted(true);
}

void frmMain::SelectAll() {
    ListViewFiles->SelectAllRows();
}

void frmMain::DeleteSelectedListViewItem(ListView& list) {
    // Deleting the selected rows from the top, one by one, removes for each row the first
    // remaining record of that document; so of the records of one document, as many are removed
    // from the front as rows of it were deleted. Done in one pass over rows and records.
    const std::vector<int> selected = list.SelectedPositions();
    // The document names are read before any row goes, because removing rows shifts the positions
    // in `selected`.
    std::vector<DocumentName> documents;
    documents.reserve(selected.size());
    for (int position : selected) {
        documents.push_back(DocumentOfRow(list.Item(position)));
    }
    // If one document has records 2, 5 and 9 and two of its rows are selected, records 2 and 5 go,
    // whichever two rows they were. The positions are found before anything is removed.
    const std::vector<qint32> records = gFiles->FirstRecordsOf(documents);
    list.RemovePositions(selected);
    gFiles->RemovePositions(records);
}

void frmMain::mnuSelectAll_Click() {
    SelectAll();
}

void frmMain::mnuCopy_Click() {
    const std::vector<int> selected = ListViewFiles->SelectedPositions();
    if (selected.empty()) {
        return;  // the clipboard keeps what it holds
    }
    // The clipboard takes ownership of the data, which is why the pointer is released to it.
    QGuiApplication::clipboard()->setMimeData(
        TableMimeData(ShownRows(*ListViewFiles, selected)).release());
}

void frmMain::mnuDeleteItems_Click() {
    DeleteSelectedListViewItem(*ListViewFiles);
    ListSaved = false;
}

void frmMain::ListViewFiles_MouseUp(Qt::MouseButton button, const QPoint& point) {
    const int row = ListViewFiles->HitTest(point);
    if (button == Qt::LeftButton && row > 0) {
        // The check mark only mirrors the holder column: after a left click it is set again to
        // checked for a held document and unchecked for a free one, so a click cannot leave it
        // telling something else.
        ListViewFiles->SetChecked(row, ListViewFiles->Text(row) != kFreeDocumentMark);
    }
}

void frmMain::ListViewFiles_MouseDown(Qt::MouseButton button, const QPoint& point) {
    if (button == Qt::RightButton) {
        ShowListMenu(point);
    }
}

void frmMain::ShowListMenu(const QPoint& viewportPoint) {
    // Offered on a row that someone else holds.
    const int row = ListViewFiles->HitTest(viewportPoint);
    const QString holder = row > 0 ? ListViewFiles->Text(row) : QString();
    const bool heldByAnother = !holder.isEmpty() && holder != kFreeDocumentMark &&
                               holder != HolderName(gCheckOutUser) && !searchRunning_;
    // Cleared at each opening, so that the row of an earlier menu cannot be watched by mistake
    // when this one was opened elsewhere.
    menuRow_ = {};
    if (heldByAnother) {
        menuRow_ = {FsJoin(ListViewFiles->SubItem(row, kFilePathSubItem),
                           ListViewFiles->SubItem(row, kFileNameSubItem)),
                    holder,
                    {}};
    }
    // This entry is not in UpdateCommandStates' table, since its state depends on the row under
    // the pointer. The menu itself opens even where there is no row.
    pupmnuTellMeWhenFree->setEnabled(heldByAnother);
    ShowPopupMenu(pupmnuListView, ListViewFiles->viewport()->mapToGlobal(viewportPoint));
}
