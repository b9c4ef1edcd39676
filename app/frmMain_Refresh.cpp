#include <QAction>
#include <QMenu>
#include <QScopedValueRollback>
#include <QTimer>
#include <algorithm>

#include "DesktopNotices.h"
#include "Dialogs.h"
#include "FileNames.h"
#include "FileSystem.h"
#include "ListView.h"
#include "MirrowChanges.h"
#include "MirrowServer.h"
#include "Pointer.h"
#include "Reservation.h"
#include "StatusPanel.h"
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
    notices_ = new DesktopNotices(this);
    connect(notices_, &DesktopNotices::Shown, this,
            [this](DesktopNotices::Way way, const QString& title, const QString& text) {
                emit DocumentFreed(way, title, text);
            });

    connect(mnuRefresh, &QAction::triggered, this,
            [this] { RunCommand([this] { mnuRefresh_Click(); }); });
    connect(mnuFollowChanges, &QAction::triggered, this,
            [this] { RunCommand([this] { mnuFollowChanges_Click(); }); });
    connect(followTimer_, &QTimer::timeout, this, &frmMain::FollowChangesTick);
    const ListItemModel* rows = ListViewFiles->Model();
    // Rows filled anew are all read the next time anything changes.
    connect(rows, &ListItemModel::modelReset, this, [this] { rowKeys_.Forget(); });
    connect(rows, &ListItemModel::rowsInserted, this, [this] { rowKeys_.Forget(); });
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

RefreshReport frmMain::RefreshListRows(const StoreChanges* changed) {
    SetMousePointer(PointerShape::Hourglass);
    const RefreshReport report =
        changed ? RefreshRowsOfKeys(*ListViewFiles, changed->keys, rowKeys_, changed->states)
                : RefreshRows(*ListViewFiles, &rowKeys_);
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
    ShowFollowingState(true);
}

// Never inside a command: a check-out run, a search or an open dialog lets the window's events
// run, and the rows are theirs until they end; nor while a statement waits for the database,
// whose connection is in the middle of it. A change seen meanwhile stays pending until then.
// Only the rows of the documents named as changed are read again (none where the changes came
// with their states); all of them when the changes are not known (the first look, notices that
// could not be heard, too many to name, a store that cannot name them). The rows of documents that
// cannot be read keep what they showed, without a message: following must not put up a box each
// time a colleague changes something.
void frmMain::FollowChangesTick() {
    if (commandsRunning_ > 0 || StoreWaitHookRunning() || !gFiles) {
        return;
    }
    // What the look and the refresh wait for the store lets no other command start meanwhile.
    const QScopedValueRollback looking(commandsRunning_, commandsRunning_ + 1);
    const StoreChanges changes = changeWatch_->TakeChanges();
    ShowFollowingState(changeWatch_->Listening());
    if (!changes.any) {
        return;
    }
    TellOfFreedDocuments(changes);
    if (ListViewFiles->Count() == 0) {
        return;
    }
    if (changes.everything || rowKeys_.IsEmpty()) {
        RefreshListRows();
    } else {
        RefreshListRows(&changes);
    }
}

// While following cannot hear the changes, the status bar says so; once it hears them again,
// it reads every row (what changed meanwhile is not known).
void frmMain::ShowFollowingState(bool listening) {
    StatusPanelFollow->setText(listening ? QString()
                                         : QStringLiteral("Not following changes: the team's "
                                                          "database cannot be reached; trying "
                                                          "again."));
    StatusPanelFollow->setVisible(!listening);
}

void frmMain::pupmnuTellMeWhenFree_Click() {
    const WatchedDocument document = std::exchange(menuRow_, {});
    if (document.path.isEmpty()) {
        return;
    }
    if (!changeWatch_) {
        mnuFollowChanges_Click();
        if (!changeWatch_) {
            return;  // following said why it cannot
        }
    }
    std::erase_if(watched_,
                  [&](const WatchedDocument& other) { return other.path == document.path; });
    watched_.push_back(document);
}

QStringList frmMain::WatchedDocuments() const {
    QStringList paths;
    for (const WatchedDocument& document : watched_) {
        paths << document.path;
    }
    return paths;
}

// A document that cannot be read now (the store away, the file gone) stays watched: whether it
// was released is told once it can be read again.
void frmMain::TellOfFreedDocuments(const StoreChanges& changes) {
    const bool mayHaveChanged =
        std::any_of(watched_.begin(), watched_.end(), [&](const WatchedDocument& document) {
            return changes.everything || document.key.isEmpty() ||
                   changes.keys.contains(document.key);
        });
    if (!mayHaveChanged) {
        return;
    }
    const auto batch = gServer->OpenTogether();
    for (const WatchedDocument& document : watched_) {
        batch->Add(document.path);
    }
    const std::vector<MirrowDocumentBatch::Opened> opened = batch->Take();
    std::vector<WatchedDocument> still;
    for (size_t at = 0; at < opened.size(); ++at) {
        WatchedDocument& document = watched_[at];
        const std::shared_ptr<MirrowDocument>& read = opened[at].document;
        if (read) {
            document.key = read->Key();
        }
        if (!read || (read->IsReserved() && read->ReservedBy() == document.holder)) {
            still.push_back(document);
            continue;
        }
        // Named as the list shows names: a byte that is not UTF-8 as its stand-in.
        const QString name = FsDisplayName(FsFileName(document.path));
        const QString path = FsDisplayName(document.path);
        if (read->IsReserved()) {
            notices_->Show(QStringLiteral("\"%1\" was released").arg(name),
                           QStringLiteral("%1 released \"%2\"; %3 has it checked out now.")
                               .arg(document.holder, path, read->ReservedBy()));
        } else {
            notices_->Show(QStringLiteral("\"%1\" is free").arg(name),
                           QStringLiteral("%1 released \"%2\".").arg(document.holder, path));
        }
    }
    watched_ = std::move(still);
}
