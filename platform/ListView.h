#pragma once

#include <QAbstractTableModel>
#include <QStringList>
#include <QTableView>
#include <array>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

// One row of a report-style list: key, text (column 1), sub-items 1 to 5 (columns 2 to 6) and
// the check box in front of the text.
struct ListItem {
    QString key;
    QString text;
    std::array<QString, 5> subItems;
    bool checked = false;
};

class ListItemModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit ListItemModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    void SetHeaders(const QStringList& headers);
    const std::vector<ListItem>& Rows() const { return rows_; }
    void ReplaceRows(std::vector<ListItem> rows);
    void AppendRows(std::vector<ListItem> rows);
    // Changes row `row` in place and tells the views.
    template <typename Change>
    void ChangeRow(int row, Change change) {
        change(rows_[static_cast<size_t>(row)]);
        RowChanged(row);
    }
    // Rows given ascending, each once. When they are all the rows, they are destroyed aside
    // (Disposal), so that emptying a long list costs the window nothing per row.
    void RemoveRows(const std::vector<int>& ascendingRows);
    void SortRows(int column, Qt::SortOrder order);
    // False when the row's text in `column` belongs before its upper or after its lower neighbour.
    bool RowInOrder(int row, int column, Qt::SortOrder order) const;

private:
    void RowChanged(int row);

    QStringList headers_;
    std::vector<ListItem> rows_;
};

// The list view of the tool. Positions are 1-based like the rows they name. Column c shows the
// row text for c = 1 and sub-item c - 1 otherwise.
class ListView : public QTableView {
    Q_OBJECT
public:
    explicit ListView(QWidget* parent = nullptr);

    void SetColumns(const QStringList& headers, const QList<int>& widthsInTwips);

    int Count() const;
    void AddItems(std::vector<ListItem> items);  // at the end
    void Clear();
    void Remove(int position);
    void RemovePositions(const std::vector<int>& ascendingPositions);

    const ListItem& Item(int position) const;  // throws std::out_of_range
    QString Text(int position) const;
    QString SubItem(int position, int subItem) const;  // subItem 1 to 5
    QString Key(int position) const;
    bool Checked(int position) const;
    void SetChecked(int position, bool checked);
    // The text, the sub-items given by number and the box, set as one change of the row, which
    // the views hear of once.
    void SetRowTexts(int position, const QString& text,
                     std::initializer_list<std::pair<int, QString>> subItems, bool checked);

    std::vector<int> SelectedPositions() const;  // ascending
    void SelectAllRows();

    // 0 sorts by the row text, k by sub-item k. Once SetSorted(true), the rows are kept ordered,
    // also when their texts change, and the header shows the sort; a moved row keeps its
    // selection.
    int SortKey() const { return sortKey_; }
    void SetSortKey(int key);
    int SortOrder() const { return sortOrder_; }  // 0 ascending, 1 descending
    void SetSortOrder(int order);
    void SetSorted(bool sorted);

    // While it lives, rows keep their positions whatever their texts become, so that a walk over
    // positions meets every row once; when it goes, a sorted list is put in order again.
    class HeldInPlace {
    public:
        explicit HeldInPlace(ListView& list);
        ~HeldInPlace();
        HeldInPlace(const HeldInPlace&) = delete;
        HeldInPlace& operator=(const HeldInPlace&) = delete;

    private:
        ListView& list_;
    };

    // Row under a point of the viewport, 1-based; 0 over empty space.
    int HitTest(const QPoint& viewportPoint) const;

    bool GridLines() const;
    // A line the tooltip of a cell adds, made when it is shown (CutOffCellTips).
    void SetAddedTipLine(std::function<QString(const QModelIndex&)> line);
    void SetGridLines(bool on);

    ListItemModel* Model() const { return model_; }

signals:
    void ColumnClick(int columnIndex);  // 1-based column of the clicked header
    void MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, const QPoint& point);
    void MouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, const QPoint& point);
    // The context-menu key or Shift+F10 was pressed; `point`, in the viewport, lies on the
    // current row, or at the top of an empty list.
    void MenuKey(const QPoint& point);

protected:
    bool viewportEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void ApplySort();
    void EmitMenuKey();
    // After row `position`'s text in `column` changed.
    void KeepOrdered(int position, int column);
    template <typename Change>
    void ChangeItem(int position, Change change) {
        Item(position);  // in range
        model_->ChangeRow(position - 1, change);
    }

    ListItemModel* model_;
    int sortKey_ = 0;
    int sortOrder_ = 0;
    bool sorted_ = false;
    int holds_ = 0;
    bool outOfOrder_ = false;  // a text changed while held
};

// Twips (1/1440 inch) to pixels at the screen's logical resolution, and back.
int TwipsToPixelsX(int twips);
int TwipsToPixelsY(int twips);
int PixelsToTwipsX(int pixels);
int PixelsToTwipsY(int pixels);
