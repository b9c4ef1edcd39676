// Saving the largest list: the text report and the workbook of 32,767 rows, and the memory that
// writing them takes beyond the list itself.

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QWidget>
#include <algorithm>
#include <vector>

#include "Bench.h"
#include "FileFormats.h"
#include "ListView.h"

namespace {

constexpr int kRows = 32767;
constexpr int kRounds = 5;

// Rows like a search of a large design tree: every fifth document reserved, long paths, a
// non-Latin browser name now and then, so the workbook holds 16-bit strings too.
std::vector<ListItem> LargeList() {
    std::vector<ListItem> items;
    items.reserve(kRows);
    for (int i = 1; i <= kRows; ++i) {
        const bool reserved = i % 5 == 0;
        const QString n = QString::number(i);
        ListItem item;
        item.key = QStringLiteral("A") + n;
        item.text =
            reserved ? QStringLiteral("designer %1").arg(i % 17) : QStringLiteral("available");
        item.subItems = {reserved ? QStringLiteral("2024-03-%1 10:15:00").arg(i % 28 + 1)
                                  : QStringLiteral("available"),
                         QStringLiteral("Part %1.kpt").arg(i),
                         QStringLiteral("/srv/designs/Project %1/Assembly %2/Subassembly %3")
                             .arg(i % 40)
                             .arg(i % 400)
                             .arg(i),
                         i % 9 == 0 ? QString::fromUtf8("Gehäuse € %1").arg(i)
                                    : QStringLiteral("Part %1").arg(i),
                         reserved ? QString::number(i % 30) : QStringLiteral("available")};
        item.checked = reserved;
        items.push_back(std::move(item));
    }
    return items;
}

// The largest resident set since the last reset, in MB; the kernel resets it on request.
void ResetPeakMemory() {
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly)) {
        clearRefs.write("5");
    }
}

double PeakMegabytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const auto match = QRegularExpression(QStringLiteral("VmHWM:\\s+(\\d+) kB"))
                           .match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toDouble() / 1024.0 : 0;
}

struct WriteFigures {
    double medianMs = 0;
    double peakAboveListMb = 0;
};

// The median time of a few writes, and the highest memory any of them took above `listMb`.
template <typename Write>
WriteFigures Measure(double listMb, Write write) {
    std::vector<double> times;
    double peakAbove = 0;
    for (int round = 0; round < kRounds; ++round) {
        ResetPeakMemory();
        QElapsedTimer timer;
        timer.start();
        write();
        times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        peakAbove = std::max(peakAbove, PeakMegabytes() - listMb);
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], peakAbove};
}

void RunReportsBench() {
    QTemporaryDir folder;
    QWidget window;
    ListView list(&window);
    list.AddItems(LargeList());
    const QString textPath = folder.filePath(QStringLiteral("Tessaly Report.txt"));
    const QString workbookPath = folder.filePath(QStringLiteral("Tessaly Report.xls"));

    const double listMb = ResidentMegabytes();
    const WriteFigures text = Measure(listMb, [&] { WriteTextReport(window, list, textPath); });
    const WriteFigures workbook =
        Measure(listMb, [&] { WriteSpreadsheetReport(window, list, workbookPath); });
    Figure(QStringLiteral("text report of %1 rows, ms (median of %2)").arg(kRows).arg(kRounds),
           text.medianMs, QStringLiteral("ms"), 100);
    Figure(QStringLiteral("workbook of %1 rows, ms (median of %2)").arg(kRows).arg(kRounds),
           workbook.medianMs, QStringLiteral("ms"), 300);
    Figure(QStringLiteral("memory while writing the text report, above the list, MB"),
           text.peakAboveListMb, QStringLiteral("MB"), 50);
    Figure(QStringLiteral("memory while writing the workbook, above the list, MB"),
           workbook.peakAboveListMb, QStringLiteral("MB"), 50);
    Baseline(QStringLiteral("text report size, MB"),
             static_cast<double>(QFileInfo(textPath).size()) / 1048576.0, QStringLiteral("MB"));
    Baseline(QStringLiteral("workbook size, MB"),
             static_cast<double>(QFileInfo(workbookPath).size()) / 1048576.0, QStringLiteral("MB"));
}

BenchRegistration registration("reports", RunReportsBench);
}  // namespace
