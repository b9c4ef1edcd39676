#pragma once

// A workbook sheet's texts given as lists, row 1 first: what a test writes through the workbook
// writer, which reads its cells in place.

#include <QList>
#include <QStringList>
#include <algorithm>
#include <utility>

#include "WorkbookWriter.h"

class SheetRows final : public WorkbookTexts {
public:
    explicit SheetRows(QList<QStringList> rows) : rows_(std::move(rows)) {}

    qsizetype RowCount() const override { return rows_.size(); }
    qsizetype ColumnCount(qsizetype row) const override { return rows_.at(row).size(); }
    QStringView Text(qsizetype row, qsizetype column) const override {
        return rows_.at(row).at(column);
    }

    const QList<QStringList>& Rows() const { return rows_; }

private:
    QList<QStringList> rows_;
};

// The width, in 1/256 of a digit's width, that shows `chars` digits whole in Arial 10 (seven
// pixels a digit and five of margin, as the spreadsheet itself works it out), at most the
// format's 255 digits.
inline int ColumnWidthForDigits(int chars) {
    return std::min((chars * 7 + 5) * 256 / 7, 255 * 256);
}
