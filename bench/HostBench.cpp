// The local document server on a generated tree of documents: opening a document for a list
// row, and a committed reservation and release; on the home's SQLite store, and with the shared
// state in PostgreSQL when KORVANE_BENCH_PG (else the tests' KORVANE_TEST_PG) names a database,
// in a PostgreSQL schema of its own that is dropped afterwards.

#include "../tests/support/TestFiles.h"
#include "Bench.h"
#include "BenchDatabases.h"
#include "MirrowDatabase.h"
#include "MirrowDocumentFile.h"
#include "MirrowServer.h"
#include "MirrowStore.h"
#include "StoreDocuments.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>

namespace {

constexpr int kFolders = 200;
constexpr int kDocumentsPerFolder = 100;
constexpr int kReservedByOthers = 2000;  // every tenth document, reserved by a colleague
constexpr int kReservationsPerRound = 2000;
constexpr int kRounds = 5;  // each figure is the median round, against the noise of a busy machine

// Where the fields read are summed, so that the reads cannot be optimised away.
volatile qint64 gSink = 0;

// Parts, with an assembly in every folder that references the folder's parts.
QStringList LayOutTree(const QString& root) {
    QStringList paths;
    for (int folder = 0; folder < kFolders; ++folder) {
        const QString dir =
            QStringLiteral("%1/Project %2/Assembly %3").arg(root).arg(folder / 20).arg(folder);
        QDir().mkpath(dir);
        QStringList parts;
        for (int index = 0; index < kDocumentsPerFolder; ++index) {
            const bool assembly = index == kDocumentsPerFolder - 1;
            const QString name = assembly ? QStringLiteral("Assembly %1.kam").arg(folder)
                                          : QStringLiteral("Part %1-%2.kpt").arg(folder).arg(index);
            QFile file(dir + QLatin1Char('/') + name);
            if (!file.open(QIODevice::WriteOnly) ||
                file.write(FormatDocumentFile(QFileInfo(name).completeBaseName(),
                                              assembly ? parts : QStringList())) < 0) {
                qFatal("cannot write %s", qPrintable(file.fileName()));
            }
            paths.append(file.fileName());
            parts.append(name);
        }
    }
    return paths;
}

// What a list row needs of a document, read the way the tool reads it.
qint64 ReadRow(MirrowServer& server, const QString& path) {
    const auto document = server.Open(path);
    qint64 sink = document->IsReserved() ? 1 : 0;
    sink += document->ReservedBy().size();
    sink += document->ReservedTime().isValid() ? 1 : 0;
    sink += document->ReservedVersion();
    sink += document->DisplayName().size();
    sink += document->FullFileName().size();
    return sink;
}

double MicrosecondsEach(const QElapsedTimer& timer, int count) {
    return static_cast<double>(timer.nsecsElapsed()) / 1000.0 / count;
}

// The floor of a committed reservation or release: one committed single-row UPDATE of a table
// like the store's, holding the same documents (and on PostgreSQL one more round trip, a
// `SELECT 1`, for the state the server reads back).
class UpdateFloor {
public:
    UpdateFloor(std::unique_ptr<FloorDatabase> database, const QStringList& paths,
                bool withRoundTrip)
        : database_(std::move(database)), withRoundTrip_(withRoundTrip) {
        database_->Exec(QStringLiteral(
            "CREATE TABLE bench_floor (path TEXT PRIMARY KEY, version INTEGER NOT NULL, "
            "reserved_by TEXT, reserved_at BIGINT)"));
        database_->Exec(QStringLiteral("BEGIN"));
        database_->Prepare(
            "insert", QStringLiteral("INSERT INTO bench_floor (path, version) VALUES ($1, 1)"));
        for (const QString& path : paths) {
            database_->Run("insert", {CanonicalPath(path).toUtf8()});
        }
        database_->Exec(QStringLiteral("COMMIT"));
        database_->Prepare("update", QStringLiteral("UPDATE bench_floor SET reserved_by = $1, "
                                                    "reserved_at = $2 WHERE path = $3"));
        database_->Prepare("round trip", QStringLiteral("SELECT 1"));
    }

    // Microseconds each for updating `paths`, each update committed on its own.
    double TimeUpdates(const QStringList& paths, int round) {
        std::vector<QByteArray> keys;
        for (const QString& path : paths) {
            keys.push_back(CanonicalPath(path).toUtf8());
        }
        const QByteArray user = QStringLiteral("bench %1").arg(round).toUtf8();
        QElapsedTimer timer;
        timer.start();
        for (const QByteArray& key : keys) {
            database_->Run("update", {user, QByteArray::number(timer.nsecsElapsed()), key});
            if (withRoundTrip_) {
                database_->Run("round trip", {});
            }
        }
        return MicrosecondsEach(timer, static_cast<int>(keys.size()));
    }

private:
    std::unique_ptr<FloorDatabase> database_;
    bool withRoundTrip_;
};

// What one store is measured in and against.
struct Store {
    QString name;      // "SQLite" or "PostgreSQL"
    QString home;      // the server's home folder
    QString database;  // "" for the home's SQLite file
    std::function<std::unique_ptr<FloorDatabase>()> floorConnection;
    double reservationGoal;  // the most a reserve or a release may take, in floors
};

std::shared_ptr<MirrowServer> ServerOn(const Store& store, const QString& database,
                                       const QString& project) {
    auto server = std::make_shared<MirrowServer>(MirrowStore::Open(store.home, database));
    server->ProjectManager().SetActiveProjectFile(project);
    server->SetUserName(QStringLiteral("bench"));
    return server;
}

QString Label(const Store& store, const QString& figure) {
    return store.name + QStringLiteral(": ") + figure;
}

// The documents of a round of reservations: never reserved before, none of them a colleague's.
QStringList ReservationPaths(const QStringList& paths, int round) {
    QStringList chosen;
    for (int index = 0; index < kReservationsPerRound; ++index) {
        chosen.append(paths.at(index * 10 + 1 + round));
    }
    return chosen;
}

void OpenFigures(const Store& store, MirrowServer& server, const QStringList& paths) {
    qint64 sink = 0;
    for (const QString& path : paths) {  // warms the file-system cache and the store's pages
        sink += ReadRow(server, path);
    }
    Rounds opens;
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        for (const QString& path : paths) {
            sink += ReadRow(server, path);
        }
        opens.push_back(MicrosecondsEach(timer, paths.size()));
    }
    gSink = sink;
    const QString figure = QStringLiteral("open a document and read a list row's fields");
    if (store.database.isEmpty()) {
        Figure(Label(store, figure), opens, QStringLiteral("us"), 50);
    } else {  // its goal is the round trips of a search, counted with the search
        Baseline(Label(store, figure), opens, QStringLiteral("us"));
    }
}

void ReservationFigures(const Store& store, MirrowServer& server, const QStringList& paths) {
    UpdateFloor floor(store.floorConnection(), paths, !store.database.isEmpty());
    Rounds reserves;
    Rounds releases;
    Rounds reservesAgain;
    Rounds floors;
    qsizetype unexpected = 0;
    for (int round = 0; round < kRounds; ++round) {
        const QStringList chosen = ReservationPaths(paths, round);
        std::vector<std::shared_ptr<MirrowDocument>> documents;
        for (const QString& path : chosen) {
            documents.push_back(server.Open(path));
        }
        const auto timeEach = [&](const auto& step) {
            QElapsedTimer timer;
            timer.start();
            for (const auto& document : documents) {
                step(*document);
            }
            return MicrosecondsEach(timer, kReservationsPerRound);
        };
        reserves.push_back(timeEach([](MirrowDocument& doc) { doc.ReserveForWrite(true); }));
        floors.push_back(floor.TimeUpdates(chosen, round));
        releases.push_back(timeEach([](MirrowDocument& doc) { doc.ReleaseReservation(); }));
        // The store now has the documents' rows, as the floor's table had them from the start.
        reservesAgain.push_back(timeEach([](MirrowDocument& doc) { doc.ReserveForWrite(true); }));
        timeEach([](MirrowDocument& doc) { doc.ReleaseReservation(); });
        unexpected += std::count_if(documents.begin(), documents.end(), [](const auto& doc) {
            return doc->IsReserved() || doc->ReservedVersion() != 3;
        });
    }
    FigureAgainstFloor(Label(store, QStringLiteral("reserve a document (committed)")), reserves,
                       floors, QStringLiteral("us"), store.reservationGoal);
    FigureAgainstFloor(Label(store, QStringLiteral("release a document (committed)")), releases,
                       floors, QStringLiteral("us"), store.reservationGoal);
    FigureAgainstFloor(Label(store, QStringLiteral("reserve a document reserved before")),
                       reservesAgain, floors, QStringLiteral("us"), store.reservationGoal);
    if (unexpected > 0) {
        Note(QStringLiteral("%1 documents not released twice to version 3: the %2 figures are void")
                 .arg(unexpected)
                 .arg(store.name));
    }
}

// Round trips of an open, a reserve and a release, counted on the wire on documents that the
// rounds did not use.
void RoundTripFigures(const Store& store, const QStringList& paths, const QString& project) {
    constexpr int kCounted = 100;
    const RoundTripRelay counter(store.database);
    const auto server = ServerOn(store, counter.Setting(), project);
    std::vector<std::shared_ptr<MirrowDocument>> documents;
    const auto countEach = [&](const QString& what, const std::function<void(int)>& step) {
        const long long before = counter.RoundTrips();
        for (int index = 0; index < kCounted; ++index) {
            step(index);
        }
        Baseline(Label(store, QStringLiteral("round trips of one %1").arg(what)),
                 static_cast<double>(counter.RoundTrips() - before) / kCounted, QString());
    };
    countEach(QStringLiteral("open"),
              [&](int index) { documents.push_back(server->Open(paths.at(index * 10 + 7))); });
    countEach(QStringLiteral("reserve"),
              [&](int index) { documents[index]->ReserveForWrite(true); });
    countEach(QStringLiteral("release"),
              [&](int index) { documents[index]->ReleaseReservation(); });
    if (counter.SawEncryptedConnection()) {
        Note(QStringLiteral("the connection was encrypted: the round trips above are void"));
    }
}

// The figures of one store.
void RunStoreFigures(const Store& store, const QStringList& paths, const QString& project) {
    const auto server = ServerOn(store, store.database, project);
    {
        const auto colleague = MirrowStore::Open(store.home, store.database);
        for (int index = 0; index < kReservedByOthers; ++index) {
            const QString& path = paths.at(index * (paths.size() / kReservedByOthers));
            colleague->Documents().Reserve(CanonicalPath(path), QStringLiteral("colleague"), path);
        }
    }
    OpenFigures(store, *server, paths);
    ReservationFigures(store, *server, paths);
    if (!store.database.isEmpty()) {
        try {
            RoundTripFigures(store, paths, project);
        } catch (const MirrowError& error) {
            Note(Label(store, error.Description()));
        }
    }
}

void RunHostBench() {
    QTemporaryDir dir;
    QElapsedTimer timer;
    timer.start();
    const QStringList paths = LayOutTree(dir.filePath(QStringLiteral("designs")));
    Baseline(QStringLiteral("lay out %1 documents").arg(paths.size()),
             static_cast<double>(timer.elapsed()), QStringLiteral("ms"));
    const QString project = WriteBytes(dir.filePath(QStringLiteral("Shared.kpj")),
                                       "[Project Defaults]\nMultiUser=Shared\n");

    const QString floorFile = dir.filePath(QStringLiteral("floor.db"));
    RunStoreFigures({QStringLiteral("SQLite"), dir.filePath(QStringLiteral("home")), QString(),
                     [&] { return FloorDatabase::SqliteWal(floorFile); }, 1.5},
                    paths, project);
    const QString database = BenchDatabase(QStringLiteral("not measured"));
    if (database.isEmpty()) {
        return;
    }
    try {
        const BenchSchema schema(database);
        Note(QStringLiteral("PostgreSQL: ") + ParseDatabaseSetting(schema.Setting()).Description());
        RunStoreFigures(
            {QStringLiteral("PostgreSQL"), dir.filePath(QStringLiteral("pg-home")),
             schema.Setting(), [&] { return FloorDatabase::Postgres(schema.Setting()); }, 1.2},
            paths, project);
    } catch (const MirrowError& error) {
        Note(QStringLiteral("PostgreSQL: not measured: ") + error.Description());
    }
}

const BenchRegistration registration("host", RunHostBench);

}  // namespace
