#pragma once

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

// Raises CollectingStopped naming `documentPath` when gFiles cannot take another record.
void RequireRoomInList(const QString& documentPath);
