#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <stdexcept>

// A workbook of text cells, written as an Excel 97-2003 (.xls, BIFF8) file: an OLE2 compound
// file holding one "Workbook" stream. Column widths are worked out from the texts, since the
// format stores no "fit to content".

// The texts of a sheet's cells, read where they are kept while the workbook is built, so that a
// large table is not copied into lists first. Rows and columns count from 0.
class WorkbookTexts {
public:
    virtual ~WorkbookTexts() = default;
    virtual qsizetype RowCount() const = 0;
    virtual qsizetype ColumnCount(qsizetype row) const = 0;  // of that row
    // An empty text leaves its cell empty. The view stays valid while the workbook is built.
    virtual QStringView Text(qsizetype row, qsizetype column) const = 0;
};

struct WorkbookSheet {
    QString name;                          // 1 to 31 characters, none of : \ / ? * [ ]
    QList<QStringList> rows;               // row 1 first; empty texts leave their cells empty
    const WorkbookTexts* texts = nullptr;  // when set, the cells, read in place of `rows`
};

struct Workbook {
    QList<WorkbookSheet> sheets;
    int activeSheet = 0;  // 0-based; the one sheet that is active and selected
};

// Raised with a description when a workbook cannot be built or written.
class WorkbookError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr int kWorkbookMaxRows = 65536;
inline constexpr int kWorkbookMaxColumns = 256;
inline constexpr int kWorkbookMaxCellText = 32767;  // UTF-16 units

// Width of a column, in 1/256 of a digit's width, that shows `text` whole in Arial 10.
int WorkbookColumnWidth(const QString& text);

// A cell, by 0-based positions.
struct WorkbookCell {
    int sheet = 0;
    int row = 0;
    int column = 0;
};

// The cells whose texts are longer than a cell holds (kWorkbookMaxCellText). The writer cuts
// such a text to the whole characters that fit and writes the rest of the workbook as usual.
QList<WorkbookCell> WorkbookLongCells(const Workbook& workbook);

// The bytes of the .xls file. Raises WorkbookError on a sheet, row or column the format cannot
// hold.
QByteArray BuildWorkbookFile(const Workbook& workbook);

// Saves the file at `path` as FsSaveFile saves a file the user chose, so that a failed write
// leaves any earlier file at `path` as it was, and a replaced one keeps its owner, mode, ACL,
// attributes and links. Raises WorkbookError naming the file and the
// reason, also for a workbook the format cannot hold. Returns the cells it cut to fit, those
// WorkbookLongCells names.
QList<WorkbookCell> WriteWorkbook(const QString& path, const Workbook& workbook);
