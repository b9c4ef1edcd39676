#include "frmMain.h"

// Check-out and check-in arrive with the reservation commands.
void frmMain::mnuReserveForUser_Click() {}
void frmMain::ReserveSelectedFiles(bool) {}
