#pragma once

#include <QAction>
#include <QComboBox>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "CommandStates.h"
#include "Dialogs.h"
#include "ListRows.h"
#include "ListView.h"
#include "MirrowServer.h"
#include "Pointer.h"
#include "ProjectFixtures.h"
#include "Reservation.h"
#include "Win32FileAPI.h"
#include "clsFiles.h"
#include "frmMain.h"

// Every mutable global of the window and of the layers below it back to what a process starts
// with: the server and the list released, no stop request, the four project globals and both
// user names empty, the normal mouse pointer. A global added to the tool is added here.
inline void ResetWindowGlobals() {
    gServer.reset();
    gFiles.reset();
    gStopSearch = false;
    projectfixtures::ResetProjectGlobals();
    gStartUser.clear();
    gCheckOutUser.clear();
    SetMousePointer(PointerShape::Normal);
}

// The real window of a test and what it runs on: the local server of the test's home, the
// running-instance lookup in a fresh folder, dialogs answered from the script, every global as
// a process starts with it. Begin() in init(), End() in cleanup(); in between it stands for the
// window once Start() (or Build()) has made it.
class StartedWindow {
public:
    StartedWindow() = default;
    StartedWindow(const StartedWindow&) = delete;
    StartedWindow& operator=(const StartedWindow&) = delete;
    ~StartedWindow() { End(); }

    // `home` is the server's home folder; without one, a fresh folder of the fixture's own.
    void Begin(const QString& home = {}) {
        ResetWindowGlobals();
        runtime_.emplace();
        home_ = home.isEmpty() ? runtime_->filePath(QStringLiteral("home")) : home;
        qputenv("KORVANE_MIRROW_HOME", home_.toLocal8Bit());
        qputenv("XDG_RUNTIME_DIR", runtime_->path().toLocal8Bit());
        DialogScript::Start();
    }

    // The window as its constructor leaves it, neither loaded nor shown: for a test of the
    // window's own parts, or one that loads it itself.
    frmMain& Build() {
        window_ = std::make_unique<frmMain>();
        return *window_;
    }

    // The window loaded with the backup warning answered, and shown; false when it would not
    // start.
    bool Start() {
        DialogScript::AnswerButton(BoxAnswer::OK);
        Build();
        if (!window_->Load()) {
            window_.reset();
            return false;
        }
        window_->show();
        return true;
    }

    // The window closed, real dialogs again, every global reset.
    void End() {
        window_.reset();
        if (runtime_) {
            DialogScript::Stop();
            ResetWindowGlobals();
            runtime_.reset();
        }
    }

    void Close() { window_.reset(); }

    // The server's home folder.
    QString Home() const { return home_; }
    // The running-instance lookup's folder, for other processes of the tool.
    QString Runtime() const { return runtime_->path(); }

    frmMain* get() const { return window_.get(); }
    frmMain* operator->() const { return window_.get(); }
    frmMain& operator*() const { return *window_; }
    explicit operator bool() const { return window_ != nullptr; }

private:
    std::optional<QTemporaryDir> runtime_;
    QString home_;
    std::unique_ptr<frmMain> window_;
};

// A window's records and rows made from the six texts of each row, in column order, the list
// unsorted.
inline void FillWindowWithRows(frmMain& window, const QList<QStringList>& rows) {
    gFiles = std::make_unique<clsFiles>();
    for (const QStringList& texts : rows) {
        auto record = std::make_shared<clsFile>();
        record->SetReservation({texts.value(0), texts.value(1), texts.value(5)});
        record->SetFileName(texts.value(2));
        record->SetFilePath(texts.value(3));
        record->SetBrowserName(texts.value(4));
        gFiles->Add(record);
    }
    window.ListViewFiles->Clear();
    window.ListViewFiles->SetSorted(false);
    window.FillRowsFromRecords();
}

// The first row whose sub-item `subItem` reads `text` (2: the file name); 0 when none.
inline int RowOf(const ListView& list, const QString& text, int subItem = 2) {
    for (int row = 1; row <= list.Count(); ++row) {
        if (list.SubItem(row, subItem) == text) {
            return row;
        }
    }
    return 0;
}

// A widget whose enabled state the command table sets, as the window shows it.
struct ShownCommand {
    Command command;
    QString caption;
    bool enabled;
    bool operator==(const ShownCommand&) const = default;
};

// Every widget of the command table, read from the window itself.
inline QList<ShownCommand> ShownCommands(const frmMain& window) {
    QList<ShownCommand> shown;
    const auto read = [&](Command command, const QAction* action, const QString& where = {}) {
        shown.append({command, where + action->text(), action->isEnabled()});
    };
    read(Command::NewList, window.mnuNew);
    read(Command::OpenDocument, window.mnuOpen);
    read(Command::ChooseUser, window.mnuReserveForUser);
    read(Command::CheckOut, window.mnuReserveSelectedFiles);
    read(Command::CheckOut, window.pupmnuReserve, QStringLiteral("pop-up "));
    read(Command::CheckIn, window.mnuUnreserveSelectedFiles);
    read(Command::CheckIn, window.pupmnuUnreserve, QStringLiteral("pop-up "));
    read(Command::Save, window.mnuSave);
    read(Command::SaveAs, window.mnuSaveAs);
    read(Command::FindDocuments, window.mnuDocumentsSearch);
    read(Command::FindReservedDocuments, window.mnuFindReservedDocuments);
    read(Command::FindReservedDocuments, window.mnuFindMyReservedDocuments);
    read(Command::DeleteRows, window.mnuDeleteItems);
    read(Command::DeleteRowsInPopup, window.pupmnuDeleteItems, QStringLiteral("pop-up "));
    read(Command::StopSearch, window.mnuStopDocumentsSearch);
    read(Command::Refresh, window.mnuRefresh);
    shown.append(
        {Command::ChooseProject, QStringLiteral("project drop-down"), window.Combo1->isEnabled()});
    return shown;
}

// The situations the tests meet most, each with rows: a list made by File > Open, and one made
// by Edit > Find with no Open since the window started or File > New emptied it.
inline constexpr WindowSituation kOpenedList{
    .listMade = true, .documentOpened = true, .hasRows = true};
inline constexpr WindowSituation kFoundList{.listMade = true, .hasRows = true};

// The captions of the widgets that show another state than the table gives for `situation`;
// empty when the window shows the table's row.
inline QStringList CommandsShownOtherwise(const frmMain& window, const WindowSituation& situation) {
    const Commands enabled = EnabledCommands(situation);
    QStringList wrong;
    for (const ShownCommand& shown : ShownCommands(window)) {
        if (shown.enabled != enabled.testFlag(shown.command)) {
            wrong << shown.caption +
                         (shown.enabled ? QStringLiteral(" on") : QStringLiteral(" off"));
        }
    }
    return wrong;
}

// Runs `step` in every yield of a folder search, from inside the window's event handling, then
// takes as long as the search's pace allows between two yields, so that the search yields again
// at its next entry: the test sees the search entry by entry.
class EveryYield {
public:
    explicit EveryYield(std::function<void()> step) {
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, [step = std::move(step)] {
            step();
            std::this_thread::sleep_for(kSearchYieldInterval);
        });
        timer_.start();
    }

private:
    QTimer timer_;
};
