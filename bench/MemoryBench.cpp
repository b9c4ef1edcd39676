// The memory of the largest list, each measurement in a process of its own, so that no other
// section's leftovers count: the window started, then File > Open of an assembly that lists
// 32,767 documents, against the same window shown empty.

#include <malloc.h>
#include <QAction>
#include <QApplication>
#include <QTemporaryDir>
#include <functional>
#include <map>

#include "Bench.h"
#include "BenchDocuments.h"
#include "Dialogs.h"
#include "ListView.h"
#include "MirrowDocumentFile.h"
#include "MirrowServer.h"
#include "MirrowStore.h"
#include "StoreDocuments.h"
#include "clsFiles.h"
#include "frmMain.h"

namespace {
constexpr int kRows = clsFiles::kMaxRecords;
constexpr size_t kRounds = 3;

// An assembly that references kRows - 1 parts, every fifth reserved by a colleague. Returns the
// assembly's path.
QString LayOutAssembly(const QString& root, const QString& home) {
    const auto colleague = MirrowStore::Open(home);
    int part = 0;
    return LayOutAssemblyOfParts(root, kRows - 1, [&](const QString& path) {
        if (++part % 5 == 0) {
            colleague->Documents().Reserve(CanonicalPath(path), QStringLiteral("colleague"), path);
        }
    });
}

void Settle() {
    for (int pass = 0; pass < 3; ++pass) {
        QApplication::processEvents();
    }
}

// Where the memory goes: what each step gives back to the system, the allocator's free memory
// first.
void ReportShares(frmMain& window) {
    const auto returned = [](const std::function<void()>& step) {
        const double before = ResidentMegabytes();
        step();
        malloc_trim(0);
        return before - ResidentMegabytes();
    };
    ChildResult(QStringLiteral("free"), returned([] {}));
    ChildResult(QStringLiteral("row"), returned([&] { window.ListViewFiles->Clear(); }));
    ChildResult(QStringLiteral("record"), returned([] { gFiles->Clear(); }));
}

// The child: arguments home and assembly.
int MeasureListMemory(const QStringList& arguments) {
    if (arguments.size() != 2) {
        return 2;
    }
    qputenv("KORVANE_MIRROW_HOME", arguments.at(0).toLocal8Bit());
    DialogScript::Start();
    DialogScript::AnswerButton(BoxAnswer::OK);  // the backup warning
    auto window = std::make_unique<frmMain>();
    if (!window->Load()) {
        return 1;
    }
    window->show();
    Settle();
    ChildResult(QStringLiteral("empty"), ResidentMegabytes());
    DialogScript::Answer(ScriptedAnswer::File(arguments.at(1)));
    window->mnuOpen->trigger();
    Settle();
    ChildResult(QStringLiteral("full"), ResidentMegabytes());
    ChildResult(QStringLiteral("rows"), window->ListViewFiles->Count());
    ReportShares(*window);
    // The server and the records go before the application does.
    window.reset();
    gFiles.reset();
    gServer.reset();
    DialogScript::Stop();
    return 0;
}

void RunMemoryBench() {
    QTemporaryDir dir;
    const QString home = dir.filePath(QStringLiteral("home"));
    const QString assembly = LayOutAssembly(dir.filePath(QStringLiteral("designs")), home);
    std::map<QString, Rounds> results;
    for (size_t round = 0; round < kRounds; ++round) {
        for (const auto& [name, value] :
             RunBenchChild(QStringLiteral("list-memory"), {home, assembly})) {
            results[name].push_back(value);
        }
    }
    const auto of = [&](const char* name) -> const Rounds& { return results[QLatin1String(name)]; };
    for (const char* name : {"empty", "full", "rows", "free", "row", "record"}) {
        if (of(name).size() != kRounds) {
            Note(QStringLiteral("the memory was not measured"));
            return;
        }
    }
    const double rows = Median(of("rows"));
    Baseline(QStringLiteral("the empty window, shown"), of("empty"), QStringLiteral("MB"));
    Baseline(QStringLiteral("rows listed by File > Open"), rows, QString());
    FigureAboveFloor(QStringLiteral("memory with %1 rows (File > Open), own process").arg(kRows),
                     of("full"), of("empty"), QStringLiteral("MB"), 20);
    Baseline(QStringLiteral("  of it freed, kept by the allocator"), of("free"),
             QStringLiteral("MB"));
    Baseline(QStringLiteral("  of it the rows' own (their texts are the records')"), of("row"),
             QStringLiteral("MB"));
    Baseline(QStringLiteral("  of it the records and their texts"), of("record"),
             QStringLiteral("MB"));
    Rounds rest;
    for (size_t round = 0; round < kRounds; ++round) {
        rest.push_back(of("full")[round] - of("empty")[round] - of("free")[round] -
                       of("row")[round] - of("record")[round]);
    }
    Baseline(QStringLiteral("  of it the rest, kept after both are gone"), rest,
             QStringLiteral("MB"));
    if (rows != kRows) {
        Note(QStringLiteral("not every document was listed: the figure is void"));
    }
}

BenchRegistration registration("memory", RunMemoryBench);
BenchChildRegistration child("list-memory", MeasureListMemory);
}  // namespace
