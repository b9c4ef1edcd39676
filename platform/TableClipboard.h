#pragma once

#include <QList>
#include <QMimeData>
#include <QString>
#include <QStringList>
#include <memory>

// A table of texts, its first row the header, in the two forms the clipboard hands a
// spreadsheet: tab-separated text and an HTML table. A cell's tabs and line breaks stay inside
// its cell in both.
using TextTable = QList<QStringList>;

// One line per row, cells joined by tabs, every line ended by a line feed. A cell that holds a
// tab, a line break or a double quote is put in double quotes with its quotes doubled, as
// spreadsheets write and read such text.
QString TabSeparatedText(const TextTable& table);

// The header row as <th> cells, the others as <td>; every cell is marked as text, so that a
// spreadsheet does not turn "007" or "1-2" into a number or a date.
QString HtmlTable(const TextTable& table);

// Both, as text/plain and text/html, in UTF-8.
std::unique_ptr<QMimeData> TableMimeData(const TextTable& table);
