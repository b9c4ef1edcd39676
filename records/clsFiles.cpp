#include "clsFiles.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

#include "Disposal.h"
#include "TextHash.h"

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
    ShareTexts(*record);
    records_.push_back(record);
    return record;
}

void clsFiles::ShareTexts(clsFile& record) {
    record.SetReservation(texts_.Shared(record.Reservation()));
    record.SetFilePath(texts_.Shared(record.FilePath()));
    record.SetBrowserName(OwnCopy(record.BrowserName()));
    record.SetFileName(OwnCopy(record.FileName()));
}

void clsFiles::ForgetTextsWhenEmpty() {
    if (records_.empty()) {
        texts_.Clear();
    }
}

qint32 clsFiles::Search(const QString& fileName) const {
    qint32 position = 1;
    for (const FileRecord& record : records_) {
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

namespace {
// Texts that a row took from its record share its buffer, which settles most comparisons.
bool SameText(QStringView a, QStringView b) {
    return a.size() == b.size() && (a.data() == b.data() || a == b);
}

bool SameDocument(const DocumentName& a, const DocumentName& b) {
    return SameText(a.fileName, b.fileName) && SameText(a.filePath, b.filePath);
}

// How many records of each document are still to go. One flat table of tens of thousands of
// slots, each naming the document by its first place among the given ones: no allocation per
// document, as a node-based hash would make.
class RecordsToGo {
public:
    explicit RecordsToGo(const std::vector<DocumentName>& documents)
        : documents_(documents), left_(documents.size()) {
        while ((size_t(1) << bits_) < 2 * documents.size()) {
            ++bits_;
        }
        slots_.resize(size_t(1) << bits_);
        for (size_t i = 0; i < documents.size(); ++i) {
            Slot& slot = SlotOf(documents[i]);
            if (slot.document < 0) {
                slot.document = static_cast<qint32>(i);
            }
            ++slot.count;
        }
    }

    // True when a record of this document is still to go; it is then counted as gone.
    bool Take(const DocumentName& document) {
        Slot& slot = SlotOf(document);
        if (slot.count == 0) {
            return false;
        }
        --slot.count;
        --left_;
        return true;
    }

    bool AllGone() const { return left_ == 0; }

private:
    struct Slot {
        quint32 hash = 0;
        qint32 document = -1;  // none: a free slot
        qint32 count = 0;
    };

    // The document's slot, or the free slot where it belongs. Documents of one name in several
    // folders are rare: the name alone spreads them well.
    Slot& SlotOf(const DocumentName& document) {
        const auto hash = static_cast<quint32>(TextHash(document.fileName) >> 32);
        const size_t mask = slots_.size() - 1;
        for (size_t at = hash >> (32 - bits_);; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (slot.document < 0) {
                slot.hash = hash;
                return slot;
            }
            if (slot.hash == hash &&
                SameDocument(documents_[static_cast<size_t>(slot.document)], document)) {
                return slot;
            }
        }
    }

    const std::vector<DocumentName>& documents_;
    int bits_ = 4;
    std::vector<Slot> slots_;
    size_t left_;
};
// Pairs records with documents that name them by the very buffers of their texts, as the rows
// that took their texts from the records do: no text is read, only where it lies.
class BuffersNamed {
public:
    // How far ahead of its use a slot is asked for: the documents name buffers all over the heap,
    // and the table is too large to stay near the processor.
    static constexpr size_t kAhead = 8;

    explicit BuffersNamed(const std::vector<DocumentName>& documents) {
        while ((size_t(1) << bits_) < 2 * documents.size()) {
            ++bits_;
        }
        slots_.resize(size_t(1) << bits_);
        for (size_t i = 0; i < documents.size(); ++i) {
            if (i + kAhead < documents.size()) {
                Prefetch(documents[i + kAhead].fileName.data());
            }
            const DocumentName& document = documents[i];
            Slot& slot = SlotOf(document.fileName.data());
            if (slot.name == nullptr) {
                slot = {document.fileName.data(), document.filePath.data(), 0};
            }
            if (slot.path == document.filePath.data()) {
                ++slot.count;
            }
        }
    }

    // True when a document not yet paired names the record by its buffers; it is then paired.
    bool Pair(const clsFile& record) {
        Slot& slot = SlotOf(record.FileName().data());
        if (slot.name == nullptr || slot.path != record.FilePath().data() || slot.count == 0) {
            return false;
        }
        --slot.count;
        return true;
    }

    void Prefetch(const QChar* name) const { __builtin_prefetch(&slots_[HomeOf(name)]); }

private:
    struct Slot {
        const QChar* name = nullptr;  // none: a free slot
        const QChar* path = nullptr;
        qint32 count = 0;
    };

    size_t HomeOf(const QChar* name) const {
        constexpr quint64 kMultiplier = 0x9E3779B97F4A7C15ULL;
        return size_t((quint64(reinterpret_cast<quintptr>(name)) * kMultiplier) >> (64 - bits_));
    }

    Slot& SlotOf(const QChar* name) {
        const size_t mask = slots_.size() - 1;
        for (size_t at = HomeOf(name);; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (slot.name == nullptr || slot.name == name) {
                return slot;
            }
        }
    }

    int bits_ = 4;
    std::vector<Slot> slots_;
};
}  // namespace

bool clsFiles::NamesEveryRecord(const std::vector<DocumentName>& documents) const {
    if (documents.size() < records_.size()) {
        return false;
    }
    BuffersNamed named(documents);
    // Records lie spread over the heap too: each is asked for before its slot is.
    constexpr size_t kAhead = BuffersNamed::kAhead;
    const size_t count = records_.size();
    for (size_t i = 0; i < count; ++i) {
        if (i + 2 * kAhead < count) {
            const clsFile& later = *records_[i + 2 * kAhead];
            __builtin_prefetch(&later.FileName());
            __builtin_prefetch(&later.FilePath());
        }
        if (i + kAhead < count) {
            named.Prefetch(records_[i + kAhead]->FileName().data());
        }
        if (!named.Pair(*records_[i])) {
            return false;
        }
    }
    return true;
}

std::vector<qint32> clsFiles::FirstRecordsOf(const std::vector<DocumentName>& documents) const {
    // Texts in the same buffers are the same texts. So when each record has a document of its own
    // that names it that way, every document is named at least as often as it has records, and
    // all records go; deleting every row is that case, and it needs no text compared.
    if (NamesEveryRecord(documents)) {
        std::vector<qint32> all(records_.size());
        std::iota(all.begin(), all.end(), 1);
        return all;
    }
    RecordsToGo toGo(documents);
    std::vector<qint32> positions;
    positions.reserve(documents.size());
    for (size_t i = 0; i < records_.size() && !toGo.AllGone(); ++i) {
        const clsFile& record = *records_[i];
        if (toGo.Take({record.FileName(), record.FilePath()})) {
            positions.push_back(static_cast<qint32>(i + 1));
        }
    }
    return positions;
}

FileRecord clsFiles::Item(qint32 position) const {
    CheckPosition(position);
    return records_[static_cast<size_t>(position - 1)];
}

void clsFiles::Remove(qint32 position) {
    CheckPosition(position);
    records_.erase(records_.begin() + (position - 1));
    ForgetTextsWhenEmpty();
}

void clsFiles::RemovePositions(const std::vector<qint32>& ascendingPositions) {
    for (qint32 position : ascendingPositions) {
        CheckPosition(position);
    }
    RemoveInOnePass(records_, ascendingPositions, qint32(1));
    ForgetTextsWhenEmpty();
}

void clsFiles::Clear() {
    // Emptying from the front one by one has the same outcome as dropping them all at once.
    records_.clear();
    texts_.Clear();
}

void clsFiles::Compact() {
    std::vector<FileRecord> moved;
    moved.reserve(records_.size());
    texts_.Clear();  // the shared texts are made again too, in memory taken now
    for (const FileRecord& record : records_) {
        if (record.use_count() > 1) {
            moved.push_back(record);  // held elsewhere too: it stays the very record
            continue;
        }
        // While the old record still holds its texts, the copy gets buffers of its own.
        auto copy = std::make_shared<clsFile>(*record);
        ShareTexts(*copy);
        moved.push_back(std::move(copy));
    }
    records_.swap(moved);
}

void clsFiles::CheckPosition(qint32 position) const {
    if (position < 1 || static_cast<size_t>(position) > records_.size()) {
        throw RecordsError(QStringLiteral("Subscript out of range: position %1 of %2 records.")
                               .arg(position)
                               .arg(records_.size())
                               .toStdString());
    }
}
