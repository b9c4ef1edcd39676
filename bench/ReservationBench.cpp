// Check-out and check-in of every row of a list on the home's SQLite store, each a full run: the
// shared copy of a single-user project made, activated and removed, and every reservation
// committed in the store.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>

#include "../tests/support/TestFiles.h"
#include "Bench.h"
#include "BenchDatabases.h"
#include "BenchDocuments.h"
#include "Dialogs.h"
#include "DocumentIdentity.h"
#include "FileProcessing.h"
#include "ListView.h"
#include "MirrowServer.h"
#include "ProjectFiles.h"
#include "RecordRows.h"
#include "Reservation.h"
#include "Tools.h"
#include "clsFiles.h"

namespace {

// Where the bytes read are summed, so that the reads cannot be optimised away.
volatile qint64 gSink = 0;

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

// The floor of a row of a check-out or check-in: its document's file read (open, fstat, read,
// close), and its row changed in a table like the store's documents with a record added to one
// like its history, committed a part at a time as the store commits them, through SQLite's own
// interface in a file beside the store.
class RowFloor {
public:
    RowFloor(const QString& file, const QStringList& paths)
        : database_(FloorDatabase::SqliteWal(file)) {
        database_->Exec(QStringLiteral(
            "CREATE TABLE floor_documents (path TEXT PRIMARY KEY, version INTEGER NOT NULL, "
            "reserved_by TEXT, reserved_at INTEGER) WITHOUT ROWID; CREATE TABLE floor_history "
            "(id INTEGER PRIMARY KEY, at INTEGER, path TEXT, holder TEXT)"));
        database_->Exec(QStringLiteral("BEGIN"));
        database_->Prepare("add", QStringLiteral("INSERT INTO floor_documents (path, version) "
                                                 "VALUES ($1, 1)"));
        for (const QString& path : paths) {
            database_->Run("add", {CanonicalPath(path).toUtf8()});
        }
        database_->Exec(QStringLiteral("COMMIT"));
        database_->Prepare("change", QStringLiteral("UPDATE floor_documents SET reserved_by = $1, "
                                                    "reserved_at = $2 WHERE path = $3"));
        database_->Prepare("record", QStringLiteral("INSERT INTO floor_history (at, path, holder) "
                                                    "VALUES ($1, $2, $3)"));
    }

    // Microseconds a row for the rows of `paths`, changed for `holder`.
    double TimeRows(const QStringList& paths, const QString& holder) {
        std::vector<QByteArray> files;
        std::vector<QByteArray> keys;
        for (const QString& path : paths) {
            files.push_back(QFile::encodeName(path));
            keys.push_back(CanonicalPath(path).toUtf8());
        }
        const QByteArray name = holder.toUtf8();
        char buffer[4096];
        const double ms = Milliseconds([&] {
            for (size_t first = 0; first < keys.size(); first += kRowsCommittedTogether) {
                database_->Exec(QStringLiteral("BEGIN"));
                for (size_t at = first; at < std::min(keys.size(), first + kRowsCommittedTogether);
                     ++at) {
                    const int fd = ::open(files[at].constData(), O_RDONLY | O_CLOEXEC);
                    struct stat status {};
                    ::fstat(fd, &status);
                    gSink = gSink + ::read(fd, buffer, sizeof buffer);
                    ::close(fd);
                    const QByteArray now = QByteArray::number(QDateTime::currentMSecsSinceEpoch());
                    database_->Run("change", {name, now, keys[at]});
                    database_->Run("record", {now, keys[at], name});
                }
                database_->Exec(QStringLiteral("COMMIT"));
            }
        });
        return ms * 1000.0 / static_cast<double>(keys.size());
    }

private:
    // As the home's store commits a batch's changes on a disk with room.
    static constexpr size_t kRowsCommittedTogether = 1024;
    std::unique_ptr<FloorDatabase> database_;
};

void BenchRows(const QString& root, int count, int rounds) {
    ListView list;
    const QStringList paths =
        LayOutPartDocuments(QStringLiteral("%1/%2 documents").arg(root).arg(count), count);
    ListDocuments(paths, list);
    RowFloor floor(QStringLiteral("%1/floor %2.db").arg(root).arg(count), paths);
    // The store knows every document before the first round, as the floor's table does: else
    // the first check-out would add the rows that the floor only changes.
    TimedRun(CheckOutSelected, list);
    TimedRun(CheckInSelected, list);

    Rounds checkOut;
    Rounds checkIn;
    Rounds reserve;
    Rounds release;
    for (int round = 0; round < rounds; ++round) {
        checkOut.push_back(TimedRun(CheckOutSelected, list));
        const int reserved = RowsShowing(list, gCheckOutUser);
        reserve.push_back(floor.TimeRows(paths, gCheckOutUser));
        checkIn.push_back(TimedRun(CheckInSelected, list));
        const int released = RowsShowing(list, kFreeDocumentMark);
        release.push_back(floor.TimeRows(paths, QString()));
        if (reserved != count || released != count || !DialogScript::Shown().isEmpty()) {
            Note(QStringLiteral("%1 rows reserved, %2 released, %3 messages: the figures are void")
                     .arg(reserved)
                     .arg(released)
                     .arg(DialogScript::Shown().size()));
        }
    }
    FigureAgainstFloor(QStringLiteral("check out %1 selected rows, a row / its floor").arg(count),
                       checkOut, reserve, QStringLiteral("us"), 1.3);
    FigureAgainstFloor(QStringLiteral("check in %1 selected rows, a row / its floor").arg(count),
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

    const QString designs = dir.filePath(QStringLiteral("designs"));
    BenchRows(designs, 1000, 5);
    BenchRows(designs, 10000, 3);

    DialogScript::Stop();
    gFiles.reset();
    gServer.reset();
}

const BenchRegistration registration("reservation", RunReservationBench);

}  // namespace
