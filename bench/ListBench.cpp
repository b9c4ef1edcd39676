// The window's list of 32,767 records (the most the collection holds): fill, sort, select all and
// delete, each against the least that Qt's own table does for the same rows in the same process.

#include <QAbstractTableModel>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMimeData>
#include <QTableView>
#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <numeric>

#include "Bench.h"
#include "Dialogs.h"
#include "Disposal.h"
#include "ListView.h"
#include "MirrowServer.h"
#include "clsFiles.h"
#include "frmMain.h"

namespace {
// The size of both lists in each round. The file-name scatter in FillRecords depends on this value
// too.
constexpr int kRows = clsFiles::kMaxRecords;
constexpr int kRounds = 5;
constexpr int kFileNameColumn = 2;  // 0-based; the window's column 3, "File Name"

// Every third record reserved, 50 folders, file names in a scattered order.
void FillRecords() {
    // Replaces the global collection, so records left from an earlier round don't add to the new
    // ones. The callers do this outside the timed steps.
    gFiles = std::make_unique<clsFiles>();
    for (int i = 0; i < kRows; ++i) {
        auto record = std::make_shared<clsFile>();
        const bool held = i % 3 == 0;
        // Record 0 is held, 1 and 2 are free, 3 is held by "user3" at 10:3:00 with "3" as its
        // third text. A free record carries the mark in all three places, and MinimalModel::Fill
        // tells the two kinds apart by it.
        record->SetReservation(
            {held ? QStringLiteral("user%1").arg(i % 17) : kFreeDocumentMark,
             held ? QStringLiteral("21.12.2026 10:%1:00").arg(i % 60) : kFreeDocumentMark,
             held ? QString::number(i % 40) : kFreeDocumentMark});
        // 7919 shares no factor with 32,767, so the product modulo kRows gives each number from 0
        // to 32,766 exactly once: i = 1 gives 7919, i = 5 gives 39,595 - 32,767 = 6828. No two
        // file names are equal, and the largest product, about 259 million, still fits an int.
        record->SetBrowserName(QStringLiteral("Part %1").arg((i * 7919) % kRows));
        record->SetFileName(QStringLiteral("part%1.kpt").arg((i * 7919) % kRows));
        record->SetFilePath(QStringLiteral("/projects/engine/sub%1").arg(i % 50));
        gFiles->Add(record);
    }
}

// What the clipboard holds of its text and HTML.
double ClipboardMegabytes() {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (!data) {
        return 0;
    }
    // A format the clipboard doesn't hold comes back as an empty array and adds 0.
    const qsizetype bytes = data->data(QStringLiteral("text/plain")).size() +
                            data->data(QStringLiteral("text/html")).size();
    return double(bytes) / (1024.0 * 1024.0);
}

// A step and the window's pending events after it (the repaint).
double Painted(const std::function<void()>& step) {
    // The events are processed inside the timed function; otherwise the repaint a step merely
    // queues would fall into the next measurement.
    return Milliseconds([&] {
        step();
        QApplication::processEvents();
    });
}

// The floor: a plain table model of the records' six texts and the check box, sorted the way
// the window sorts (letter case ignored, stable), in a plain QTableView set up like the
// window's list.
class MinimalModel : public QAbstractTableModel {
public:
    // A valid parent means a cell, and cells of a table have no children, hence 0 here and in
    // columnCount.
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : 6;
    }
    QVariant data(const QModelIndex& index, int role) const override {
        const Row& row = rows_[static_cast<size_t>(index.row())];
        if (role == Qt::DisplayRole) {
            return row.texts[static_cast<size_t>(index.column())];
        }
        if (role == Qt::CheckStateRole && index.column() == 0) {
            return row.checked ? Qt::Checked : Qt::Unchecked;
        }
        return {};
    }
    Qt::ItemFlags flags(const QModelIndex&) const override {
        // Without Qt::ItemIsUserCheckable the check box is drawn but a click doesn't change it.
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    }

    void Fill() {
        // The reset makes the view drop its selection and indexes from the round before.
        beginResetModel();
        rows_.clear();
        rows_.reserve(static_cast<size_t>(gFiles->Count()));
        // Positions in gFiles start at 1, rows in the model at 0. The order of the six texts below
        // fixes the columns: the file name must stay at index kFileNameColumn.
        for (int position = 1; position <= gFiles->Count(); ++position) {
            const FileRecord record = gFiles->Item(position);
            rows_.push_back(
                {{record->CheckedOutBy(), record->CheckedOutTime(), record->FileName(),
                  record->FilePath(), record->BrowserName(), record->CheckedOutVersion()},
                 record->CheckedOutBy() != kFreeDocumentMark});
        }
        endResetModel();
    }

    void sort(int column, Qt::SortOrder order) override {
        emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        // Each key is folded once here rather than in every comparison. The keys are indexed by
        // the old row, and the sort moves row numbers, not rows or keys.
        std::vector<QString> keys;
        keys.reserve(rows_.size());
        for (const Row& row : rows_) {
            keys.push_back(row.texts[static_cast<size_t>(column)].toCaseFolded());
        }
        std::vector<int> oldRows(rows_.size());
        std::iota(oldRows.begin(), oldRows.end(), 0);
        // Descending swaps the operands instead of reversing the result, so rows with equal keys
        // keep their order in both directions.
        std::stable_sort(oldRows.begin(), oldRows.end(), [&](int a, int b) {
            return order == Qt::AscendingOrder
                       ? keys[static_cast<size_t>(a)] < keys[static_cast<size_t>(b)]
                       : keys[static_cast<size_t>(b)] < keys[static_cast<size_t>(a)];
        });
        std::vector<Row> sorted;
        sorted.reserve(rows_.size());
        // The inverse of oldRows: if oldRows is {2, 0, 1}, old row 2 lands at 0, so newRowOf
        // becomes {1, 2, 0}.
        std::vector<int> newRowOf(rows_.size());
        for (size_t row = 0; row < oldRows.size(); ++row) {
            newRowOf[static_cast<size_t>(oldRows[row])] = static_cast<int>(row);
            sorted.push_back(std::move(rows_[static_cast<size_t>(oldRows[row])]));
        }
        rows_.swap(sorted);
        QModelIndexList after;
        // Read after layoutAboutToBeChanged, because views and selection models may create
        // persistent indexes in answer to it. They must be moved before layoutChanged, or the
        // selection would point at the wrong rows.
        const QModelIndexList before = persistentIndexList();
        for (const QModelIndex& old : before) {
            after.append(index(newRowOf[static_cast<size_t>(old.row())], old.column()));
        }
        changePersistentIndexList(before, after);
        emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    }

    // The selected rows removed, one block of adjacent rows at a time, from the bottom up.
    void RemoveSelected(const QItemSelection& selection) {
        // Plain row numbers are copied first, since the ranges of a selection follow the model as
        // rows go. The blocks must not overlap; selecting by whole rows provides that.
        std::vector<std::pair<int, int>> blocks;
        for (const QItemSelectionRange& range : selection) {
            blocks.emplace_back(range.top(), range.bottom());
        }
        // Sorting through reverse iterators puts the highest block first. With blocks 0-1 and 4-5,
        // removing 4-5 leaves 0-1 where it was; the other way round, 4-5 would have become 2-3.
        std::sort(blocks.rbegin(), blocks.rend());
        for (const auto& [top, bottom] : blocks) {
            beginRemoveRows({}, top, bottom);
            // The bottom row is included, while erase stops before its end: top 2 and bottom 4
            // remove three rows, 2 to 4.
            rows_.erase(rows_.begin() + top, rows_.begin() + bottom + 1);
            endRemoveRows();
        }
    }

private:
    struct Row {
        std::array<QString, 6> texts;
        bool checked;
    };
    std::vector<Row> rows_;
};

class MinimalTable {
public:
    // Takes row height, column widths and size from the window's list, so that both paint a like
    // area. The values are copied and `like` isn't kept, so the table may outlive it.
    explicit MinimalTable(const ListView& like) {
        view_.setModel(&model_);
        view_.setSelectionBehavior(QAbstractItemView::SelectRows);
        view_.setSelectionMode(QAbstractItemView::ExtendedSelection);
        view_.setWordWrap(false);
        view_.verticalHeader()->hide();
        view_.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        view_.verticalHeader()->setDefaultSectionSize(like.verticalHeader()->defaultSectionSize());
        for (int column = 0; column < 6; ++column) {
            view_.setColumnWidth(column, like.columnWidth(column));
        }
        view_.resize(like.size());
        view_.show();
        // Gets the first showing done here, so it doesn't count in the first fill.
        QApplication::processEvents();
    }

    void Fill() { model_.Fill(); }
    // Sorting isn't enabled on the view, so each call runs the model's sort once and a later Fill
    // stays unsorted.
    void Sort(Qt::SortOrder order) { view_.sortByColumn(kFileNameColumn, order); }
    void SelectAll() { view_.selectAll(); }
    void DeleteSelected() { model_.RemoveSelected(view_.selectionModel()->selection()); }

private:
    // Declared before the view so that it is destroyed after it.
    MinimalModel model_;
    QTableView view_;
};

// Every second row of the list selected in one step.
void SelectEverySecondRow(ListView& list) {
    // No two chosen rows are adjacent, so each is a range of its own: 16,384 ranges for 32,767
    // rows. One select call announces them as a single change.
    QItemSelection selection;
    for (int row = 0; row < list.Count(); row += 2) {
        selection.select(list.Model()->index(row, 0), list.Model()->index(row, 5));
    }
    list.selectionModel()->select(selection, QItemSelectionModel::Select);
}

struct Steps {
    Rounds fill, sort, reverse, selectAll, deleteAll;
};

void RunListBench() {
    QTemporaryDir home;
    // Set before the window is created and loaded. The directory is declared first, so it is
    // removed after the window is gone.
    qputenv("KORVANE_MIRROW_HOME", home.path().toLocal8Bit());
    DialogScript::Start();
    DialogScript::AnswerButton(BoxAnswer::OK);  // the backup warning
    auto window = std::make_unique<frmMain>();
    Figure("start-up to the window shown", Painted([&] {
               window->Load();
               window->show();
           }),
           "ms", 500);
    ListView& list = *window->ListViewFiles;
    MinimalTable floor(list);

    Steps tool;
    Steps minimal;
    Rounds deleteAllFreed;
    Rounds copyAll;
    Rounds copiedMegabytes;
    for (int round = 0; round < kRounds; ++round) {
        FillRecords();
        tool.fill.push_back(Painted([&] {
            list.Clear();
            list.SetSorted(false);
            window->FillRowsFromRecords();
        }));
        // The window counts columns from 1, hence the + 1. The second, identical call reverses the
        // order.
        tool.sort.push_back(Painted([&] { window->SortColumns(list, kFileNameColumn + 1); }));
        tool.reverse.push_back(Painted([&] { window->SortColumns(list, kFileNameColumn + 1); }));
        tool.selectAll.push_back(Painted([&] { window->SelectAll(); }));
        copyAll.push_back(Painted([&] { window->mnuCopy_Click(); }));
        // Read and cleared outside the timed steps, so neither the copy nor the delete pays for
        // it.
        copiedMegabytes.push_back(ClipboardMegabytes());
        QGuiApplication::clipboard()->clear();
        tool.deleteAll.push_back(Painted([&] { window->DeleteSelectedListViewItem(list); }));
        // What the delete let go of is destroyed aside; the floor's rounds start once it is.
        deleteAllFreed.push_back(tool.deleteAll.back() + Milliseconds(Disposal::WaitUntilDone));
        // The window sorts ascending again at the first click of the next round.
        list.SetSortKey(0);

        FillRecords();  // deleting the rows took the records too
        minimal.fill.push_back(Painted([&] { floor.Fill(); }));
        minimal.sort.push_back(Painted([&] { floor.Sort(Qt::AscendingOrder); }));
        minimal.reverse.push_back(Painted([&] { floor.Sort(Qt::DescendingOrder); }));
        minimal.selectAll.push_back(Painted([&] { floor.SelectAll(); }));
        minimal.deleteAll.push_back(Painted([&] { floor.DeleteSelected(); }));
    }
    const auto figure = [](const char* name, const Rounds& value, const Rounds& floorValue) {
        FigureAgainstFloor(QLatin1String(name), value, floorValue, QStringLiteral("ms"), 2);
    };
    figure("fill the list with 32,767 records", tool.fill, minimal.fill);
    figure("sort by a column", tool.sort, minimal.sort);
    figure("sort again by the same column (reverse)", tool.reverse, minimal.reverse);
    figure("select all", tool.selectAll, minimal.selectAll);
    figure("delete all rows selected", tool.deleteAll, minimal.deleteAll);
    Baseline("delete all, until what it let go of is destroyed aside", deleteAllFreed, "ms");
    Figure("copy all rows (Edit > Copy)", copyAll, "ms", 300);
    Baseline("  what the clipboard holds of them, text and HTML", copiedMegabytes, "MB");

    // Refilling and selecting stay untimed here; the delete alone is measured, with no floor
    // beside it.
    Rounds everySecond;
    for (int round = 0; round < kRounds; ++round) {
        FillRecords();
        list.Clear();
        list.SetSorted(false);
        window->FillRowsFromRecords();
        SelectEverySecondRow(list);
        everySecond.push_back(Painted([&] { window->DeleteSelectedListViewItem(list); }));
    }
    Figure("delete every second row selected", everySecond, "ms", 300);
    // `list` refers into the window and must not be used from here on.
    window.reset();
    gFiles.reset();
    gServer.reset();
    DialogScript::Stop();
}

// Constructed at program start, which enters the bench under the name "list".
BenchRegistration registration("list", RunListBench);
}  // namespace
