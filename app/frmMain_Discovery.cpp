#include "frmMain.h"

// File > Open and Edit > Find arrive with document discovery.
void frmMain::mnuOpen_Click() {}
void frmMain::mnuDocumentsSearch_Click() {}
void frmMain::mnuStopDocumentsSearch_Click() {}
void frmMain::CollectChosenDocument() {}
void frmMain::SearchFolderTree() {}
