#pragma once

#include <QHash>
#include <memory>
#include <stdexcept>
#include <vector>

#include "clsFile.h"

using FileRecord = std::shared_ptr<clsFile>;
// Position of the first record of each (FileName, FilePath), by NameAndFolderKey.
using RecordIndex = QHash<QString, qint32>;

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
    FileRecord Add(FileRecord record);
    // Position of the first record whose FileName equals fileName exactly; -1 when none.
    qint32 Search(const QString& fileName);
    // Position of the first record with both this FileName and this FilePath; -1 when none.
    qint32 SearchInFolder(const QString& fileName, const QString& filePath) const;
    // What SearchInFolder answers for every document at once; it stays right while no record is
    // added, removed or renamed.
    RecordIndex IndexByNameAndFolder() const;
    static QString NameAndFolderKey(const QString& fileName, const QString& filePath);
    FileRecord Item(qint32 position) const;
    void Remove(qint32 position);
    // Removes the records at the given positions (ascending, each once) in one pass.
    void RemovePositions(const std::vector<qint32>& ascendingPositions);
    void Clear();
    bool IsFull() const { return records_.size() >= kMaxRecords; }

private:
    void CheckPosition(qint32 position) const;

    FileRecord current_;
    std::vector<FileRecord> records_;
};

extern std::unique_ptr<clsFiles> gFiles;
