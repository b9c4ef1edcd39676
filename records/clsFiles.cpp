#include "clsFiles.h"

#include <limits>

std::unique_ptr<clsFiles> gFiles;

qint16 clsFiles::Count() const {
    if (records_.size() > static_cast<size_t>(std::numeric_limits<qint16>::max())) {
        throw RecordsError("Overflow: the list holds more than 32767 records.");
    }
    return static_cast<qint16>(records_.size());
}

FileRecord clsFiles::Add(FileRecord record) {
    if (IsFull()) {
        throw RecordsError("The list is full: it holds 32767 documents, the most it can hold.");
    }
    records_.push_back(record);
    return record;
}

qint32 clsFiles::Search(const QString& fileName) {
    qint32 position = 1;
    for (const FileRecord& record : records_) {
        current_ = record;
        if (record->FileName() == fileName) {
            return position;
        }
        ++position;
    }
    return -1;
}

qint32 clsFiles::SearchInFolder(const QString& fileName, const QString& filePath) const {
    qint32 position = 1;
    for (const FileRecord& record : records_) {
        if (record->FileName() == fileName && record->FilePath() == filePath) {
            return position;
        }
        ++position;
    }
    return -1;
}

RecordIndex clsFiles::IndexByNameAndFolder() const {
    RecordIndex index;
    index.reserve(static_cast<qsizetype>(records_.size()));
    qint32 position = 1;
    for (const FileRecord& record : records_) {
        const QString key = NameAndFolderKey(record->FileName(), record->FilePath());
        if (!index.contains(key)) {
            index.insert(key, position);
        }
        ++position;
    }
    return index;
}

QString clsFiles::NameAndFolderKey(const QString& fileName, const QString& filePath) {
    // NUL occurs in neither a file name nor a folder, so the joined key is unambiguous.
    return fileName + QChar(0) + filePath;
}

FileRecord clsFiles::Item(qint32 position) const {
    CheckPosition(position);
    return records_[static_cast<size_t>(position - 1)];
}

void clsFiles::Remove(qint32 position) {
    CheckPosition(position);
    records_.erase(records_.begin() + (position - 1));
}

void clsFiles::RemovePositions(const std::vector<qint32>& ascendingPositions) {
    for (qint32 position : ascendingPositions) {
        CheckPosition(position);
    }
    std::vector<FileRecord> kept;
    kept.reserve(records_.size() - ascendingPositions.size());
    auto next = ascendingPositions.begin();
    for (size_t i = 0; i < records_.size(); ++i) {
        if (next != ascendingPositions.end() && *next == static_cast<qint32>(i + 1)) {
            ++next;
        } else {
            kept.push_back(records_[i]);
        }
    }
    records_.swap(kept);
}

void clsFiles::Clear() {
    // Emptying from the front one by one has the same outcome as dropping them all at once.
    records_.clear();
}

void clsFiles::CheckPosition(qint32 position) const {
    if (position < 1 || static_cast<size_t>(position) > records_.size()) {
        throw RecordsError(QStringLiteral("Subscript out of range: position %1 of %2 records.")
                               .arg(position)
                               .arg(records_.size())
                               .toStdString());
    }
}
