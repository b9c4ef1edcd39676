#include "frmMain.h"

// Saving arrives with the reports.
bool frmMain::CheckUnsavedList() {
    return false;
}
void frmMain::mnuSave_Click() {}
void frmMain::mnuSaveAs_Click() {}
