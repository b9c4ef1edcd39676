#include <QAction>
#include <QMenu>
#include <QScopedValueRollback>
#include <QTimer>

#include "Dialogs.h"
#include "ListView.h"
#include "MirrowChanges.h"
#include "MirrowServer.h"
#include "Pointer.h"
#include "Reservation.h"
#include "StoreWait.h"
#include "clsFiles.h"
#include "frmMain.h"

namespace {
// How often following asks the store whether anything changed: a change shows well within a
// second, and asking costs next to nothing.
constexpr int kFollowIntervalMs = 250;
// A message box taller than the screen hides its button.
constexpr qsizetype kMostFailuresListed = 20;

QString UnreadRowsMessage(const QStringList& failures) {
    QStringList lines{
        QStringLiteral("These documents could not be read again; their rows show "
                       "what was read before:")};
    lines << failures.mid(0, kMostFailuresListed);
    if (failures.size() > kMostFailuresListed) {
        lines << QStringLiteral("... and %1 more.").arg(failures.size() - kMostFailuresListed);
    }
    return lines.join(QLatin1Char('\r'));
}
}  // namespace

void frmMain::CreateRefreshCommands() {
    mnuView->addSeparator();
    mnuRefresh = mnuView->addAction(QStringLiteral("&Refresh"));
    mnuRefresh->setShortcut(QKeySequence(Qt::Key_F5));
    mnuFollowChanges = mnuView->addAction(QStringLiteral("&Follow Changes"));
    mnuFollowChanges->setCheckable(true);
    followTimer_ = new QTimer(this);
    followTimer_->setInterval(kFollowIntervalMs);

    connect(mnuRefresh, &QAction::triggered, this,
            [this] { RunCommand([this] { mnuRefresh_Click(); }); });
    connect(mnuFollowChanges, &QAction::triggered, this,
            [this] { RunCommand([this] { mnuFollowChanges_Click(); }); });
    connect(followTimer_, &QTimer::timeout, this, &frmMain::FollowChangesTick);
    const ListItemModel* rows = ListViewFiles->Model();
    connect(rows, &ListItemModel::modelReset, this, &frmMain::UpdateRefreshCommand);
    connect(rows, &ListItemModel::rowsInserted, this, &frmMain::UpdateRefreshCommand);
    connect(rows, &ListItemModel::rowsRemoved, this, &frmMain::UpdateRefreshCommand);
    UpdateRefreshCommand();
}

// Nothing to refresh in an empty list, and nothing while a search fills it.
void frmMain::UpdateRefreshCommand() {
    mnuRefresh->setEnabled(ListViewFiles->Count() > 0 && !searchRunning_);
}

void frmMain::mnuRefresh_Click() {
    const RefreshReport report = RefreshListRows();
    QStringList lines;
    if (!report.unread.isEmpty()) {
        lines << UnreadRowsMessage(report.unread);
    }
    if (!report.stopped.isEmpty()) {
        lines << report.stopped;
    }
    if (!lines.isEmpty()) {
        ShowMessageBox(lines.join(QLatin1Char('\r')), BoxButtons::OK, BoxIcon::Exclamation);
    }
}

RefreshReport frmMain::RefreshListRows() {
    SetMousePointer(PointerShape::Hourglass);
    const RefreshReport report = RefreshRows(*ListViewFiles);
    SetMousePointer(PointerShape::Normal);
    emit RowsRefreshed();
    return report;
}

void frmMain::mnuFollowChanges_Click() {
    if (changeWatch_) {
        StopFollowingChanges();
        return;
    }
    // Checked once it follows, not when asked to.
    mnuFollowChanges->setChecked(false);
    try {
        changeWatch_ = gServer->WatchChanges();
    } catch (const MirrowError& error) {
        ShowMessageBox(error.Description(), BoxButtons::OK, BoxIcon::Exclamation);
        return;
    }
    mnuFollowChanges->setChecked(true);
    followTimer_->start();
}

void frmMain::StopFollowingChanges() {
    followTimer_->stop();
    changeWatch_.reset();
    mnuFollowChanges->setChecked(false);
}

// Never inside a command: a check-out run, a search or an open dialog lets the window's events
// run, and the rows are theirs until they end. A change seen meanwhile stays pending until then.
// The rows of documents that cannot be read keep what they showed, without a message: following
// must not put up a box each time a colleague changes something.
void frmMain::FollowChangesTick() {
    // Nor while a statement waits, whose connection the look would need.
    if (commandsRunning_ > 0 || StoreWaitHookRunning() || !gFiles) {
        return;
    }
    // What the look and the refresh wait for the store lets no other command start meanwhile.
    const QScopedValueRollback looking(commandsRunning_, commandsRunning_ + 1);
    if (!changeWatch_->TakeChanges().any) {
        return;
    }
    if (ListViewFiles->Count() > 0) {
        RefreshListRows();
    }
}
