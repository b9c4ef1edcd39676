/*
 * Keeps the user name that check-outs are made for and runs a check-out or check-in on the file
 * list's selection. The prompt writes the name to gCheckOutUser; a check-out tests it first and
 * opens the prompt itself when it will not do.
 */
#include <cmath>

#include "Dialogs.h"
#include "FreeDocumentMark.h"
#include "ListView.h"
#include "MirrowServer.h"
#include "ProjectFiles.h"
#include "Reservation.h"
#include "frmMain.h"

namespace {
// Whole number nearest to the quarter, halves to the even one.
int RoundedQuarter(int length) {
    // The divisor 4.0 keeps the fraction for the rounding: 10 gives 2.5 and so 2, 14 gives 3.5 and
    // so 4.
    return static_cast<int>(std::nearbyint(length / 4.0));
}
}  // namespace

void frmMain::mnuReserveForUser_Click() {
    const QSize client = centralWidget()->size();
    const QPoint topLeft(x() + RoundedQuarter(client.width()),
                         y() + RoundedQuarter(client.height()));
    const QString entered = ShowInputBox(QStringLiteral("Check Out files for User:"), kBoxTitle,
                                         gServer->UserName(), topLeft);
    if (IsFreeDocumentMark(entered)) {
        ShowMessageBox(
            QStringLiteral("The user name 'available' is a internal name and can not be used."),
            BoxButtons::OK, BoxIcon::Information);
        gCheckOutUser = gStartUser;
    } else if (entered.isEmpty()) {
        // An empty entry also drops a name chosen earlier.
        gCheckOutUser = gStartUser;
    } else if (const QString problem = HolderNameProblem(entered); !problem.isEmpty()) {
        // A line break or a tab in a holder's name would forge rows of every list and report
        // that shows it.
        ShowMessageBox(QStringLiteral("This user name can not be used: %1.").arg(problem),
                       BoxButtons::OK, BoxIcon::Information);
        gCheckOutUser = gStartUser;
    } else {
        gCheckOutUser = entered;
    }
    UpdateStatusbar();
}

void frmMain::ReserveSelectedFiles(bool checkOut) {
    if (checkOut && !CanCheckOutFor(gCheckOutUser)) {
        mnuReserveForUser_Click();
        // Tested again because the prompt can end with a name that still will not do; the run then
        // ends before EndProjectRun.
        if (!CanCheckOutFor(gCheckOutUser)) {
            return;
        }
    }
    if (checkOut) {
        CheckOutSelected(*ListViewFiles);
    } else {
        CheckInSelected(*ListViewFiles);
    }
    EndProjectRun();
}
