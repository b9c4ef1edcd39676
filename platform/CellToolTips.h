#pragma once

#include <QStyledItemDelegate>
#include <functional>

// Draws the cells as usual and, asked for a tooltip, shows the cell's whole text (its
// Qt::ToolTipRole) only where the cell cuts it off: too narrow for it, or on more than one line.
// Nothing is kept per row; whether a text fits is worked out when the view asks.
class CutOffCellTips : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // Whether the cell at `option.rect` shows less than the whole of its text.
    bool TextCutOff(const QStyleOptionViewItem& option, const QModelIndex& index) const;

    // A line the tooltip of a cell adds, whether its text fits or not ("" for none), made when
    // the tooltip is shown.
    using AddedLine = std::function<QString(const QModelIndex&)>;
    void SetAddedLine(AddedLine line) { addedLine_ = std::move(line); }

private:
    AddedLine addedLine_;
};
