/*
 * Shows the folder picker and cuts its answer at the first NUL.
 */
#include "Win32Dialogs.h"

#include "Dialogs.h"
#include "Win32FileAPI.h"

QString BrowseForFolder() {
    return TrimAtNull(ShowFolderDialog(kBrowseForFolderTitle));
}
