#pragma once

// What a test does to a list's rows that the user does with the mouse or the keyboard, or that
// the tool does in one step with the row's other texts.

#include <QItemSelectionModel>

#include "ListView.h"

// Selects row `position` (1-based), or takes it out of the selection, as a click with Ctrl does.
inline void SelectRow(ListView& list, int position, bool selected = true) {
    list.Item(position);  // in range
    list.selectionModel()->select(
        list.Model()->index(position - 1, 0),
        (selected ? QItemSelectionModel::Select : QItemSelectionModel::Deselect) |
            QItemSelectionModel::Rows);
}

// Gives the cell of row `position` in `column` (1 the row text, c sub-item c - 1) the text, as
// the tool changes a row: in one change of it, the other texts and the box as they were.
inline void SetCellText(ListView& list, int position, int column, const QString& text) {
    const ListItem& item = list.Item(position);
    if (column == 1) {
        list.SetRowTexts(position, text, {}, item.checked);
    } else {
        list.SetRowTexts(position, item.text, {{column - 1, text}}, item.checked);
    }
}
