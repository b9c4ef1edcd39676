// Check-out and check-in of every row of a list, each a full run: the shared copy of a
// single-user project made, activated and removed, and every reservation committed in the store.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

#include "../tests/support/TestFiles.h"
#include "Bench.h"
#include "BenchDocuments.h"
#include "Dialogs.h"
#include "FileProcessing.h"
#include "ListView.h"
#include "MirrowServer.h"
#include "ProjectFiles.h"
#include "RecordRows.h"
#include "Reservation.h"
#include "Tools.h"
#include "clsFiles.h"

namespace {

// One record and one row per document, every row selected.
void ListDocuments(const QStringList& paths, ListView& list) {
    ClearFileRecords();
    std::vector<ListItem> rows;
    rows.reserve(static_cast<size_t>(paths.size()));
    for (const QString& path : paths) {
        AddDocumentRecord(*gServer->Open(path));
        rows.push_back(RowOfRecord(*gFiles->Item(gFiles->Count())));
    }
    list.Clear();
    list.AddItems(std::move(rows));
    list.SelectAllRows();
}

// Microseconds a row of one run as the menu command does it: the rows, then the project put
// back.
double TimedRun(void (*run)(ListView&), ListView& list) {
    const double ms = Milliseconds([&] {
        run(list);
        EndProjectRun();
    });
    return ms * 1000.0 / list.Count();
}

// The floor of a row: one reservation and one release of the document by the server, each
// committed, in a shared project; microseconds each.
struct ServerFloor {
    double reserve;
    double release;
};

ServerFloor TimeServerReservations(const QStringList& paths, const QString& sharedProject) {
    const QString project = gServer->ProjectManager().ActiveProjectFile();
    gServer->ProjectManager().SetActiveProjectFile(sharedProject);
    std::vector<std::shared_ptr<MirrowDocument>> documents;
    for (const QString& path : paths) {
        documents.push_back(gServer->Open(path));
    }
    const auto each = [&](const std::function<void(MirrowDocument&)>& step) {
        return Milliseconds([&] {
                   for (const auto& document : documents) {
                       step(*document);
                   }
               }) *
               1000.0 / static_cast<double>(documents.size());
    };
    ServerFloor floor{};
    floor.reserve = each([](MirrowDocument& document) { document.ReserveForWrite(true); });
    floor.release = each([](MirrowDocument& document) { document.ReleaseReservation(); });
    gServer->ProjectManager().SetActiveProjectFile(project);
    return floor;
}

void BenchRows(const QString& root, int count, int rounds, const QString& sharedProject) {
    ListView list;
    const QStringList paths =
        LayOutPartDocuments(QStringLiteral("%1/%2 documents").arg(root).arg(count), count);
    ListDocuments(paths, list);
    // The store knows every document before the first round, as it knows those the floor
    // reserves: otherwise the first check-out would insert the rows that the floor only changes.
    TimeServerReservations(paths, sharedProject);

    Rounds checkOut;
    Rounds checkIn;
    Rounds reserve;
    Rounds release;
    for (int round = 0; round < rounds; ++round) {
        checkOut.push_back(TimedRun(CheckOutSelected, list));
        const int reserved = RowsShowing(list, gCheckOutUser);
        checkIn.push_back(TimedRun(CheckInSelected, list));
        const int released = RowsShowing(list, kAvailable);
        if (reserved != count || released != count || !DialogScript::Shown().isEmpty()) {
            Note(QStringLiteral("%1 rows reserved, %2 released, %3 messages: the figures are void")
                     .arg(reserved)
                     .arg(released)
                     .arg(DialogScript::Shown().size()));
        }
        const ServerFloor floor = TimeServerReservations(paths, sharedProject);
        reserve.push_back(floor.reserve);
        release.push_back(floor.release);
    }
    FigureAgainstFloor(QStringLiteral("check out %1 selected rows, a row / a reserve").arg(count),
                       checkOut, reserve, QStringLiteral("us"), 1.3);
    FigureAgainstFloor(QStringLiteral("check in %1 selected rows, a row / a release").arg(count),
                       checkIn, release, QStringLiteral("us"), 1.3);
}

void RunReservationBench() {
    QTemporaryDir dir;
    const QString project = dir.filePath(QStringLiteral("projects/Single.kpj"));
    WriteBytes(project, "[Project Defaults]\nName=Single\n[Workspace]\nWorkspace=" +
                            dir.filePath(QStringLiteral("designs")).toUtf8() + "\n");
    gServer = MirrowServer::Create(dir.filePath(QStringLiteral("home")));
    gServer->SetUserName(QStringLiteral("bench"));
    gStartUser = gServer->UserName();
    gCheckOutUser = QStringLiteral("designer");
    gSelectedProject = project;
    gServer->ProjectManager().SetActiveProjectFile(project);
    gFiles = std::make_unique<clsFiles>();
    DialogScript::Start();

    const QString shared = WriteBytes(dir.filePath(QStringLiteral("projects/Shared.kpj")),
                                      "[Project Defaults]\nMultiUser=Shared\n");
    const QString designs = dir.filePath(QStringLiteral("designs"));
    BenchRows(designs, 1000, 5, shared);
    BenchRows(designs, 10000, 3, shared);

    DialogScript::Stop();
    gFiles.reset();
    gServer.reset();
}

const BenchRegistration registration("reservation", RunReservationBench);

}  // namespace
