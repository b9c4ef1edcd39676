// Saving the largest list: the text report and the workbook of 32,767 rows, and the memory that
// writing them takes beyond the list itself.

#include <fcntl.h>
#include <unistd.h>
#include <QFile>
#include <QFileInfo>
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

// The floor of a report: the same bytes written to a new file beside the target, synced and
// renamed over it.
void WriteSyncRename(const QByteArray& bytes, const QString& target) {
    const QByteArray path = QFile::encodeName(target);
    const QByteArray temporary = path + ".new";
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written = fd >= 0;
    for (qsizetype at = 0; written && at < bytes.size();) {
        const ssize_t count =
            ::write(fd, bytes.constData() + at, static_cast<size_t>(bytes.size() - at));
        written = count > 0;
        at += count;
    }
    if (!written || ::fsync(fd) != 0 || ::close(fd) != 0 ||
        ::rename(temporary.constData(), path.constData()) != 0) {
        qFatal("cannot write %s", temporary.constData());
    }
}

QByteArray ReadBack(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("cannot read %s", qPrintable(path));
    }
    return file.readAll();
}

struct WriteFigures {
    Rounds write;
    Rounds floor;
    double peakAboveListMb = 0;
};

// Writes of the report in rounds, each followed by its floor; and the highest memory any write
// took above `listMb`.
WriteFigures Measure(double listMb, const QString& path, const std::function<void()>& write) {
    WriteFigures figures;
    const QString floorPath = path + QStringLiteral(".floor");
    for (int round = 0; round < kRounds; ++round) {
        ResetPeakResident();
        figures.write.push_back(Milliseconds(write));
        figures.peakAboveListMb =
            std::max(figures.peakAboveListMb, PeakResidentMegabytes() - listMb);
        const QByteArray bytes = ReadBack(path);
        figures.floor.push_back(Milliseconds([&] { WriteSyncRename(bytes, floorPath); }));
    }
    return figures;
}

void RunReportsBench() {
    QTemporaryDir folder;
    QWidget window;
    ListView list(&window);
    list.AddItems(LargeList());
    const QString textPath = folder.filePath(QStringLiteral("Tessaly Report.txt"));
    const QString workbookPath = folder.filePath(QStringLiteral("Tessaly Report.xls"));

    const double listMb = ResidentMegabytes();
    const WriteFigures text =
        Measure(listMb, textPath, [&] { WriteTextReport(window, list, textPath); });
    const WriteFigures workbook =
        Measure(listMb, workbookPath, [&] { WriteSpreadsheetReport(window, list, workbookPath); });
    FigureAgainstFloor(QStringLiteral("text report of %1 rows").arg(kRows), text.write, text.floor,
                       QStringLiteral("ms"), 2);
    FigureAgainstFloor(QStringLiteral("workbook of %1 rows").arg(kRows), workbook.write,
                       workbook.floor, QStringLiteral("ms"), 2);
    Figure(QStringLiteral("memory while writing the text report, above the list"),
           text.peakAboveListMb, QStringLiteral("MB"), 50);
    Figure(QStringLiteral("memory while writing the workbook, above the list"),
           workbook.peakAboveListMb, QStringLiteral("MB"), 50);
    Baseline(QStringLiteral("text report size"),
             static_cast<double>(QFileInfo(textPath).size()) / 1048576.0, QStringLiteral("MB"));
    Baseline(QStringLiteral("workbook size"),
             static_cast<double>(QFileInfo(workbookPath).size()) / 1048576.0, QStringLiteral("MB"));
}

BenchRegistration registration("reports", RunReportsBench);
}  // namespace
