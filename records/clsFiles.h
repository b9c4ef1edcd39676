#pragma once

#include <QHash>
#include <QStringView>
#include <memory>
#include <stdexcept>
#include <vector>

#include "SharedTexts.h"
#include "clsFile.h"

using FileRecord = std::shared_ptr<clsFile>;
// Position of the first record of each (FileName, FilePath), by NameAndFolderKey.
using RecordIndex = QHash<QString, qint32>;

// A document by the two texts that tell it from the others in the list.
struct DocumentName {
    QStringView fileName;
    QStringView filePath;
    bool operator==(const DocumentName&) const = default;
};

// Raised when a position lies outside the collection or the collection is full.
class RecordsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The ordered, 1-based collection of the listed documents. Records are shared with callers.
class clsFiles {
public:
    static constexpr int kMaxRecords = 32767;

    qint16 Count() const;
    // Appends the record; raises RecordsError when the collection already holds kMaxRecords.
    // The record's texts keep their values; repeated ones are shared with the other records.
    FileRecord Add(FileRecord record);
    // Position of the first record whose FileName equals fileName exactly; -1 when none.
    qint32 Search(const QString& fileName) const;
    // Position of the first record with both this FileName and this FilePath; -1 when none.
    qint32 SearchInFolder(const QString& fileName, const QString& filePath) const;
    // What SearchInFolder answers for every document at once; it stays right while no record is
    // added, removed or renamed.
    RecordIndex IndexByNameAndFolder() const;
    static QString NameAndFolderKey(const QString& fileName, const QString& filePath);
    // The records that go when rows of these documents are deleted one by one, each taking the
    // first remaining record of its document: of a document named n times, its first n records.
    // Ascending positions.
    std::vector<qint32> FirstRecordsOf(const std::vector<DocumentName>& documents) const;
    FileRecord Item(qint32 position) const;
    void Remove(qint32 position);
    // Removes the records at the given positions (ascending, each once) in one pass. When they
    // are all the records, they are destroyed aside (Disposal).
    void RemovePositions(const std::vector<qint32>& ascendingPositions);
    void Clear();
    // Moves each record that only the collection holds, with its texts, into memory taken now:
    // the same texts, the repeated ones shared again. A search makes its records among the
    // documents it reads; once those are freed, records spread over that memory keep it in use.
    void Compact();
    bool IsFull() const { return records_.size() >= kMaxRecords; }

private:
    // Whether each record has a document of its own among these whose texts are the record's
    // very buffers.
    bool NamesEveryRecord(const std::vector<DocumentName>& documents) const;
    void CheckPosition(qint32 position) const;
    void ShareTexts(clsFile& record);
    // Texts only the pool still holds go with the last record.
    void ForgetTextsWhenEmpty();

    std::vector<FileRecord> records_;
    SharedTexts texts_;
};

extern std::unique_ptr<clsFiles> gFiles;
