// Check-out and check-in of every row of a list, each a full run: the shared copy of a
// single-user project made, activated and removed, and every reservation committed in the store.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

#include "../tests/support/TestFiles.h"
#include "Bench.h"
#include "Dialogs.h"
#include "FileProcessing.h"
#include "ListView.h"
#include "MirrowDocumentFile.h"
#include "MirrowServer.h"
#include "ProjectFiles.h"
#include "Reservation.h"
#include "Tools.h"
#include "clsFiles.h"

namespace {

constexpr int kDocumentsPerFolder = 100;

QStringList LayOutDocuments(const QString& root, int count) {
    QStringList paths;
    for (int index = 0; index < count; ++index) {
        const QString path = QStringLiteral("%1/Folder %2/Part %3.kpt")
                                 .arg(root)
                                 .arg(index / kDocumentsPerFolder)
                                 .arg(index);
        WriteTestFile(path, FormatDocumentFile(QStringLiteral("Part %1").arg(index), {}));
        paths << path;
    }
    return paths;
}

// One record and one row per document, every row selected.
void ListDocuments(const QStringList& paths, ListView& list) {
    ClearFileRecords();
    std::vector<ListItem> rows;
    rows.reserve(static_cast<size_t>(paths.size()));
    for (const QString& path : paths) {
        AddDocumentRecord(*gServer->Open(path));
        const FileRecord record = gFiles->Item(gFiles->Count());
        ListItem row;
        row.text = record->CheckedOutBy();
        row.subItems = {record->CheckedOutTime(), record->FileName(), record->FilePath(),
                        record->BrowserName(), record->CheckedOutVersion()};
        rows.push_back(std::move(row));
    }
    list.Clear();
    list.AddItems(std::move(rows));
    list.SelectAllRows();
}

int RowsShowing(const ListView& list, const QString& holder) {
    int rows = 0;
    for (int position = 1; position <= list.Count(); ++position) {
        rows += list.Text(position) == holder ? 1 : 0;
    }
    return rows;
}

// Seconds of one run as the menu command does it: the rows, then the project put back.
double TimedRun(void (*run)(ListView&), ListView& list) {
    QElapsedTimer timer;
    timer.start();
    run(list);
    EndProjectRun();
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

void BenchRows(const QString& root, int count, double targetSeconds) {
    ListView list;
    ListDocuments(LayOutDocuments(QStringLiteral("%1/%2 documents").arg(root).arg(count), count),
                  list);
    const QString label = QStringLiteral("%1 selected rows").arg(count);

    const double checkOut = TimedRun(CheckOutSelected, list);
    Figure(QStringLiteral("check out ") + label, checkOut, QStringLiteral("s"), targetSeconds);
    Figure(QStringLiteral("  check-out per row"), checkOut * 1e6 / count, QStringLiteral("us"),
           targetSeconds * 1e6 / count);
    const int reserved = RowsShowing(list, gCheckOutUser);

    const double checkIn = TimedRun(CheckInSelected, list);
    Figure(QStringLiteral("check in ") + label, checkIn, QStringLiteral("s"), targetSeconds);
    Figure(QStringLiteral("  check-in per row"), checkIn * 1e6 / count, QStringLiteral("us"),
           targetSeconds * 1e6 / count);
    const int released = RowsShowing(list, kAvailable);

    if (reserved != count || released != count || !DialogScript::Shown().isEmpty()) {
        std::printf("  %d rows reserved, %d released, %d messages: the figures are void\n",
                    reserved, released, static_cast<int>(DialogScript::Shown().size()));
    }
}

void RunReservationBench() {
    QTemporaryDir dir;
    const QString project = dir.filePath(QStringLiteral("projects/Single.kpj"));
    WriteTestFile(project, "[Project Defaults]\nName=Single\n[Workspace]\nWorkspace=" +
                               dir.filePath(QStringLiteral("designs")).toUtf8() + "\n");
    gServer = MirrowServer::Create(dir.filePath(QStringLiteral("home")));
    gServer->SetUserName(QStringLiteral("bench"));
    gStartUser = gServer->UserName();
    gCheckOutUser = QStringLiteral("designer");
    gSelectedProject = project;
    gServer->ProjectManager().SetActiveProjectFile(project);
    gFiles = std::make_unique<clsFiles>();
    DialogScript::Start();

    const QString designs = dir.filePath(QStringLiteral("designs"));
    BenchRows(designs, 1000, 0.5);
    BenchRows(designs, 10000, 5.0);

    DialogScript::Stop();
    gFiles.reset();
    gServer.reset();
}

const BenchRegistration registration("reservation", RunReservationBench);

}  // namespace
