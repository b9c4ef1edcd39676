#pragma once

#include <QFlags>

// The window's commands whose enabled state follows what the window is doing. A menu entry and
// its twin in the list's pop-up menu are one command, except Delete: the pop-up's needs rows.
enum class Command {
    NewList = 1 << 0,        // File > New
    OpenDocument = 1 << 1,   // File > Open
    ChooseUser = 1 << 2,     // File > Check Out for User
    CheckOut = 1 << 3,       // File > Check Out selected files, pop-up Check Out
    CheckIn = 1 << 4,        // File > Check In selected files, pop-up Check In
    Save = 1 << 5,           // File > Save
    SaveAs = 1 << 6,         // File > Save As
    FindDocuments = 1 << 7,  // Edit > Find Korvane Documents
    DeleteRows = 1 << 8,     // Edit > Delete
    DeleteRowsInPopup = 1 << 9,
    StopSearch = 1 << 10,     // Edit > Stop Documents Search
    Refresh = 1 << 11,        // View > Refresh
    ChooseProject = 1 << 12,  // the project drop-down
    // Edit > Find Reserved Documents, Edit > Find My Reserved Documents
    FindReservedDocuments = 1 << 13,
};
Q_DECLARE_FLAGS(Commands, Command)
Q_DECLARE_OPERATORS_FOR_FLAGS(Commands)

// What the commands' states follow.
struct WindowSituation {
    // File > Open or a search made the list since the window started or File > New emptied it:
    // it can be saved, and the project stays what it was when the list was made.
    bool listMade = false;
    // File > Open made the list or a part of it since then; Open waits for File > New.
    bool documentOpened = false;
    // Edit > Find is searching the folders, or a find of the reserved documents reads them.
    bool searching = false;
    bool hasRows = false;
};

// The commands enabled in `situation`: the window's one table of command states.
Commands EnabledCommands(const WindowSituation& situation);
