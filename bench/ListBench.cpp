#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include "Bench.h"
#include "Dialogs.h"
#include "ListView.h"
#include "MirrowServer.h"
#include "clsFiles.h"
#include "frmMain.h"

namespace {
constexpr int kRows = clsFiles::kMaxRecords;

void FillRecords() {
    gFiles = std::make_unique<clsFiles>();
    for (int i = 0; i < kRows; ++i) {
        auto record = std::make_shared<clsFile>();
        const bool held = i % 3 == 0;
        record->SetCheckedOutBy(held ? QStringLiteral("user%1").arg(i % 17) : kAvailable);
        record->SetCheckedOutTime(held ? QStringLiteral("21.12.2026 10:%1:00").arg(i % 60)
                                       : kAvailable);
        record->SetCheckedOutVersion(held ? QString::number(i % 40) : kAvailable);
        record->SetBrowserName(QStringLiteral("Part %1").arg((i * 7919) % kRows));
        record->SetFileName(QStringLiteral("part%1.kpt").arg((i * 7919) % kRows));
        record->SetFilePath(QStringLiteral("/projects/engine/sub%1").arg(i % 50));
        gFiles->Add(record);
    }
}

double Milliseconds(const std::function<void()>& step) {
    QElapsedTimer timer;
    timer.start();
    step();
    QApplication::processEvents();
    return timer.nsecsElapsed() / 1e6;
}

void RunListBench() {
    QTemporaryDir home;
    qputenv("KORVANE_MIRROW_HOME", home.path().toLocal8Bit());
    DialogScript::Start();
    DialogScript::AnswerButton(BoxAnswer::OK);  // the backup warning
    double startup = 0;
    auto window = std::make_unique<frmMain>();
    startup = Milliseconds([&] {
        window->Load();
        window->show();
    });
    Figure("start-up to the window shown, ms", startup, "ms", 500);

    const double emptyWindow = ResidentMegabytes();
    FillRecords();
    ListView& list = *window->ListViewFiles;
    Figure("fill the list with 32,767 records, ms", Milliseconds([&] {
               list.Clear();
               window->FillRowsFromRecords();
           }),
           "ms", 150);
    Figure("memory with the full list above an empty window, MB", ResidentMegabytes() - emptyWindow,
           "MB", 60);
    Figure("sort by a column, ms", Milliseconds([&] { window->SortColumns(list, 3); }), "ms", 100);
    Figure("sort again by the same column (reverse), ms",
           Milliseconds([&] { window->SortColumns(list, 3); }), "ms", 100);
    Figure("select all, ms", Milliseconds([&] { window->SelectAll(); }), "ms", 50);
    Figure("delete all rows selected, ms",
           Milliseconds([&] { window->DeleteSelectedListViewItem(list); }), "ms", 300);

    FillRecords();
    list.Clear();
    window->FillRowsFromRecords();
    for (int row = 1; row <= list.Count(); row += 2) {
        list.SetSelected(row, true);
    }
    Figure("delete every second row selected, ms",
           Milliseconds([&] { window->DeleteSelectedListViewItem(list); }), "ms", 300);
    window.reset();
    gFiles.reset();
    gServer.reset();
    DialogScript::Stop();
}

BenchRegistration registration("list", RunListBench);
}  // namespace
