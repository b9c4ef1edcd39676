#pragma once

#include <QList>
#include <QString>
#include <QStringView>
#include <stdexcept>

#include "NativePath.h"

// A workbook of one sheet of text cells, written as an Excel 97-2003 (.xls, BIFF8) file: an OLE2
// compound file holding one "Workbook" stream. Column widths are worked out from the texts, since
// the format stores no "fit to content".

// The texts of the sheet's cells, read where they are kept while the workbook is built, so that a
// large table is not copied into lists first. Rows and columns count from 0.
class WorkbookTexts {
public:
    virtual ~WorkbookTexts() = default;
    virtual qsizetype RowCount() const = 0;
    virtual qsizetype ColumnCount(qsizetype row) const = 0;  // of that row
    // An empty text leaves its cell empty. The view stays valid while the workbook is built.
    virtual QStringView Text(qsizetype row, qsizetype column) const = 0;
};

// The workbook's one sheet, which is active and selected.
struct WorkbookSheet {
    QString name;  // 1 to 31 characters, none of : \ / ? * [ ]
    const WorkbookTexts& texts;
};

// Raised with a description when a workbook cannot be built or written.
class WorkbookError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr int kWorkbookMaxRows = 65536;
inline constexpr int kWorkbookMaxColumns = 256;
inline constexpr int kWorkbookMaxCellText = 32767;  // UTF-16 units

// A cell, by 0-based positions.
struct WorkbookCell {
    int row = 0;
    int column = 0;
};

// Saves the file at `path` as FsSaveFile saves a file the user chose, so that a failed write
// leaves any earlier file at `path` as it was, and a replaced one keeps its owner, mode, ACL,
// attributes and links. Raises WorkbookError naming the file and the reason, also for a sheet
// the format cannot hold (its name, more than kWorkbookMaxRows rows or kWorkbookMaxColumns
// columns). A text longer than a cell holds (kWorkbookMaxCellText) is cut to the whole characters
// that fit, the rest of the workbook written as usual: the cells it cut are returned.
QList<WorkbookCell> WriteWorkbook(const NativePath& path, const WorkbookSheet& sheet);
