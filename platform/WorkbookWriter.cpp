#include "WorkbookWriter.h"

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>
#include <QHash>
#include <QtEndian>
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "FileSystem.h"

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

// Little-endian writer of the Workbook stream, growing its buffer as needed.
class StreamWriter {
public:
    void Reserve(qsizetype bytes) { bytes_.resize(std::max(bytes_.size(), bytes)); }
    quint32 Position() const { return quint32(used_); }
    void U8(quint8 value) { *Claim(1) = char(value); }
    void U16(quint16 value) { qToLittleEndian(value, Claim(2)); }
    void U32(quint32 value) { qToLittleEndian(value, Claim(4)); }
    void Zeros(qsizetype count) { std::fill_n(Claim(count), count, '\0'); }
    void Header(quint16 id, quint16 length) {
        U16(id);
        U16(length);
    }
    void PatchU16(quint32 position, quint16 value) {
        qToLittleEndian(value, bytes_.data() + position);
    }
    void PatchU32(quint32 position, quint32 value) {
        qToLittleEndian(value, bytes_.data() + position);
    }
    // Characters [from, from + count) of text, one byte each or UTF-16LE.
    void Chars(const QString& text, qsizetype from, qsizetype count, bool wide) {
        const ushort* units = text.utf16() + from;
        char* out = Claim(count * (wide ? 2 : 1));
        if (wide) {
            qToLittleEndian<quint16>(units, count, out);
        } else {
            std::transform(units, units + count, out, [](ushort unit) { return char(unit); });
        }
    }
    QByteArray Take() {
        bytes_.resize(used_);
        return std::move(bytes_);
    }

private:
    char* Claim(qsizetype count) {
        if (used_ + count > bytes_.size()) {
            bytes_.resize(std::max(used_ + count, 2 * bytes_.size()));
        }
        char* at = bytes_.data() + used_;
        used_ += count;
        return at;
    }

    QByteArray bytes_;
    qsizetype used_ = 0;
};

bool NeedsWideChars(const QString& text) {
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

void WriteWindow1(StreamWriter& out, int activeSheet) {
    out.Header(kWindow1, 18);
    out.U16(0);       // x
    out.U16(0);       // y
    out.U16(0x3A5C);  // width
    out.U16(0x23BE);  // height
    out.U16(0x0038);  // horizontal and vertical scroll bars, sheet tabs
    out.U16(quint16(activeSheet));
    out.U16(0);  // first visible tab
    out.U16(1);  // selected tabs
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

int DisplayChars(const QString& text) {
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

// ---- Shared strings ----------------------------------------------------------------------------

// How a text is stored and how wide it shows.
struct StringInfo {
    bool wide = false;  // some UTF-16 unit above 0xFF: stored as 16-bit characters
    int displayChars = 0;
};

StringInfo Describe(const QString& text) {
    return {NeedsWideChars(text), DisplayChars(text)};
}

// Every distinct cell text once, in order of first use, and each cell's index into them.
struct SharedStrings {
    QList<QString> unique;
    std::vector<StringInfo> info;                   // of each unique text
    std::vector<std::vector<quint32>> cellIndexes;  // per sheet, cells in writing order
    quint32 cellCount = 0;
    qsizetype characterBytes = 0;  // of all unique texts as stored

    void Add(const QString& text, QHash<QString, quint32>& indexOf, std::vector<quint32>& indexes) {
        auto found = indexOf.constFind(text);
        if (found == indexOf.cend()) {
            found = indexOf.insert(text, quint32(unique.size()));
            unique.append(text);
            info.push_back(Describe(text));
            characterBytes += text.size() * (info.back().wide ? 2 : 1);
        }
        indexes.push_back(*found);
    }
};

qsizetype CellCount(const WorkbookSheet& sheet) {
    qsizetype cells = 0;
    for (const QStringList& row : sheet.rows) {
        cells += row.size();
    }
    return cells;
}

// How many UTF-16 units of `text` from `from` on fit into `room` units without parting the two
// halves of a character outside the Basic Multilingual Plane.
qsizetype WholeCharacters(const QString& text, qsizetype from, qsizetype room) {
    qsizetype count = std::min(text.size() - from, room);
    if (count > 0 && from + count < text.size() && text.at(from + count - 1).isHighSurrogate() &&
        text.at(from + count).isLowSurrogate()) {
        --count;
    }
    return count;
}

// The most of `text` that a cell holds, in whole characters.
QString FitToCell(const QString& text) {
    return text.size() <= kWorkbookMaxCellText
               ? text
               : text.left(WholeCharacters(text, 0, kWorkbookMaxCellText));
}

SharedStrings CollectStrings(const Workbook& workbook) {
    SharedStrings strings;
    QHash<QString, quint32> indexOf;
    for (const WorkbookSheet& sheet : workbook.sheets) {
        std::vector<quint32>& indexes = strings.cellIndexes.emplace_back();
        indexes.reserve(size_t(CellCount(sheet)));
        indexOf.reserve(indexOf.size() + CellCount(sheet));
        for (const QStringList& row : sheet.rows) {
            for (const QString& text : row) {
                if (!text.isEmpty()) {
                    strings.Add(FitToCell(text), indexOf, indexes);
                }
            }
        }
        strings.cellCount += quint32(indexes.size());
    }
    return strings;
}

// Roughly the size of the stream, so that its buffer is allocated once.
qsizetype EstimatedStreamSize(const SharedStrings& strings) {
    const qsizetype sst = strings.characterBytes + 3 * strings.unique.size();
    return 65536 + sst + sst / 1000 + 14 * qsizetype(strings.cellCount);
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

    std::vector<BucketStart> Write(const SharedStrings& strings) {
        const int perBucket = StringsPerBucket(strings.unique.size());
        std::vector<BucketStart> buckets;
        StartRecord(kSst);
        out_.U32(strings.cellCount);
        out_.U32(quint32(strings.unique.size()));
        used_ = 8;
        for (qsizetype i = 0; i < strings.unique.size(); ++i) {
            const QString& text = strings.unique.at(i);
            const bool wide = strings.info[size_t(i)].wide;
            const int charSize = wide ? 2 : 1;
            if (Space() < 3 + charSize * int(WholeCharacters(text, 0, 2))) {
                NextRecord();
            }
            if (i % perBucket == 0) {
                buckets.push_back({out_.Position(), quint16(out_.Position() - recordStart_)});
            }
            out_.U16(quint16(text.size()));
            out_.U8(wide ? 1 : 0);
            used_ += 3;
            WriteChars(text, wide, charSize);
        }
        FinishRecord();
        return buckets;
    }

private:
    void WriteChars(const QString& text, bool wide, int charSize) {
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

int ColumnCount(const WorkbookSheet& sheet) {
    qsizetype columns = 0;
    for (const QStringList& row : sheet.rows) {
        columns = std::max(columns, row.size());
    }
    return int(columns);
}

std::vector<int> ColumnWidths(const WorkbookSheet& sheet, const std::vector<quint32>& indexes,
                              const SharedStrings& strings) {
    std::vector<int> longest(ColumnCount(sheet), 0);
    auto index = indexes.cbegin();
    for (const QStringList& row : sheet.rows) {
        for (qsizetype c = 0; c < row.size(); ++c) {
            if (!row.at(c).isEmpty()) {
                longest[c] = std::max(longest[c], strings.info[*index++].displayChars);
            }
        }
    }
    std::transform(longest.begin(), longest.end(), longest.begin(), WidthForChars);
    return longest;
}

void WriteColumns(StreamWriter& out, const std::vector<int>& widths) {
    out.Header(kDefColWidth, 2);
    out.U16(8);
    for (size_t c = 0; c < widths.size(); ++c) {
        out.Header(kColInfo, 12);
        out.U16(quint16(c));
        out.U16(quint16(c));
        out.U16(quint16(widths[c]));
        out.U16(kCellXf);
        out.U16(0x0002);  // width set, not hidden
        out.U16(0);
    }
}

void WriteDimensions(StreamWriter& out, const WorkbookSheet& sheet) {
    out.Header(kDimensions, 14);
    out.U32(0);
    out.U32(quint32(sheet.rows.size()));
    out.U16(0);
    out.U16(quint16(ColumnCount(sheet)));
    out.U16(0);
}

void WriteCells(StreamWriter& out, const WorkbookSheet& sheet,
                const std::vector<quint32>& indexes) {
    auto index = indexes.cbegin();
    for (qsizetype r = 0; r < sheet.rows.size(); ++r) {
        const QStringList& row = sheet.rows.at(r);
        for (qsizetype c = 0; c < row.size(); ++c) {
            if (row.at(c).isEmpty()) {
                continue;
            }
            out.Header(kLabelSst, 10);
            out.U16(quint16(r));
            out.U16(quint16(c));
            out.U16(kCellXf);
            out.U32(*index++);
        }
    }
}

void WriteWindow2(StreamWriter& out, bool active) {
    // Grid lines, headers, zeros, default grid colour, outline symbols; selected and shown.
    constexpr quint16 kShown = 0x00B6;
    constexpr quint16 kSelectedAndActive = 0x0600;
    out.Header(kWindow2, 18);
    out.U16(active ? kShown | kSelectedAndActive : kShown);
    out.U16(0);     // top row
    out.U16(0);     // left column
    out.U16(0x40);  // grid line colour
    out.U16(0);
    out.U16(0);  // zoom of page break preview: default
    out.U16(0);  // zoom of normal view: default
    out.U32(0);
}

void WriteSheet(StreamWriter& out, const WorkbookSheet& sheet, const SharedStrings& strings,
                const std::vector<quint32>& indexes, bool active) {
    WriteBof(out, 0x0010);
    out.Header(kWsBool, 2);
    out.U16(0x04C1);
    WriteColumns(out, ColumnWidths(sheet, indexes, strings));
    WriteDimensions(out, sheet);
    WriteCells(out, sheet, indexes);
    WriteWindow2(out, active);
    WriteEof(out);
}

// ---- Checks ------------------------------------------------------------------------------------

void CheckSheetName(const QString& name, const QStringList& earlierNames) {
    static const QString forbidden = QStringLiteral(":\\/?*[]");
    if (name.isEmpty() || name.size() > kMaxSheetName ||
        std::any_of(name.cbegin(), name.cend(), [](QChar c) { return forbidden.contains(c); })) {
        throw WorkbookError(QStringLiteral("The sheet name \"%1\" is not allowed: it must have 1 "
                                           "to 31 characters and none of : \\ / ? * [ ]")
                                .arg(name)
                                .toStdString());
    }
    if (earlierNames.contains(name, Qt::CaseInsensitive)) {
        throw WorkbookError(
            QStringLiteral("The sheet name \"%1\" is used twice").arg(name).toStdString());
    }
}

void CheckSheetSize(const WorkbookSheet& sheet) {
    if (sheet.rows.size() > kWorkbookMaxRows || ColumnCount(sheet) > kWorkbookMaxColumns) {
        throw WorkbookError(QStringLiteral("The sheet \"%1\" has more than %2 rows or %3 columns")
                                .arg(sheet.name)
                                .arg(kWorkbookMaxRows)
                                .arg(kWorkbookMaxColumns)
                                .toStdString());
    }
}

void CheckWorkbook(const Workbook& workbook) {
    if (workbook.sheets.isEmpty() || workbook.activeSheet < 0 ||
        workbook.activeSheet >= workbook.sheets.size()) {
        throw WorkbookError("A workbook needs at least one sheet, and its active sheet among them");
    }
    QStringList names;
    for (const WorkbookSheet& sheet : workbook.sheets) {
        CheckSheetName(sheet.name, names);
        CheckSheetSize(sheet);
        names.append(sheet.name);
    }
}

// ---- The BIFF8 stream --------------------------------------------------------------------------

void WriteWorkbookStream(StreamWriter& out, const Workbook& workbook,
                         const SharedStrings& strings) {
    WriteBof(out, 0x0005);
    out.Header(kCodepage, 2);
    out.U16(1200);  // UTF-16
    WriteWindow1(out, workbook.activeSheet);
    WriteFonts(out);
    WriteFormats(out);
    std::vector<quint32> sheetOffsetAt;
    for (const WorkbookSheet& sheet : workbook.sheets) {
        out.Header(kBoundSheet, quint16(6 + ShortStringLength(sheet.name)));
        sheetOffsetAt.push_back(out.Position());
        out.U32(0);  // stream position of the sheet's BOF, patched below
        out.U8(0);   // visible
        out.U8(0);   // worksheet
        ShortString(out, sheet.name);
    }
    const std::vector<BucketStart> buckets = SstWriter(out).Write(strings);
    WriteExtSst(out, strings.unique.size(), buckets);
    WriteEof(out);
    for (qsizetype s = 0; s < workbook.sheets.size(); ++s) {
        out.PatchU32(sheetOffsetAt[s], out.Position());
        WriteSheet(out, workbook.sheets.at(s), strings, strings.cellIndexes[s],
                   s == workbook.activeSheet);
    }
}

// ---- The OLE2 compound file --------------------------------------------------------------------

// Streams under this size go into the container's mini stream.
constexpr quint32 kMiniStreamCutoff = 4096;

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GsfPointer = std::unique_ptr<T, GObjectUnref>;

[[noreturn]] void ContainerFailed(GsfOutput* output) {
    const GError* error = gsf_output_error(output);
    throw WorkbookError(std::string("The workbook's container cannot be built: ") +
                        (error ? error->message : "libgsf gave no reason"));
}

// The compound file that libgsf builds in memory around the stream, its one stream "Workbook".
class CompoundFile {
public:
    explicit CompoundFile(QByteArray stream) : memory_(gsf_output_memory_new()) {
        [[maybe_unused]] static const bool initialised = (gsf_init(), true);
        const GsfPointer<GsfOutfile> ole(gsf_outfile_msole_new(memory_.get()));
        const GsfPointer<GsfOutput> workbook(gsf_outfile_new_child(ole.get(), "Workbook", FALSE));
        const auto* bytes = reinterpret_cast<const guint8*>(stream.constData());
        if (!gsf_output_write(workbook.get(), size_t(stream.size()), bytes) ||
            !gsf_output_close(workbook.get())) {
            ContainerFailed(workbook.get());
        }
        if (!gsf_output_close(GSF_OUTPUT(ole.get()))) {
            ContainerFailed(GSF_OUTPUT(ole.get()));
        }
    }

    // libgsf's buffer itself, valid while this object lives.
    QByteArray Bytes() const {
        const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory_.get()));
        return QByteArray::fromRawData(reinterpret_cast<const char*>(bytes),
                                       qsizetype(gsf_output_size(memory_.get())));
    }

private:
    GsfPointer<GsfOutput> memory_;
};

QByteArray WorkbookStream(const Workbook& workbook) {
    CheckWorkbook(workbook);
    const SharedStrings strings = CollectStrings(workbook);
    StreamWriter stream;
    stream.Reserve(EstimatedStreamSize(strings));
    WriteWorkbookStream(stream, workbook, strings);
    // Padded to the cutoff, a small workbook keeps its stream in ordinary sectors as a large one
    // does, the layout this writer has always given.
    if (stream.Position() < kMiniStreamCutoff) {
        stream.Zeros(kMiniStreamCutoff - stream.Position());
    }
    return stream.Take();
}

}  // namespace

int WorkbookColumnWidth(const QString& text) {
    return WidthForChars(DisplayChars(text));
}

QList<WorkbookCell> WorkbookLongCells(const Workbook& workbook) {
    QList<WorkbookCell> cells;
    for (qsizetype s = 0; s < workbook.sheets.size(); ++s) {
        const QList<QStringList>& rows = workbook.sheets.at(s).rows;
        for (qsizetype r = 0; r < rows.size(); ++r) {
            for (qsizetype c = 0; c < rows.at(r).size(); ++c) {
                if (rows.at(r).at(c).size() > kWorkbookMaxCellText) {
                    cells.append({int(s), int(r), int(c)});
                }
            }
        }
    }
    return cells;
}

QByteArray BuildWorkbookFile(const Workbook& workbook) {
    const CompoundFile file(WorkbookStream(workbook));
    const QByteArray bytes = file.Bytes();
    return QByteArray(bytes.constData(), bytes.size());  // a copy that outlives libgsf's buffer
}

void WriteWorkbook(const QString& path, const Workbook& workbook) {
    QString reason;
    try {
        const CompoundFile file(WorkbookStream(workbook));
        if (FsWriteFileAtomically(path, file.Bytes())) {
            return;
        }
        reason = FsLastError();
    } catch (const WorkbookError& error) {
        reason = QString::fromStdString(error.what());
    }
    throw WorkbookError(QStringLiteral("Cannot write \"%1\": %2").arg(path, reason).toStdString());
}
