// View > Refresh and View > Follow Changes on the largest list (32,767 rows, each a real
// document), in the window, while a colleague's session changes reservations: on the home's
// SQLite store and, when a PostgreSQL database is given, on the shared state there.

#include <sys/resource.h>
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include "Bench.h"
#include "BenchDatabases.h"
#include "BenchDocuments.h"
#include "Dialogs.h"
#include "FileProcessing.h"
#include "ListView.h"
#include "MirrowDocumentFile.h"
#include "MirrowServer.h"
#include "MirrowStore.h"
#include "StoreDocuments.h"
#include "clsFiles.h"
#include "frmMain.h"

namespace {
constexpr int kRows = clsFiles::kMaxRecords;
constexpr int kChangedEvery = 10;  // a refresh round finds every tenth document changed
constexpr int kRounds = 3;
constexpr int kIdleMs = 2000;
const QString kColleague = QStringLiteral("colleague");

// Processor time of the whole process, in ms.
double CpuMilliseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) * 1000.0 +
               static_cast<double>(time.tv_usec) / 1000.0;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Processor time per second while the window's events run for kIdleMs and nothing changes.
double IdleCpuPerSecond() {
    QEventLoop loop;
    QTimer::singleShot(kIdleMs, &loop, &QEventLoop::quit);
    const double before = CpuMilliseconds();
    loop.exec();
    return (CpuMilliseconds() - before) * 1000.0 / kIdleMs;
}

// Milliseconds until `done` holds, with the window's events running.
double MillisecondsUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 60000) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

// Switches following on and waits for its first look, which reads the rows once.
void StartFollowing(frmMain& window) {
    QEventLoop loop;
    QObject::connect(&window, &frmMain::RowsRefreshed, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    window.mnuFollowChanges->trigger();
    loop.exec();
}

// The colleague takes every tenth document in even rounds and gives them back in odd ones.
void ColleagueChanges(MirrowStore& colleague, const QStringList& paths, int round) {
    for (int index = 0; index < paths.size(); index += kChangedEvery) {
        const QString key = CanonicalPath(paths.at(index));
        if (round % 2 == 0) {
            colleague.Documents().Reserve(key, kColleague, paths.at(index));
        } else {
            colleague.Documents().Release(key, kColleague, paths.at(index));
        }
    }
}

// The floor of a row: the server opening its document and reading the fields a row shows.
qint64 OpenEvery(const QStringList& paths) {
    qint64 sink = 0;
    for (const QString& path : paths) {
        const auto document = gServer->Open(path);
        sink += document->ReservedBy().size() + document->ReservedVersion() +
                (document->ReservedTime().isValid() ? 1 : 0);
    }
    return sink;
}

void RefreshFigure(const QString& store, frmMain& window, MirrowStore& colleague,
                   const QStringList& paths) {
    Rounds refresh;
    Rounds floor;
    const int changed = (kRows + kChangedEvery - 1) / kChangedEvery;
    bool void_ = false;
    for (int round = 0; round < kRounds; ++round) {
        ColleagueChanges(colleague, paths, round);
        refresh.push_back(Milliseconds([&] {
                              window.mnuRefresh->trigger();
                              QApplication::processEvents();
                          }) *
                          1000.0 / kRows);
        void_ = void_ ||
                RowsShowing(*window.ListViewFiles, kColleague) != (round % 2 == 0 ? changed : 0);
        qint64 sink = 0;
        floor.push_back(Milliseconds([&] { sink = OpenEvery(paths); }) * 1000.0 / kRows);
        void_ = void_ || sink == 0;
    }
    FigureAgainstFloor(store + QStringLiteral(": refresh 32,767 rows, a tenth changed; a row / "
                                              "an open"),
                       refresh, floor, QStringLiteral("us"), 1.3);
    if (void_ || !DialogScript::Shown().isEmpty()) {
        Note(store + QStringLiteral(": the rows did not show the colleague's changes: the refresh "
                                    "figure is void"));
    }
}

void IdleFigure(const QString& store, frmMain& window) {
    Rounds following;
    Rounds notFollowing;
    for (int round = 0; round < kRounds; ++round) {
        StartFollowing(window);
        following.push_back(IdleCpuPerSecond());
        window.mnuFollowChanges->trigger();  // off
        notFollowing.push_back(IdleCpuPerSecond());
    }
    FigureAboveFloor(store + QStringLiteral(": following 32,767 rows while nothing changes, "
                                            "processor time a second"),
                     following, notFollowing, QStringLiteral("ms"), 1.0);
}

// From the colleague's committed change to the row showing it, the whole list read again.
void LatencyFigure(const QString& store, frmMain& window, MirrowStore& colleague,
                   const QStringList& paths, const QString& rows) {
    StartFollowing(window);
    const ListView& list = *window.ListViewFiles;
    Rounds shown;
    for (int round = 0; round < kRounds; ++round) {
        const int position = 2 + round * (list.Count() / kRounds);  // in the order of `paths`
        const QString path = paths.at(position - 1);
        colleague.Documents().Reserve(CanonicalPath(path), kColleague, path);
        shown.push_back(MillisecondsUntil([&] { return list.Text(position) == kColleague; }));
    }
    window.mnuFollowChanges->trigger();
    Figure(store + QStringLiteral(": a colleague's change shows while following %1 rows").arg(rows),
           shown, QStringLiteral("ms"), 1000);
}

void ListDocuments(frmMain& window, const QStringList& paths) {
    gFiles->Clear();
    window.ListViewFiles->Clear();
    for (const QString& path : paths) {
        AddDocumentRecord(*gServer->Open(path));
    }
    window.FillRowsFromRecords();
    QApplication::processEvents();
}

void RunStoreFigures(const QString& store, const QString& home, const QString& database,
                     const QStringList& paths) {
    gServer = std::make_unique<MirrowServer>(MirrowStore::Open(home, database));
    gFiles = std::make_unique<clsFiles>();
    const auto colleague = MirrowStore::Open(home, database);
    {
        frmMain window;
        window.show();
        ListDocuments(window, paths);
        RefreshFigure(store, window, *colleague, paths);
        IdleFigure(store, window);
        LatencyFigure(store, window, *colleague, paths, QStringLiteral("32,767"));
        const QStringList typical = paths.mid(kRows - 1000);  // none of them changed yet
        ListDocuments(window, typical);
        LatencyFigure(store, window, *colleague, typical, QStringLiteral("1,000"));
    }
    gFiles.reset();
    gServer.reset();
}

void RunFollowBench() {
    QTemporaryDir dir;
    DialogScript::Start();
    QStringList paths;
    Baseline(QStringLiteral("lay out 32,767 documents"), Milliseconds([&] {
                 paths = LayOutPartDocuments(dir.filePath(QStringLiteral("designs")), kRows);
             }),
             QStringLiteral("ms"));
    RunStoreFigures(QStringLiteral("SQLite"), dir.filePath(QStringLiteral("home")), QString(),
                    paths);
    const QString database = BenchDatabase(QStringLiteral("not measured"));
    if (!database.isEmpty()) {
        try {
            const BenchSchema schema(database);
            RunStoreFigures(QStringLiteral("PostgreSQL"), dir.filePath(QStringLiteral("pg-home")),
                            schema.Setting(), paths);
        } catch (const MirrowError& error) {
            Note(QStringLiteral("PostgreSQL: not measured: ") + error.Description());
        }
    }
    DialogScript::Stop();
}

const BenchRegistration registration("follow", RunFollowBench);

}  // namespace
