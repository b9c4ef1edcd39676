/*
 * Shows rows of six columns in a Qt table. Callers count positions from 1; ListView turns them
 * into the rows from 0 of ListItemModel, which keeps the items and tells the views of changes. The
 * sort key, order and switch live in ListView: a changed key text goes through KeepOrdered, which
 * sorts only when the row no longer fits between its neighbours and waits while a HeldInPlace
 * lives. Sorting moves the items themselves, so a position is good only until the next sort or
 * removal. Mouse buttons and the menu key leave as signals.
 */
#include "ListView.h"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QScopeGuard>
#include <QScreen>
#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "CellToolTips.h"
#include "Contrast.h"
#include "Disposal.h"
#include "FileNames.h"

namespace {
// Column 0 is the item's text, columns 1 to 5 its sub-items.
constexpr int kColumns = 6;

// Sub-items are stored from 0, so column 1 reads subItems[0]. The column is not checked here and
// must lie within the item's columns.
QString ColumnText(const ListItem& item, int column) {
    return column == 0 ? item.text : item.subItems[static_cast<size_t>(column - 1)];
}

// The folded texts are compared unit by unit, not as numbers: "Item 10" comes before "Item 9".
QString SortText(const ListItem& item, int column) {
    return ColumnText(item, column).toCaseFolded();
}

double LogicalDpi(bool horizontal) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen the usual 96 dots per inch stand in, so the conversions never divide by
    // zero for want of one.
    if (!screen) {
        return 96.0;
    }
    return horizontal ? screen->logicalDotsPerInchX() : screen->logicalDotsPerInchY();
}

// A twip is 1/1440 inch: 1500 twips are 100 pixels at 96 dots per inch and 125 at 120.
int TwipsToPixels(int twips, bool horizontal) {
    return qRound(twips * LogicalDpi(horizontal) / 1440.0);
}

// Rounding makes the way back inexact: at 96 dots per inch 1000 twips become 67 pixels, and these
// give 1005 twips.
int PixelsToTwips(int pixels, bool horizontal) {
    return qRound(pixels * 1440.0 / LogicalDpi(horizontal));
}

// The grid lines and the frames of the check boxes, in a colour that stands out from the rows as
// text does: a style's own are barely darker than the rows in a light palette and vanish in a
// dark one.
QColor LineColour(const QPalette& palette) {
    return InkAgainst(palette.color(QPalette::Base), palette.color(QPalette::Text));
}

void DrawCheckBox(const QStyleOption& option, QPainter& painter) {
    const QPalette& palette = option.palette;
    // The pen is centred on the outline, so moving it in by half a pixel puts the one-pixel frame
    // on whole pixels: a box 16 wide from 0 is outlined from 0.5 to 15.5.
    const QRectF box = QRectF(option.rect).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(LineColour(palette), 1));
    painter.setBrush(palette.base());
    painter.drawRect(box);
    if (option.state.testFlag(QStyle::State_On)) {
        painter.setPen(
            QPen(palette.color(QPalette::Text), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // The tick runs from the middle of the left side to the bottom at 40% of the width and up
        // to the top right corner. In that box of 16 the mark spans 3.5 to 12.5, with its low
        // point at 7.1.
        const QRectF mark = box.adjusted(3, 3, -3, -3);
        painter.drawPolyline(QPolygonF{QPointF(mark.left(), mark.center().y()),
                                       QPointF(mark.left() + mark.width() * 0.4, mark.bottom()),
                                       QPointF(mark.right(), mark.top())});
    }
    painter.restore();
}

// Changes just the grid colour and the check box; the rest is drawn by the style it wraps.
class ListViewStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returned) const override {
        if (hint == SH_Table_GridLineColor && option) {
            // A style hint is an int, so the colour travels as its packed RGBA value, which
            // QTableView turns back into a colour.
            return static_cast<int>(LineColour(option->palette).rgba());
        }
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element == PE_IndicatorItemViewItemCheck && option && painter) {
            DrawCheckBox(*option, *painter);
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
};
}  // namespace

int TwipsToPixelsX(int twips) {
    return TwipsToPixels(twips, true);
}
int TwipsToPixelsY(int twips) {
    return TwipsToPixels(twips, false);
}
int PixelsToTwipsX(int pixels) {
    return PixelsToTwips(pixels, true);
}
int PixelsToTwipsY(int pixels) {
    return PixelsToTwips(pixels, false);
}

ListItemModel::ListItemModel(QObject* parent) : QAbstractTableModel(parent) {}

// A valid parent is a cell, and cells have no children in a table; a count other than 0 there
// would make the model look like a tree.
int ListItemModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ListItemModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

QVariant ListItemModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || static_cast<size_t>(index.row()) >= rows_.size()) {
        return {};
    }
    const ListItem& item = rows_[static_cast<size_t>(index.row())];
    // The tooltip's text is made when a view asks for it, never kept with the row.
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        // Shown text goes through FsDisplayName, while sorting and ListView::Text use the stored
        // text.
        return FsDisplayName(ColumnText(item, index.column()));
    }
    // Other columns answer with an empty value, which keeps the view from drawing a box in them.
    if (role == Qt::CheckStateRole && index.column() == 0) {
        return item.checked ? Qt::Checked : Qt::Unchecked;
    }
    return {};
}

QVariant ListItemModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Columns without a header text, as before SetHeaders, give an empty value.
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section < headers_.size()) {
        return headers_.at(section);
    }
    return {};
}

Qt::ItemFlags ListItemModel::flags(const QModelIndex& index) const {
    // The box shows the reservation state; it is not an input, so it is never user-checkable.
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

void ListItemModel::SetHeaders(const QStringList& headers) {
    headers_ = headers;
    emit headerDataChanged(Qt::Horizontal, 0, kColumns - 1);
}

// Every change below tells the views its end also when it raises an exception, so that they
// never stay between its beginning and its end; what could fail is done before it begins.
void ListItemModel::ReplaceRows(std::vector<ListItem> rows) {
    // A reset makes the views drop their selection and current row, so it suits a full exchange of
    // the rows.
    beginResetModel();
    const auto ended = qScopeGuard([this] { endResetModel(); });
    rows_ = std::move(rows);
}

void ListItemModel::AppendRows(std::vector<ListItem> rows) {
    // The first rows come in by a reset, as there is no selection to keep; later ones are
    // inserted, which leaves the selection standing.
    if (rows_.empty()) {
        ReplaceRows(std::move(rows));
        return;
    }
    if (rows.empty()) {
        return;
    }
    const int first = static_cast<int>(rows_.size());
    // The memory is taken before the views are told, so the insertion itself only moves items into
    // room that is there. The last row given to beginInsertRows is inclusive: 2 rows added to 3
    // are rows 3 to 4.
    rows_.reserve(rows_.size() + rows.size());
    beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
    const auto ended = qScopeGuard([this] { endInsertRows(); });
    rows_.insert(rows_.end(), std::make_move_iterator(rows.begin()),
                 std::make_move_iterator(rows.end()));
}

void ListItemModel::RowChanged(int row) {
    emit dataChanged(index(row, 0), index(row, kColumns - 1));
}

void ListItemModel::RemoveRows(const std::vector<int>& ascendingRows) {
    if (ascendingRows.empty()) {
        return;
    }
    // One reset covers all the removed rows, however scattered, at the price of the selection.
    beginResetModel();
    const auto ended = qScopeGuard([this] { endResetModel(); });
    RemoveInOnePass(rows_, ascendingRows, 0);
}

void ListItemModel::SortRows(int column, Qt::SortOrder order) {
    // Texts compare without regard to letter case; folding each once keeps the comparisons cheap.
    std::vector<QString> keys;
    keys.reserve(rows_.size());
    for (const ListItem& row : rows_) {
        keys.push_back(SortText(row, column));
    }
    // order_of[position] is the old row that goes to that position, newRowOf the inverse. Keys c,
    // a, b in ascending order give order_of 1, 2, 0 and newRowOf 2, 0, 1.
    std::vector<int> order_of(rows_.size());
    std::iota(order_of.begin(), order_of.end(), 0);
    std::stable_sort(order_of.begin(), order_of.end(), [&](int a, int b) {
        const QString& first = keys[static_cast<size_t>(a)];
        const QString& second = keys[static_cast<size_t>(b)];
        // Descending order swaps the operands instead of reversing the result, so rows with equal
        // texts keep their relative order both ways.
        return order == Qt::AscendingOrder ? first < second : second < first;
    });

    std::vector<int> newRowOf(rows_.size());
    std::vector<ListItem> sorted;
    sorted.reserve(rows_.size());
    // The views and the selection save their places as persistent indexes on this signal, so it
    // has to come before the list of those indexes is read below.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const auto ended =
        qScopeGuard([this] { emit layoutChanged({}, QAbstractItemModel::VerticalSortHint); });
    for (size_t position = 0; position < order_of.size(); ++position) {
        newRowOf[static_cast<size_t>(order_of[position])] = static_cast<int>(position);
        sorted.push_back(std::move(rows_[static_cast<size_t>(order_of[position])]));
    }
    rows_.swap(sorted);
    // These indexes still carry old row numbers. Mapping each through newRowOf lets the selection
    // and the current row follow their items.
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& old : before) {
        after.append(index(newRowOf[static_cast<size_t>(old.row())], old.column()));
    }
    changePersistentIndexList(before, after);
}

// Looks at the two neighbours only, which is enough when the other rows are in order already.
// Equal texts count as in order. If b in a, b, c becomes d, c comes before it and the answer is
// false.
bool ListItemModel::RowInOrder(int row, int column, Qt::SortOrder order) const {
    const auto comesBefore = [&](size_t first, size_t second) {
        const QString a = SortText(rows_[first], column);
        const QString b = SortText(rows_[second], column);
        return order == Qt::AscendingOrder ? a < b : b < a;
    };
    const auto at = static_cast<size_t>(row);
    return !(at > 0 && comesBefore(at, at - 1)) &&
           !(at + 1 < rows_.size() && comesBefore(at + 1, at));
}

ListView::ListView(QWidget* parent) : QTableView(parent), model_(new ListItemModel(this)) {
    auto* style = new ListViewStyle;
    // setStyle does not take ownership, so the view is made the parent that deletes the style.
    style->setParent(this);
    setStyle(style);
    setModel(model_);
    // SetAddedTipLine casts the delegate back to this type, so no other kind may take its place.
    setItemDelegate(new CutOffCellTips(this));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab goes on to the next control, as from any list, instead of to the next cell, which
    // would select its row without the user choosing it.
    setTabKeyNavigation(false);
    setWordWrap(false);
    setShowGrid(true);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Every row gets this one height, taken from the font at construction: a font 16 pixels high
    // gives rows of 22.
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    horizontalHeader()->setSectionsClickable(true);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setStretchLastSection(false);
    // A header narrowed by the user is cut at its end, with an ellipsis.
    horizontalHeader()->setTextElideMode(Qt::ElideRight);
    connect(horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int section) { emit ColumnClick(section + 1); });
}

void ListView::SetColumns(const QStringList& headers, const QList<int>& widthsInTwips) {
    // The headers go in first, because the size hints below are measured from their texts.
    model_->SetHeaders(headers);
    for (int column = 0; column < widthsInTwips.size(); ++column) {
        // Never narrower than the header's own text at the start.
        setColumnWidth(column, std::max(TwipsToPixelsX(widthsInTwips.at(column)),
                                        horizontalHeader()->sectionSizeHint(column)));
    }
}

int ListView::Count() const {
    return static_cast<int>(model_->Rows().size());
}

void ListView::AddItems(std::vector<ListItem> items) {
    model_->AppendRows(std::move(items));
    // New rows land at the end, so a sorted list is sorted again at once, even while a HeldInPlace
    // lives.
    if (sorted_) {
        ApplySort();
    }
}

void ListView::Clear() {
    if (Count() > 0) {
        model_->ReplaceRows({});
    }
}

void ListView::Remove(int position) {
    // Called for its range check alone, which throws before the model is touched.
    Item(position);
    model_->RemoveRows({position - 1});
}

void ListView::RemovePositions(const std::vector<int>& ascendingPositions) {
    std::vector<int> rows;
    rows.reserve(ascendingPositions.size());
    // Every position is checked before a row goes, so a bad one leaves the list whole. All refer
    // to the list as it stands now: positions 2 and 5 remove rows 1 and 4.
    for (int position : ascendingPositions) {
        Item(position);
        rows.push_back(position - 1);
    }
    model_->RemoveRows(rows);
}

// The reference points into the model's rows and is good only until they change.
const ListItem& ListView::Item(int position) const {
    if (position < 1 || position > Count()) {
        throw std::out_of_range("list row position out of range");
    }
    return model_->Rows()[static_cast<size_t>(position - 1)];
}

QString ListView::Text(int position) const {
    return Item(position).text;
}

QString ListView::SubItem(int position, int subItem) const {
    return Item(position).subItems.at(static_cast<size_t>(subItem - 1));
}

QString ListView::Key(int position) const {
    return Item(position).key;
}

bool ListView::Checked(int position) const {
    return Item(position).checked;
}

void ListView::KeepOrdered(int position, int column) {
    // `column` counts as the sort key does, with 0 for the item's text. A change in another column
    // cannot disturb the order.
    if (!sorted_ || column != sortKey_) {
        return;
    }
    const Qt::SortOrder order = sortOrder_ == 0 ? Qt::AscendingOrder : Qt::DescendingOrder;
    if (model_->RowInOrder(position - 1, column, order)) {
        return;
    }
    // A sort now would move rows under a caller that goes through them by position, so it is only
    // noted, and the end of the last hold makes up for it.
    if (holds_ > 0) {
        outOfOrder_ = true;
        return;
    }
    ApplySort();
}

ListView::HeldInPlace::HeldInPlace(ListView& list) : list_(list) {
    ++list_.holds_;
}

ListView::HeldInPlace::~HeldInPlace() {
    // Holds may nest, and only the last to end sorts. The note is cleared even if sorting was
    // switched off meanwhile, and then no sort follows.
    if (--list_.holds_ == 0 && std::exchange(list_.outOfOrder_, false) && list_.sorted_) {
        list_.ApplySort();
    }
}

void ListView::SetChecked(int position, bool checked) {
    // The check state is no sort key, so the order needs no look.
    ChangeItem(position, [&](ListItem& item) { item.checked = checked; });
}

void ListView::SetRowTexts(int position, const QString& text,
                           std::initializer_list<std::pair<int, QString>> subItems, bool checked) {
    // The item's text is always set, so key 0 counts as changed from the start. Sub-item numbers
    // equal column numbers, which is why they compare with the key directly.
    bool sortKeyChanged = sortKey_ == 0;
    ChangeItem(position, [&](ListItem& item) {
        item.text = text;
        for (const auto& [subItem, subText] : subItems) {
            item.subItems.at(static_cast<size_t>(subItem - 1)) = subText;
            sortKeyChanged = sortKeyChanged || subItem == sortKey_;
        }
        item.checked = checked;
    });
    // Done after the change, since KeepOrdered compares the texts the model holds by then. The row
    // may have moved when this returns, so `position` may name another item.
    if (sortKeyChanged) {
        KeepOrdered(position, sortKey_);
    }
}

std::vector<int> ListView::SelectedPositions() const {
    // Ranges may overlap and come in any order: marking the rows gives each once, in order.
    std::vector<bool> selected(static_cast<size_t>(Count()));
    for (const QItemSelectionRange& range : selectionModel()->selection()) {
        // Cut to the rows there are; in an empty list the bottom is -1 and the range is skipped.
        // Ranges of rows 2 to 4 and 3 to 6 give positions 3 to 7, each once.
        const int bottom = std::min(range.bottom(), Count() - 1);
        if (range.top() >= 0 && range.top() <= bottom) {
            std::fill(selected.begin() + range.top(), selected.begin() + bottom + 1, true);
        }
    }
    std::vector<int> positions;
    for (size_t row = 0; row < selected.size(); ++row) {
        if (selected[row]) {
            positions.push_back(static_cast<int>(row) + 1);
        }
    }
    return positions;
}

void ListView::SelectAllRows() {
    // An empty list has no first and last cell to span the selection.
    if (Count() == 0) {
        return;
    }
    const QItemSelection all(model_->index(0, 0), model_->index(Count() - 1, kColumns - 1));
    selectionModel()->select(all, QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

void ListView::SetSortKey(int key) {
    // In an unsorted list the new key is only kept, to be used when SetSorted turns sorting on.
    if (std::exchange(sortKey_, key) != key && sorted_) {
        ApplySort();
    }
}

void ListView::SetSortOrder(int order) {
    if (std::exchange(sortOrder_, order) != order && sorted_) {
        ApplySort();
    }
}

void ListView::SetSorted(bool sorted) {
    // A list that is sorted already is in order, unless a text changed while it was held.
    const bool inOrder = sorted_ && !outOfOrder_;
    sorted_ = sorted;
    horizontalHeader()->setSortIndicatorShown(sorted);
    if (sorted && !inOrder) {
        ApplySort();
    }
}

void ListView::ApplySort() {
    // 0 is ascending, any other value descending.
    const Qt::SortOrder order = sortOrder_ == 0 ? Qt::AscendingOrder : Qt::DescendingOrder;
    // This sets the header's arrow only; the rows are sorted by the model below.
    horizontalHeader()->setSortIndicator(sortKey_, order);
    model_->SortRows(sortKey_, order);
}

int ListView::HitTest(const QPoint& viewportPoint) const {
    const QModelIndex index = indexAt(viewportPoint);
    // Position 0 stands for a point outside the rows, as positions start at 1.
    return index.isValid() ? index.row() + 1 : 0;
}

bool ListView::GridLines() const {
    return showGrid();
}

void ListView::SetGridLines(bool on) {
    setShowGrid(on);
}

// The system turns the context-menu key into this event; a right click shows the menu through
// MouseDown instead.
void ListView::contextMenuEvent(QContextMenuEvent* event) {
    if (event->reason() != QContextMenuEvent::Keyboard) {
        // An ignored event passes on to the parent widget.
        event->ignore();
        return;
    }
    EmitMenuKey();
    event->accept();
}

// Shift+F10 is the context-menu key's other spelling, which the system leaves to the program.
void ListView::keyPressEvent(QKeyEvent* event) {
    // The modifiers must be Shift alone; F10 with others as well goes to the table.
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
        EmitMenuKey();
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

void ListView::EmitMenuKey() {
    const QModelIndex current = currentIndex();
    // The menu opens at the current row's first cell, whichever column is current, one row height
    // in from its left edge and halfway down. A cell at left 0 and top 22 that is 22 high gives
    // the point (22, 32). Without a current row it is the corner (0, 0).
    const QRect cell = current.isValid() ? visualRect(model_->index(current.row(), 0)) : QRect();
    emit MenuKey(cell.isValid() ? QPoint(cell.left() + cell.height(), cell.center().y())
                                : QPoint(0, 0));
}

bool ListView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const QPoint point = mouse->position().toPoint();
        // The table handles the event first, so whoever receives MouseDown finds the selection as
        // the click left it. The second press of a double click is an event type of its own and
        // raises no MouseDown, though its release raises MouseUp.
        const bool handled = QTableView::viewportEvent(event);
        if (event->type() == QEvent::MouseButtonPress) {
            emit MouseDown(mouse->button(), mouse->modifiers(), point);
        } else {
            emit MouseUp(mouse->button(), mouse->modifiers(), point);
        }
        return handled;
    }
    return QTableView::viewportEvent(event);
}

void ListView::SetAddedTipLine(std::function<QString(const QModelIndex&)> line) {
    // The cast is unchecked and relies on the delegate the constructor set.
    static_cast<CutOffCellTips*>(itemDelegate())->SetAddedLine(std::move(line));
}
