#pragma once

// Tooltips of the list asked for as the system asks for them, and read as the user reads them.

#include <QApplication>
#include <QHelpEvent>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

#include "ListView.h"

// The list asked for a tooltip at the middle of a cell, as the system asks.
inline void SendToolTipEvent(ListView& list, int row, int column) {
    const QRect cell = list.visualRect(list.model()->index(row - 1, column - 1));
    const QPoint at = cell.center();
    QHelpEvent help(QEvent::ToolTip, at, list.viewport()->mapToGlobal(at));
    QApplication::sendEvent(list.viewport(), &help);
}

inline void HideToolTip() {
    QToolTip::hideText();
    QTRY_VERIFY(!QToolTip::isVisible());
}

// The tooltip that a cell shows, none showing before: its text as the user reads it, markup
// turned into what it shows; empty when none shows.
inline QString AskForToolTip(ListView& list, int row, int column) {
    HideToolTip();
    SendToolTipEvent(list, row, column);
    if (!QToolTip::isVisible()) {
        return {};
    }
    const QString text = QToolTip::text();
    if (!Qt::mightBeRichText(text)) {
        return text;
    }
    QTextDocument shown;
    shown.setHtml(text);
    return shown.toPlainText();
}
