#pragma once

#include <QDateTime>
#include <QString>
#include <memory>
#include <stdexcept>
#include <vector>

class MirrowDocument;

// Collecting ended before its end: a document could not be read, or the list is full. The text
// names the document where it stopped and why.
class CollectingStopped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Appends one record to gFiles, filled from the document's reservation state and location.
void AddDocumentRecord(const MirrowDocument& document);
// Opens the document through gServer and records it, then the documents it references.
void CollectAssembly(const QString& fullPath);
// Records every entry that is not null, in the collection's order.
void CollectReferencedDocuments(const std::vector<std::shared_ptr<MirrowDocument>>& documents);

// A reservation time as the locale shows it: short date, a blank, long time without the time
// zone; the time is left out at midnight.
QString ReservationTimeText(const QDateTime& time);

// A locale's time format without its time-zone field ("t" in any length), the brackets around
// that field and the separator that joined it to the rest.
QString TimeFormatWithoutZone(const QString& format);

// Raises CollectingStopped naming `documentPath` when gFiles cannot take another record.
void RequireRoomInList(const QString& documentPath);
