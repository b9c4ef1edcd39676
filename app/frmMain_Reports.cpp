/*
 * Saves the displayed rows as a report, from the two save commands or after a Yes to the question
 * about unsaved content.
 */
#include "Dialogs.h"
#include "FileFormats.h"
#include "ListView.h"
#include "clsFiles.h"
#include "frmMain.h"

namespace {
const QString kPresetReportName = QStringLiteral("Tessaly Report");

bool SaveList(frmMain& window, bool saveAs) {
    return SaveReport({window, *window.ListViewFiles, window.SaveDialog}, kPresetReportName,
                      saveAs);
}
}  // namespace

// True only when the user answered Yes and SaveList then returned false; a No counts as nothing
// left to save.
bool frmMain::CheckUnsavedList() {
    if (!gFiles || gFiles->Count() == 0 || ListSaved) {
        return false;
    }
    if (ShowMessageBox(QStringLiteral("Do you want to save the display content ?"),
                       BoxButtons::YesNo, BoxIcon::None) != BoxAnswer::Yes) {
        return false;
    }
    return !SaveList(*this, false);
}

void frmMain::mnuSave_Click() {
    ListSaved = SaveList(*this, false);
}

void frmMain::mnuSaveAs_Click() {
    ListSaved = SaveList(*this, true);
}
