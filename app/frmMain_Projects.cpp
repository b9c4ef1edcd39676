#include "frmMain.h"

// The project drop-down arrives with project selection.
void frmMain::Combo1_Click() {}
void frmMain::RunStartupProjectSteps() {}
