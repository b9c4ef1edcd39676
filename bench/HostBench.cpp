// The local document server on a generated tree of documents: opening a document for a list
// row, and a committed reservation and release; on the home's SQLite store, and with the shared
// state in PostgreSQL when KORVANE_BENCH_PG (else the tests' KORVANE_TEST_PG) names a database,
// in a PostgreSQL schema of its own that is dropped afterwards.

#include "Bench.h"
#include "MirrowDatabase.h"
#include "MirrowDocumentFile.h"
#include "MirrowServer.h"
#include "MirrowStore.h"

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
constexpr int kRounds = 3;  // each figure is the median round, against the noise of a busy machine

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

double Median(QList<double> values) {
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

double MicrosecondsEach(const QElapsedTimer& timer, int count) {
    return static_cast<double>(timer.nsecsElapsed()) / 1000.0 / count;
}

// A PostgreSQL schema of its own for the benchmark, with the store's tables, dropped at the end.
class BenchSchema {
public:
    explicit BenchSchema(const QString& database)
        : name_(QStringLiteral("mirrow_bench_%1").arg(QCoreApplication::applicationPid())),
          setting_(WithSearchPath(database, name_)) {
        Exec(database, QStringLiteral("CREATE SCHEMA %1").arg(name_));
        MirrowStore::CreateDatabaseSchema(setting_);
    }
    ~BenchSchema() {
        try {
            Exec(setting_, QStringLiteral("DROP SCHEMA %1 CASCADE").arg(name_));
        } catch (const MirrowError& error) {
            std::printf("  the schema %s is left behind: %s\n", qPrintable(name_), error.what());
        }
    }
    BenchSchema(const BenchSchema&) = delete;
    BenchSchema& operator=(const BenchSchema&) = delete;
    QString Setting() const { return setting_; }

private:
    static void Exec(const QString& database, const QString& sql) {
        const DatabaseSetting setting = ParseDatabaseSetting(database);
        {
            QSqlDatabase db = AddDatabaseConnection(setting, QStringLiteral("bench"));
            QSqlQuery query(db);
            if (!db.open() || !query.exec(QStringLiteral("SET client_min_messages = warning")) ||
                !query.exec(sql)) {
                const QSqlError error = db.isOpen() ? query.lastError() : db.lastError();
                query = QSqlQuery();
                db = QSqlDatabase();
                QSqlDatabase::removeDatabase(QStringLiteral("bench"));
                throw MirrowError(
                    QStringLiteral("\"%1\" on %2 failed: %3")
                        .arg(sql, setting.Description(), DatabaseReason(error, setting)));
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("bench"));
    }

    QString name_;
    QString setting_;
};

// The figures of one store: `database` "" is the home's SQLite file.
void RunStoreFigures(const QString& storeName, const QString& home, const QString& database,
                     const QStringList& paths, const QString& project) {
    QElapsedTimer timer;
    const auto server = std::make_unique<MirrowServer>(MirrowStore::Open(home, database));
    server->ProjectManager().SetActiveProjectFile(project);
    server->SetUserName(QStringLiteral("bench"));
    {
        const auto colleague = MirrowStore::Open(home, database);
        for (int index = 0; index < kReservedByOthers; ++index) {
            const QString& path = paths.at(index * (paths.size() / kReservedByOthers));
            colleague->Reserve(DocumentKey(path), QStringLiteral("colleague"), path);
        }
    }
    const auto label = [&](const char* figure) {
        return storeName + QStringLiteral(": ") + QLatin1String(figure);
    };

    qint64 sink = 0;
    for (const QString& path : paths) {  // warms the file-system cache and the store's pages
        sink += ReadRow(*server, path);
    }
    QList<double> opens;
    for (int round = 0; round < kRounds; ++round) {
        timer.start();
        for (const QString& path : paths) {
            sink += ReadRow(*server, path);
        }
        opens.append(MicrosecondsEach(timer, paths.size()));
    }
    Figure(label("open a document and read a list row's fields"), Median(opens),
           QStringLiteral("us"), 50);

    QList<double> reserves;
    QList<double> releases;
    qsizetype unexpected = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Documents never reserved before, none of them a colleague's.
        std::vector<std::shared_ptr<MirrowDocument>> documents;
        for (int index = 0; index < kReservationsPerRound; ++index) {
            documents.push_back(server->Open(paths.at(index * 10 + 1 + round)));
        }
        timer.restart();
        for (const auto& document : documents) {
            document->ReserveForWrite(true);
        }
        reserves.append(MicrosecondsEach(timer, kReservationsPerRound));
        timer.restart();
        for (const auto& document : documents) {
            document->ReleaseReservation();
        }
        releases.append(MicrosecondsEach(timer, kReservationsPerRound));
        unexpected += std::count_if(documents.begin(), documents.end(), [](const auto& doc) {
            return doc->IsReserved() || doc->ReservedVersion() != 2;
        });
    }
    Figure(label("reserve a document (committed)"), Median(reserves), QStringLiteral("us"), 200);
    Figure(label("release a document (committed)"), Median(releases), QStringLiteral("us"), 200);
    gSink = sink;
    if (unexpected > 0) {
        std::printf("  %lld documents not released to version 2: the %s figures are void\n",
                    static_cast<long long>(unexpected), qPrintable(storeName));
    }
}

void RunHostBench() {
    QTemporaryDir dir;
    QElapsedTimer timer;
    timer.start();
    const QStringList paths = LayOutTree(dir.filePath(QStringLiteral("designs")));
    Baseline(QStringLiteral("lay out %1 documents").arg(paths.size()),
             static_cast<double>(timer.elapsed()), QStringLiteral("ms"));
    const QString project = dir.filePath(QStringLiteral("Shared.kpj"));
    QFile projectFile(project);
    if (!projectFile.open(QIODevice::WriteOnly) ||
        projectFile.write("[Project Defaults]\nMultiUser=Shared\n") < 0) {
        qFatal("cannot write %s", qPrintable(project));
    }
    projectFile.close();

    RunStoreFigures(QStringLiteral("SQLite"), dir.filePath(QStringLiteral("home")), QString(),
                    paths, project);
    QString database = qEnvironmentVariable("KORVANE_BENCH_PG");
    if (database.isEmpty()) {
        database = qEnvironmentVariable("KORVANE_TEST_PG");
    }
    if (database.isEmpty()) {
        std::printf(
            "  PostgreSQL: not measured; KORVANE_BENCH_PG names a database to measure "
            "in (scripts/start-test-postgres.sh starts one)\n");
        return;
    }
    try {
        const BenchSchema schema(database);
        std::printf("  PostgreSQL: %s\n",
                    qPrintable(ParseDatabaseSetting(schema.Setting()).Description()));
        RunStoreFigures(QStringLiteral("PostgreSQL"), dir.filePath(QStringLiteral("pg-home")),
                        schema.Setting(), paths, project);
    } catch (const MirrowError& error) {
        std::printf("  PostgreSQL: not measured: %s\n", error.what());
    }
}

const BenchRegistration registration("host", RunHostBench);

}  // namespace
