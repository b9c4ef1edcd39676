#include "CellToolTips.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QTextDocument>
#include <QToolTip>

namespace {
// A tooltip takes a text that looks like markup ("<b>draft</b>.kpt") as markup; such a text is
// given as markup that shows it as it is.
QString ToolTipShowing(const QString& text) {
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpacePre) : text;
}
}  // namespace

bool CutOffCellTips::TextCutOff(const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    QStyleOptionViewItem cell = option;
    initStyleOption(&cell, index);
    if (cell.text.isEmpty()) {
        return false;
    }
    // The cells are one line high: a text that goes on to a second line is cut.
    if (cell.text.contains(QChar::LineSeparator)) {
        return true;
    }
    // The room the style gives the text: the cell less its check box, and the margins it keeps
    // on either side of the text.
    const QWidget* widget = cell.widget;
    const QStyle* style = widget ? widget->style() : QApplication::style();
    const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &cell, widget);
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    return cell.fontMetrics.horizontalAdvance(cell.text) > textRect.width() - 2 * margin;
}

bool CutOffCellTips::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                               const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() != QEvent::ToolTip || !view) {
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
    QStringList lines;
    if (index.isValid() && TextCutOff(option, index)) {
        lines << index.data(Qt::ToolTipRole).toString();
    }
    if (index.isValid() && addedLine_) {
        lines << addedLine_(index);
    }
    lines.removeAll(QString());
    const QString text = lines.join(QLatin1Char('\n'));
    if (text.isEmpty()) {
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    QToolTip::showText(event->globalPos(), ToolTipShowing(text), view->viewport(), option.rect);
    return true;
}
