#pragma once

// The list's vocabulary: its columns and their headers, the row that shows a record, and the
// texts that a record and its row show of a document's reservation.

#include <QDateTime>
#include <QString>
#include <QStringList>

#include "ListView.h"
#include "clsFiles.h"

struct DocumentState;

// A row's sub-items (ListView::SubItem); its text, the first column, is the holder.
enum RecordSubItem : int {
    kTimeSubItem = 1,
    kFileNameSubItem = 2,
    kFilePathSubItem = 3,
    kBrowserNameSubItem = 4,
    kVersionSubItem = 5,
};

// The headers of the list's columns and of the reports, in column order.
inline const QStringList kListHeaders = {
    QStringLiteral("Checked Out By"), QStringLiteral("Checked Out Time"),
    QStringLiteral("File Name"),      QStringLiteral("File Path"),
    QStringLiteral("Browser Name"),   QStringLiteral("Checked Out Version")};

ReservationTexts ReservationTextsOf(const DocumentState& state);

// A reservation time as the locale shows it: short date, a blank, long time without the time
// zone; the time is left out at midnight.
QString ReservationTimeText(const QDateTime& time);

// A locale's time format without its time-zone field ("t" in any length), the brackets around
// that field and the separator that joined it to the rest.
QString TimeFormatWithoutZone(const QString& format);

// The row that shows `record` under `key`; its box is ticked when the document is reserved.
ListItem RowOfRecord(const clsFile& record, const QString& key = {});

// The document a row names: its file name and folder.
inline DocumentName DocumentOfRow(const ListItem& row) {
    return {row.subItems[kFileNameSubItem - 1], row.subItems[kFilePathSubItem - 1]};
}
