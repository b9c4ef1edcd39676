#include "CommandStates.h"

Commands EnabledCommands(const WindowSituation& situation) {
    if (situation.searching) {
        // The search lets window events run; nothing may empty or refill the records, the rows
        // or the folder queue meanwhile, nor refresh rows the search has yet to fill.
        return Command::StopSearch;
    }
    Commands enabled = Command::NewList | Command::ChooseUser | Command::CheckOut |
                       Command::CheckIn | Command::FindDocuments | Command::FindReservedDocuments |
                       Command::DeleteRows;
    enabled.setFlag(Command::OpenDocument, !situation.documentOpened);
    enabled.setFlag(Command::Save, situation.listMade);
    enabled.setFlag(Command::SaveAs, situation.listMade);
    enabled.setFlag(Command::ChooseProject, !situation.listMade);
    enabled.setFlag(Command::DeleteRowsInPopup, situation.hasRows);
    enabled.setFlag(Command::Refresh, situation.hasRows);
    return enabled;
}
