#include "WorkbookWriter.h"

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>
#include <unistd.h>
#include <QtEndian>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "FileSystem.h"
#include "PieceWorkers.h"
#include "TextHash.h"

namespace {

// ---- BIFF8 records ---------------------------------------------------------------------------

constexpr quint16 kBof = 0x0809;
constexpr quint16 kEof = 0x000A;
constexpr quint16 kCodepage = 0x0042;
constexpr quint16 kWindow1 = 0x003D;
constexpr quint16 kFont = 0x0031;
constexpr quint16 kXf = 0x00E0;
constexpr quint16 kStyle = 0x0293;
constexpr quint16 kBoundSheet = 0x0085;
constexpr quint16 kSst = 0x00FC;
constexpr quint16 kContinue = 0x003C;
constexpr quint16 kExtSst = 0x00FF;
constexpr quint16 kWsBool = 0x0081;
constexpr quint16 kDefColWidth = 0x0055;
constexpr quint16 kColInfo = 0x007D;
constexpr quint16 kDimensions = 0x0200;
constexpr quint16 kLabelSst = 0x00FD;
constexpr quint16 kWindow2 = 0x023E;

constexpr int kMaxRecordPayload = 8224;
constexpr quint16 kCellXf = 15;
constexpr int kMaxColumnWidth = 255 * 256;
constexpr int kMaxSheetName = 31;

[[noreturn]] void ContainerFailed(GsfOutput* output) {
    const GError* error = gsf_output_error(output);
    throw WorkbookError(std::string("The workbook's container cannot be built: ") +
                        (error ? error->message : "libgsf gave no reason"));
}

// Units of at most 0xFF, one byte each: four at a time, whose high bytes are zero.
void Narrow(const char16_t* units, qsizetype count, char* out) {
    qsizetype unit = 0;
    for (; unit + 4 <= count; unit += 4) {
        auto four = qFromLittleEndian<quint64>(units + unit);
        four = (four | (four >> 8)) & 0x0000FFFF0000FFFFULL;
        four = (four | (four >> 16)) & 0x00000000FFFFFFFFULL;
        qToLittleEndian(quint32(four), out + unit);
    }
    for (; unit < count; ++unit) {
        out[unit] = char(units[unit]);
    }
}

// Little-endian writer of the Workbook stream. It hands its bytes to the container in pieces of
// about kPiece bytes, each ending where a record ends, so that the record being written can still
// be patched. A thread of its own writes each piece while the next is made; when the container
// goes to the file `fileFd`, the disk write of the pieces is started as they are written, so
// that the file's fsync waits less. Without a container it only counts, to learn where the records
// will lie.
class StreamWriter {
public:
    StreamWriter() = default;
    StreamWriter(GsfOutput* container, int fileFd)
        : container_(container),
          bytes_(2 * kPiece),
          spare_(2 * kPiece),
          writing_(
              std::make_unique<PieceWritingThread>([container, writeBack = FsWriteBack(fileFd)](
                                                       const char* data, qsizetype size) mutable {
                  const bool written = gsf_output_write(container, size_t(size),
                                                        reinterpret_cast<const guint8*>(data));
                  writeBack.Written(size);
                  return written;
              })) {}
    quint32 Position() const { return quint32(handedOver_ + used_); }
    void U8(quint8 value) { *Claim(1) = char(value); }
    void U16(quint16 value) { qToLittleEndian(value, Claim(2)); }
    void U32(quint32 value) { qToLittleEndian(value, Claim(4)); }
    void Zeros(qsizetype count) { std::fill_n(Claim(count), count, '\0'); }
    void Header(quint16 id, quint16 length) { HeaderWithRoom(id, length, 0); }
    // A record's header, and room for its `length` bytes, to be filled at once.
    char* Record(quint16 id, quint16 length) { return HeaderWithRoom(id, length, length) + 4; }
    // Only within the record being written.
    void PatchU16(quint32 position, quint16 value) {
        if (container_) {
            qToLittleEndian(value, bytes_.data() + (position - handedOver_));
        }
    }
    // Characters [from, from + count) of text, one byte each or UTF-16LE.
    void Chars(QStringView text, qsizetype from, qsizetype count, bool wide) {
        Encode(text.sliced(from, count), wide, Claim(count * (wide ? 2 : 1)));
    }
    // A whole text as the string table holds it: its length, its flags, its characters.
    void String(QStringView text, bool wide) {
        char* at = Claim(3 + text.size() * (wide ? 2 : 1));
        qToLittleEndian(quint16(text.size()), at);
        at[2] = wide ? 1 : 0;
        Encode(text, wide, at + 3);
    }
    // Hands over what is left; raises WorkbookError when the container cannot take it.
    void Finish() {
        HandOver();
        if (container_ && !writing_->Finish()) {
            ContainerFailed(container_);
        }
    }

private:
    void Encode(QStringView text, bool wide, char* out) const {
        if (!container_) {
            return;
        }
        const char16_t* units = text.utf16();
        if (wide) {
            qToLittleEndian<quint16>(units, text.size(), out);
        } else {
            Narrow(units, text.size(), out);
        }
    }

    // Large enough that the file is written in few large writes, which the file system stores
    // faster than many small ones; small enough to stay in the processor's cache.
    static constexpr qsizetype kPiece = 256 * 1024;

    // A new record starts a new piece once the piece is full.
    char* HeaderWithRoom(quint16 id, quint16 length, quint16 room) {
        if (used_ >= kPiece) {
            HandOver();
        }
        char* at = Claim(4 + room);
        qToLittleEndian(id, at);
        qToLittleEndian(length, at + 2);
        return at;
    }

    // Room for the next `count` bytes; when only counting, the start of a scratch area.
    char* Claim(qsizetype count) {
        const qsizetype at = container_ ? used_ : 0;
        if (at + count > qsizetype(bytes_.size())) {
            Grow(at + count);
        }
        used_ += count;
        return bytes_.data() + at;
    }
    // Kept out of Claim, which is small enough to be inlined where bytes are written.
    [[gnu::noinline]] void Grow(qsizetype size) {
        bytes_.resize(size_t(std::max(size, 2 * qsizetype(bytes_.size()))));
    }

    // The piece goes to the writing thread, and the next is made in the other buffer.
    void HandOver() {
        if (container_) {
            if (!writing_->HandOver(bytes_.data(), used_)) {
                ContainerFailed(container_);
            }
            bytes_.swap(spare_);
        }
        handedOver_ += used_;
        used_ = 0;
    }

    GsfOutput* container_ = nullptr;
    std::vector<char> bytes_;
    std::vector<char> spare_;  // the piece being written
    qsizetype used_ = 0;
    qsizetype handedOver_ = 0;
    std::unique_ptr<PieceWritingThread> writing_;  // last: it stops before the buffers go
};

bool NeedsWideChars(QStringView text) {
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() > 0xFF; });
}

// A string with an 8-bit length, as fonts and sheet names store it.
void ShortString(StreamWriter& out, const QString& text) {
    const bool wide = NeedsWideChars(text);
    out.U8(quint8(text.size()));
    out.U8(wide ? 1 : 0);
    out.Chars(text, 0, text.size(), wide);
}

quint16 ShortStringLength(const QString& text) {
    return quint16(2 + text.size() * (NeedsWideChars(text) ? 2 : 1));
}

void WriteBof(StreamWriter& out, quint16 substreamType) {
    out.Header(kBof, 16);
    out.U16(0x0600);
    out.U16(substreamType);
    out.U16(0x0DBB);
    out.U16(0x07CC);
    out.U32(0);
    out.U32(6);
}

void WriteEof(StreamWriter& out) {
    out.Header(kEof, 0);
}

void WriteWindow1(StreamWriter& out) {
    out.Header(kWindow1, 18);
    out.U16(0);       // x
    out.U16(0);       // y
    out.U16(0x3A5C);  // width
    out.U16(0x23BE);  // height
    out.U16(0x0038);  // horizontal and vertical scroll bars, sheet tabs
    out.U16(0);       // active sheet
    out.U16(0);       // first visible tab
    out.U16(1);       // selected tabs
    out.U16(600);
}

// Fonts 0 to 3 and 5 (index 4 does not exist in the format).
void WriteFonts(StreamWriter& out) {
    const QString arial = QStringLiteral("Arial");
    for (int i = 0; i < 5; ++i) {
        out.Header(kFont, quint16(14 + ShortStringLength(arial)));
        out.U16(200);     // 10 points
        out.U16(0);       // attributes
        out.U16(0x7FFF);  // automatic colour
        out.U16(400);     // normal weight
        out.U16(0);       // escapement
        out.U8(0);        // underline
        out.U8(0);        // family
        out.U8(0);        // character set
        out.U8(0);
        ShortString(out, arial);
    }
}

void WriteXf(StreamWriter& out, quint16 font, quint16 typeAndProtection, quint8 usedAttributes) {
    out.Header(kXf, 20);
    out.U16(font);
    out.U16(0);  // General number format
    out.U16(typeAndProtection);
    out.U8(0x20);  // bottom aligned
    out.U8(0);     // rotation
    out.U8(0);     // indent
    out.U8(usedAttributes);
    out.U32(0);
    out.U32(0);
    out.U16(0x20C0);
}

// The 15 style formats every workbook carries, then the one cell format all cells use.
void WriteFormats(StreamWriter& out) {
    constexpr quint16 kStyleXf = 0xFFF5;
    WriteXf(out, 0, kStyleXf, 0x00);
    const quint16 styleFonts[14] = {1, 1, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (quint16 font : styleFonts) {
        WriteXf(out, font, kStyleXf, 0xF4);
    }
    WriteXf(out, 0, 0x0001, 0x00);
    out.Header(kStyle, 4);
    out.U16(0x8000);  // built-in style on XF 0
    out.U8(0);        // Normal
    out.U8(0xFF);
}

// ---- Texts -------------------------------------------------------------------------------------

// East Asian wide characters take about two digits' width.
bool IsWide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

int DisplayChars(QStringView text) {
    int chars = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(char16_t(c), text.at(++i).unicode());
        }
        chars += IsWide(c) ? 2 : 1;
    }
    return chars;
}

int WidthForChars(int chars) {
    return std::min((chars * 7 + 5) * 256 / 7, kMaxColumnWidth);
}

// ---- The sheet's texts --------------------------------------------------------------------------

qsizetype ColumnCount(const WorkbookTexts& texts) {
    qsizetype columns = 0;
    for (qsizetype row = 0, rows = texts.RowCount(); row < rows; ++row) {
        columns = std::max(columns, texts.ColumnCount(row));
    }
    return columns;
}

qsizetype CellCount(const WorkbookTexts& texts) {
    qsizetype cells = 0;
    for (qsizetype row = 0, rows = texts.RowCount(); row < rows; ++row) {
        cells += texts.ColumnCount(row);
    }
    return cells;
}

// ---- Shared strings ----------------------------------------------------------------------------

// How many UTF-16 units of `text` from `from` on fit into `room` units without parting the two
// halves of a character outside the Basic Multilingual Plane.
qsizetype WholeCharacters(QStringView text, qsizetype from, qsizetype room) {
    qsizetype count = std::min(text.size() - from, room);
    if (count > 0 && from + count < text.size() && text.at(from + count - 1).isHighSurrogate() &&
        text.at(from + count).isLowSurrogate()) {
        --count;
    }
    return count;
}

// The most of `text` that a cell holds, in whole characters.
QStringView FitToCell(QStringView text) {
    return text.size() <= kWorkbookMaxCellText
               ? text
               : text.first(WholeCharacters(text, 0, kWorkbookMaxCellText));
}

// A distinct text of the cells, a view of the workbook's own, and how it is stored and shown.
struct UniqueText {
    const char16_t* units;
    quint16 size;
    quint16 displayChars;
    bool wide;  // some UTF-16 unit above 0xFF: stored as 16-bit characters

    QStringView Text() const { return {units, size}; }
};
static_assert(2 * kWorkbookMaxCellText <= 0xFFFF, "a cell's display width fits 16 bits");

// Most texts have no unit at or above U+1100, where the wide characters and the surrogates begin:
// one pass over them gives both answers.
UniqueText Describe(QStringView text) {
    const char16_t* const units = text.utf16();
    const char16_t bits = TextUnitBits(text);
    if (bits < 0x1100) {
        return {units, quint16(text.size()), quint16(text.size()), bits > 0xFF};
    }
    return {units, quint16(text.size()), quint16(DisplayChars(text)), NeedsWideChars(text)};
}

// Every distinct cell text once, in order of first use, found through a hash table of open
// addressing that is kept at most half full. It starts with room for half the cells distinct, so
// that it seldom grows.
class StringTable {
public:
    explicit StringTable(qsizetype cells) {
        while ((qsizetype(1) << bits_) < cells) {
            ++bits_;
        }
        slots_.resize(size_t(1) << bits_);
        texts_.reserve(size_t(cells));  // what is not used is never touched
    }

    // What IndexOf needs to know of the text; the memory it will look at is asked for already,
    // so that a caller that asks for several before their turns waits for it less.
    static quint32 Check(QStringView text) { return quint32(TextHash(text) >> 32); }
    void Prefetch(quint32 check) const { __builtin_prefetch(&slots_[FirstSlot(check)]); }

    // The index of `text`, which is given the next one when it is new.
    quint32 IndexOf(QStringView text, quint32 check) {
        for (size_t slot = FirstSlot(check);; slot = NextSlot(slot)) {
            const Slot found = slots_[slot];
            if (found.indexAndOne == 0) {
                return Add(text, slot, check);
            }
            if (found.check == check && texts_[found.indexAndOne - 1].Text() == text) {
                return found.indexAndOne - 1;
            }
        }
    }

    const std::vector<UniqueText>& Texts() const { return texts_; }

private:
    struct Slot {
        quint32 check = 0;  // the high half of the text's hash: its first slot, and a quick test
        quint32 indexAndOne = 0;  // 0 for an empty slot
    };

    size_t FirstSlot(quint32 check) const { return check >> (32 - bits_); }
    size_t NextSlot(size_t slot) const { return (slot + 1) & (slots_.size() - 1); }

    quint32 Add(QStringView text, size_t slot, quint32 check) {
        const auto index = quint32(texts_.size());
        slots_[slot] = {check, index + 1};
        texts_.push_back(Describe(text));
        if (2 * texts_.size() > slots_.size()) {
            Grow();
        }
        return index;
    }

    void Grow() {
        std::vector<Slot> earlier(2 * slots_.size());
        earlier.swap(slots_);
        ++bits_;
        for (const Slot& taken : earlier) {
            if (taken.indexAndOne != 0) {
                size_t slot = FirstSlot(taken.check);
                while (slots_[slot].indexAndOne != 0) {
                    slot = NextSlot(slot);
                }
                slots_[slot] = taken;
            }
        }
    }

    int bits_ = 10;
    std::vector<Slot> slots_;
    std::vector<UniqueText> texts_;
};

// What one pass over the sheet's texts gives.
struct SheetCells {
    static constexpr quint32 kEmpty = 0xFFFFFFFF;
    qsizetype rows = 0;
    qsizetype columns = 0;
    std::vector<quint32> indexes;  // of every cell of each row in turn, kEmpty for an empty one
    std::vector<int> longest;      // the display characters of each column's longest text
};

// The sheet's strings and its cells.
struct Collected {
    explicit Collected(qsizetype cells) : strings(cells) {}
    StringTable strings;
    SheetCells cells;
    quint32 cellCount = 0;    // of all cells with a text
    QList<WorkbookCell> cut;  // whose texts are longer than a cell holds
};

// A row's texts as they fit into cells, with what the string table looks them up by, or their
// indexes where they are known already.
struct RowTexts {
    static constexpr quint32 kUnknown = 0xFFFFFFFF;
    size_t columns = 0;
    std::array<QStringView, kWorkbookMaxColumns> texts{};
    std::array<quint32, kWorkbookMaxColumns> checks{};
    std::array<quint32, kWorkbookMaxColumns> known{};
};

// Each row is read, hashed and its slots asked for while the row before it is looked up, so that
// the wait for the table's memory overlaps work. A text that the rows share is known by where it
// lies, without reading or hashing it again.
void CollectCells(const WorkbookTexts& texts, Collected& collected) {
    StringTable& strings = collected.strings;
    SheetCells& cells = collected.cells;
    cells.rows = texts.RowCount();
    cells.columns = ColumnCount(texts);
    cells.longest.assign(size_t(cells.columns), 0);
    cells.indexes.reserve(size_t(CellCount(texts)));
    TextsByPlace<quint32> shared;
    const auto read = [&](qsizetype r, RowTexts& row) {
        row.columns = size_t(texts.ColumnCount(r));
        for (size_t c = 0; c < row.columns; ++c) {
            const QStringView text = texts.Text(r, qsizetype(c));
            if (text.size() > kWorkbookMaxCellText) {
                collected.cut.append({int(r), int(c)});
            }
            row.texts[c] = FitToCell(text);
            const quint32* known = shared.Find(row.texts[c]);
            row.known[c] = known ? *known : RowTexts::kUnknown;
            if (!known) {
                row.checks[c] = StringTable::Check(row.texts[c]);
                strings.Prefetch(row.checks[c]);
            }
        }
    };
    const auto lookUp = [&](const RowTexts& row) {
        for (size_t c = 0; c < row.columns; ++c) {
            if (row.texts[c].isEmpty()) {
                cells.indexes.push_back(SheetCells::kEmpty);
                continue;
            }
            quint32 index = row.known[c];
            if (index == RowTexts::kUnknown) {
                index = strings.IndexOf(row.texts[c], row.checks[c]);
                shared.Remember(row.texts[c], index);
            }
            cells.longest[c] = std::max<int>(cells.longest[c], strings.Texts()[index].displayChars);
            cells.indexes.push_back(index);
            ++collected.cellCount;
        }
    };
    std::array<RowTexts, 2> rows;
    for (qsizetype r = 0; r < cells.rows; ++r) {
        if (r == 0) {
            read(0, rows[0]);
        }
        if (r + 1 < cells.rows) {
            read(r + 1, rows[size_t(r + 1) % 2]);
        }
        lookUp(rows[size_t(r) % 2]);
    }
}

Collected CollectStrings(const WorkbookTexts& texts) {
    Collected collected(CellCount(texts));
    CollectCells(texts, collected);
    return collected;
}

// Where a bucket of the string table starts: its stream position and its offset in its record.
struct BucketStart {
    quint32 position;
    quint16 offsetInRecord;
};

int StringsPerBucket(qsizetype uniqueCount) {
    return std::max<int>(8, int((uniqueCount + 127) / 128));
}

// Writes the string table as SST and as many CONTINUE records as it needs. A string's length and
// flags never part from its first character; a string cut at a record's end goes on in the next
// record after a fresh flags byte; a 16-bit unit, and a character made of two, is never cut.
class SstWriter {
public:
    explicit SstWriter(StreamWriter& out) : out_(out) {}

    std::vector<BucketStart> Write(const StringTable& strings, quint32 cellCount) {
        const std::vector<UniqueText>& texts = strings.Texts();
        const auto perBucket = size_t(StringsPerBucket(qsizetype(texts.size())));
        std::vector<BucketStart> buckets;
        StartRecord(kSst);
        out_.U32(cellCount);
        out_.U32(quint32(texts.size()));
        used_ = 8;
        size_t toNextBucket = 0;
        constexpr size_t kAhead = 8;  // the texts are read from where they lie, in no order
        for (size_t i = 0; i < texts.size(); ++i) {
            if (i + kAhead < texts.size()) {
                __builtin_prefetch(texts[i + kAhead].units);
            }
            const UniqueText& unique = texts[i];
            const int charSize = unique.wide ? 2 : 1;
            const bool fits = 3 + charSize * unique.size <= Space();
            if (!fits && Space() < 3 + charSize * int(WholeCharacters(unique.Text(), 0, 2))) {
                NextRecord();
            }
            if (toNextBucket-- == 0) {
                buckets.push_back({out_.Position(), quint16(out_.Position() - recordStart_)});
                toNextBucket = perBucket - 1;
            }
            if (fits) {
                out_.String(unique.Text(), unique.wide);
                used_ += 3 + unique.size * charSize;
            } else {
                WriteParted(unique.Text(), unique.wide, charSize);
            }
        }
        FinishRecord();
        return buckets;
    }

private:
    void WriteParted(QStringView text, bool wide, int charSize) {
        out_.U16(quint16(text.size()));
        out_.U8(wide ? 1 : 0);
        used_ += 3;
        WriteChars(text, wide, charSize);
    }

    void WriteChars(QStringView text, bool wide, int charSize) {
        qsizetype done = 0;
        while (true) {
            const qsizetype count = WholeCharacters(text, done, Space() / charSize);
            out_.Chars(text, done, count, wide);
            used_ += int(count) * charSize;
            done += count;
            if (done == text.size()) {
                return;
            }
            NextRecord();
            out_.U8(wide ? 1 : 0);
            used_ = 1;
        }
    }

    int Space() const { return kMaxRecordPayload - used_; }
    void StartRecord(quint16 id) {
        recordStart_ = out_.Position();
        out_.Header(id, 0);
        used_ = 0;
    }
    void FinishRecord() { out_.PatchU16(recordStart_ + 2, quint16(used_)); }
    void NextRecord() {
        FinishRecord();
        StartRecord(kContinue);
    }

    StreamWriter& out_;
    quint32 recordStart_ = 0;
    int used_ = 0;
};

void WriteExtSst(StreamWriter& out, qsizetype uniqueCount,
                 const std::vector<BucketStart>& buckets) {
    out.Header(kExtSst, quint16(2 + 8 * buckets.size()));
    out.U16(quint16(StringsPerBucket(uniqueCount)));
    for (const BucketStart& bucket : buckets) {
        out.U32(bucket.position);
        out.U16(bucket.offsetInRecord);
        out.U16(0);
    }
}

// ---- Worksheets --------------------------------------------------------------------------------

void WriteColumns(StreamWriter& out, const std::vector<int>& longest) {
    out.Header(kDefColWidth, 2);
    out.U16(8);
    for (size_t c = 0; c < longest.size(); ++c) {
        out.Header(kColInfo, 12);
        out.U16(quint16(c));
        out.U16(quint16(c));
        out.U16(quint16(WidthForChars(longest[c])));
        out.U16(kCellXf);
        out.U16(0x0002);  // width set, not hidden
        out.U16(0);
    }
}

void WriteDimensions(StreamWriter& out, const SheetCells& cells) {
    out.Header(kDimensions, 14);
    out.U32(0);
    out.U32(quint32(cells.rows));
    out.U16(0);
    out.U16(quint16(cells.columns));
    out.U16(0);
}

void WriteCells(StreamWriter& out, const WorkbookTexts& texts, const SheetCells& cells) {
    auto index = cells.indexes.cbegin();
    for (qsizetype row = 0; row < cells.rows; ++row) {
        const qsizetype columns = texts.ColumnCount(row);
        for (qsizetype column = 0; column < columns; ++column, ++index) {
            if (*index == SheetCells::kEmpty) {
                continue;
            }
            char* record = out.Record(kLabelSst, 10);
            qToLittleEndian(quint16(row), record);
            qToLittleEndian(quint16(column), record + 2);
            qToLittleEndian(kCellXf, record + 4);
            qToLittleEndian(*index, record + 6);
        }
    }
}

void WriteWindow2(StreamWriter& out) {
    // Grid lines, headers, zeros, default grid colour, outline symbols; selected and shown.
    constexpr quint16 kShown = 0x00B6;
    constexpr quint16 kSelectedAndActive = 0x0600;
    out.Header(kWindow2, 18);
    out.U16(kShown | kSelectedAndActive);
    out.U16(0);     // top row
    out.U16(0);     // left column
    out.U16(0x40);  // grid line colour
    out.U16(0);
    out.U16(0);  // zoom of page break preview: default
    out.U16(0);  // zoom of normal view: default
    out.U32(0);
}

void WriteSheet(StreamWriter& out, const WorkbookTexts& texts, const SheetCells& cells) {
    WriteBof(out, 0x0010);
    out.Header(kWsBool, 2);
    out.U16(0x04C1);
    WriteColumns(out, cells.longest);
    WriteDimensions(out, cells);
    WriteCells(out, texts, cells);
    WriteWindow2(out);
    WriteEof(out);
}

// ---- Checks ------------------------------------------------------------------------------------

void CheckSheetName(const QString& name) {
    static const QString forbidden = QStringLiteral(":\\/?*[]");
    if (name.isEmpty() || name.size() > kMaxSheetName ||
        std::any_of(name.cbegin(), name.cend(), [](QChar c) { return forbidden.contains(c); })) {
        throw WorkbookError(QStringLiteral("The sheet name \"%1\" is not allowed: it must have 1 "
                                           "to 31 characters and none of : \\ / ? * [ ]")
                                .arg(name)
                                .toStdString());
    }
}

void CheckSheet(const WorkbookSheet& sheet) {
    CheckSheetName(sheet.name);
    const WorkbookTexts& texts = sheet.texts;
    if (texts.RowCount() > kWorkbookMaxRows || ColumnCount(texts) > kWorkbookMaxColumns) {
        throw WorkbookError(QStringLiteral("The sheet \"%1\" has more than %2 rows or %3 columns")
                                .arg(sheet.name)
                                .arg(kWorkbookMaxRows)
                                .arg(kWorkbookMaxColumns)
                                .toStdString());
    }
}

// ---- The BIFF8 stream --------------------------------------------------------------------------

// Streams under this size go into the container's mini stream.
constexpr quint32 kMiniStreamCutoff = 4096;

// The sheet's entry near the start names the stream position of the sheet, so a first run that
// only counts learns it in `sheetStart` for the run that writes; it ends at the sheet's start.
enum class StreamRun { CountSheetStart, Write };
void WriteWorkbookStream(StreamWriter& out, StreamRun run, const WorkbookSheet& sheet,
                         const Collected& collected, quint32& sheetStart) {
    WriteBof(out, 0x0005);
    out.Header(kCodepage, 2);
    out.U16(1200);  // UTF-16
    WriteWindow1(out);
    WriteFonts(out);
    WriteFormats(out);
    out.Header(kBoundSheet, quint16(6 + ShortStringLength(sheet.name)));
    out.U32(sheetStart);  // stream position of the sheet's BOF
    out.U8(0);            // visible
    out.U8(0);            // worksheet
    ShortString(out, sheet.name);
    const std::vector<BucketStart> buckets =
        SstWriter(out).Write(collected.strings, collected.cellCount);
    WriteExtSst(out, qsizetype(collected.strings.Texts().size()), buckets);
    WriteEof(out);
    sheetStart = out.Position();
    if (run == StreamRun::CountSheetStart) {
        return;
    }
    WriteSheet(out, sheet.texts, collected.cells);
    // Padded to the cutoff, a small workbook keeps its stream in ordinary sectors as a large one
    // does, the layout this writer has always given.
    if (out.Position() < kMiniStreamCutoff) {
        out.Zeros(kMiniStreamCutoff - out.Position());
    }
}

// ---- The OLE2 compound file --------------------------------------------------------------------

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GsfPointer = std::unique_ptr<T, GObjectUnref>;

void InitialiseGsf() {
    [[maybe_unused]] static const bool initialised = (gsf_init(), true);
}

// A workbook checked and its strings collected, to be written into a container.
class PreparedWorkbook {
public:
    explicit PreparedWorkbook(const WorkbookSheet& sheet)
        : sheet_(sheet), collected_(Checked(sheet)) {}

    // The compound file that libgsf builds on `sink`, its one stream "Workbook"; `fileFd` is the
    // file the sink writes into.
    void WriteCompoundFile(GsfOutput* sink, int fileFd) const {
        InitialiseGsf();
        const GsfPointer<GsfOutfile> ole(gsf_outfile_msole_new(sink));
        const GsfPointer<GsfOutput> stream(gsf_outfile_new_child(ole.get(), "Workbook", FALSE));
        WriteStream(stream.get(), fileFd);
        if (!gsf_output_close(stream.get())) {
            ContainerFailed(stream.get());
        }
        if (!gsf_output_close(GSF_OUTPUT(ole.get()))) {
            ContainerFailed(GSF_OUTPUT(ole.get()));
        }
    }

    const QList<WorkbookCell>& CutCells() const { return collected_.cut; }

private:
    static Collected Checked(const WorkbookSheet& sheet) {
        CheckSheet(sheet);
        return CollectStrings(sheet.texts);
    }

    void WriteStream(GsfOutput* stream, int fileFd) const {
        quint32 sheetStart = 0;
        StreamWriter counter;
        WriteWorkbookStream(counter, StreamRun::CountSheetStart, sheet_, collected_, sheetStart);
        StreamWriter out(stream, fileFd);
        WriteWorkbookStream(out, StreamRun::Write, sheet_, collected_, sheetStart);
        out.Finish();
    }

    const WorkbookSheet& sheet_;
    const Collected collected_;
};

// Writes the compound file into the open file `fd` through libgsf's own file output.
FsResult<> WriteIntoFile(const PreparedWorkbook& workbook, int fd) {
    const int own = ::dup(fd);
    FILE* file = own < 0 ? nullptr : ::fdopen(own, "wb");
    if (!file) {
        const FsError failed = FsErrnoError();
        if (own >= 0) {
            ::close(own);
        }
        return failed;
    }
    ::setvbuf(file, nullptr, _IONBF, 0);  // the stream's pieces go to the file as they are
    InitialiseGsf();
    const GsfPointer<GsfOutput> sink(gsf_output_stdio_new_FILE("workbook", file, FALSE));
    try {
        workbook.WriteCompoundFile(sink.get(), fd);  // closes the file too
        // The container does not pass on every failed write of the file: it is asked here.
        if (const GError* failed = gsf_output_error(sink.get())) {
            return FsError{QString::fromUtf8(failed->message)};
        }
    } catch (const WorkbookError& error) {
        // A failed write of the file is what went wrong, whatever the container made of it.
        const GError* written = gsf_output_error(sink.get());
        return FsError{written ? QString::fromUtf8(written->message)
                               : QString::fromStdString(error.what())};
    }
    return FsDone{};
}

}  // namespace

QList<WorkbookCell> WriteWorkbook(const NativePath& path, const WorkbookSheet& sheet) {
    QString reason;
    try {
        const PreparedWorkbook prepared(sheet);
        const FsResult<> saved =
            FsSaveFile(path, [&prepared](int fd) { return WriteIntoFile(prepared, fd); });
        if (saved) {
            return prepared.CutCells();
        }
        reason = saved.Reason();
    } catch (const WorkbookError& error) {
        reason = QString::fromStdString(error.what());
    }
    throw WorkbookError(
        QStringLiteral("Cannot write \"%1\": %2").arg(path.Text(), reason).toStdString());
}
