// The memory of the largest list, each measurement in a process of its own, so that no other
// section's leftovers count: the window started, then File > Open of an assembly that lists
// 32,767 documents, against the same window shown empty.

#include <QAction>
#include <QApplication>
#include <QTemporaryDir>

#include "../tests/support/TestFiles.h"
#include "Bench.h"
#include "Dialogs.h"
#include "ListView.h"
#include "MirrowDocumentFile.h"
#include "MirrowServer.h"
#include "MirrowStore.h"
#include "clsFiles.h"
#include "frmMain.h"

namespace {
constexpr int kRows = clsFiles::kMaxRecords;
constexpr int kPartsPerFolder = 100;
constexpr int kRounds = 3;

// An assembly that references kRows - 1 parts in folders of kPartsPerFolder, with names short
// enough for the assembly to stay within a document's largest size; every fifth part reserved by
// a colleague. Returns the assembly's path.
QString LayOutAssembly(const QString& root, const QString& home) {
    QStringList references;
    const auto colleague = MirrowStore::Open(home);
    for (int part = 1; part < kRows; ++part) {
        const QString reference =
            QStringLiteral("f%1/p%2.kpt").arg(part / kPartsPerFolder).arg(part);
        const QString path = WriteTestFile(
            root + QLatin1Char('/') + reference,
            FormatDocumentFile(QStringLiteral("Part %1 of the engine").arg(part), {}));
        if (part % 5 == 0) {
            colleague->Reserve(DocumentKey(path), QStringLiteral("colleague"), path);
        }
        references.append(reference);
    }
    return WriteTestFile(root + QStringLiteral("/Engine.kam"),
                         FormatDocumentFile(QStringLiteral("Engine"), references));
}

void Settle() {
    for (int pass = 0; pass < 3; ++pass) {
        QApplication::processEvents();
    }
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
    Rounds empty;
    Rounds full;
    double rows = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (const auto& [name, value] :
             RunBenchChild(QStringLiteral("list-memory"), {home, assembly})) {
            if (name == QLatin1String("empty")) {
                empty.push_back(value);
            } else if (name == QLatin1String("full")) {
                full.push_back(value);
            } else if (name == QLatin1String("rows")) {
                rows = value;
            }
        }
    }
    if (full.size() != kRounds || empty.size() != kRounds) {
        Note(QStringLiteral("the memory was not measured"));
        return;
    }
    Baseline(QStringLiteral("the empty window, shown"), empty, QStringLiteral("MB"));
    Baseline(QStringLiteral("rows listed by File > Open"), rows, QString());
    FigureAboveFloor(QStringLiteral("memory with %1 rows (File > Open), own process").arg(kRows),
                     full, empty, QStringLiteral("MB"), 20);
    if (rows != kRows) {
        Note(QStringLiteral("not every document was listed: the figure is void"));
    }
}

BenchRegistration registration("memory", RunMemoryBench);
BenchChildRegistration child("list-memory", MeasureListMemory);
}  // namespace
