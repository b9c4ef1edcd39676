/*
 * Lists the store's reservations in gFiles, gathering them in a batch that is recorded whenever a
 * yield is due and once more at the end.
 */
#include "ReservedDocuments.h"

#include "MirrowServer.h"
#include "Win32FileAPI.h"

void CollectReservedDocuments(const std::optional<QString>& holder,
                              const std::function<void(const QString&)>& progress) {
    const QList<ReservationRecord> reserved = gServer->ReservedDocuments(holder);
    FoundDocuments documents;
    SearchPace pace;
    for (const ReservationRecord& reservation : reserved) {
        if (gStopSearch) {
            break;
        }
        // A key of a share that this machine has no root for is no path.
        if (reservation.document.startsWith(QLatin1Char('/'))) {
            documents.Add(reservation.document, reservation.stored);
        } else {
            AppendToErrorLog(reservation.document);
        }
        if (pace.YieldIsDue()) {
            documents.Record();
            progress(reservation.document);
            pace.Yield();
        }
    }
    // Reached after a stop request too, so the documents gathered since the last yield are still
    // listed.
    documents.Record();
}
