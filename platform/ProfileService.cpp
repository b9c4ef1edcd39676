#include "ProfileService.h"

#include <QFile>
#include <optional>
#include <vector>

#include "FileSystem.h"

namespace {

// Texts of a profile file are in the locale's encoding, whose conversions keep bytes that are
// not valid in it: a value read and written back keeps its exact bytes. A file that starts with a
// UTF-16 byte-order mark (as Windows writes profiles) is UTF-16 of that byte order throughout,
// and written back so; its lines are cut at UTF-16 line breaks and kept as their bytes too. Such
// a file cut short ends in half a unit, which is no part of any line: that odd byte stays the
// file's last byte, so that the lines before it, old and new, keep to whole units.
class LineCodec {
public:
    static LineCodec Of(const QByteArray& content) {
        if (content.startsWith(kLittleEndianMark)) {
            return LineCodec(Kind::Utf16LittleEndian);
        }
        if (content.startsWith(kBigEndianMark)) {
            return LineCodec(Kind::Utf16BigEndian);
        }
        return LineCodec(Kind::EightBit);
    }

    QByteArray Mark() const {
        switch (kind_) {
            case Kind::Utf16LittleEndian:
                return kLittleEndianMark;
            case Kind::Utf16BigEndian:
                return kBigEndianMark;
            case Kind::EightBit:
                break;
        }
        return {};
    }
    qsizetype UnitBytes() const { return kind_ == Kind::EightBit ? 1 : 2; }
    // Whole units of the bytes; an odd last byte of UTF-16 text is no unit.
    qsizetype Units(const QByteArray& bytes) const { return bytes.size() / UnitBytes(); }
    qsizetype WholeUnitBytes(const QByteArray& bytes) const { return Units(bytes) * UnitBytes(); }
    char16_t Unit(const QByteArray& bytes, qsizetype index) const {
        if (kind_ == Kind::EightBit) {
            return char16_t(uchar(bytes[index]));
        }
        const auto first = uchar(bytes[2 * index]);
        const auto second = uchar(bytes[2 * index + 1]);
        return kind_ == Kind::Utf16LittleEndian ? char16_t(first | second << 8)
                                                : char16_t(first << 8 | second);
    }
    QString Decode(const QByteArray& bytes) const {
        if (kind_ == Kind::EightBit) {
            return FromLocal8Bit(bytes);
        }
        QString text(Units(bytes), Qt::Uninitialized);
        for (qsizetype i = 0; i < text.size(); ++i) {
            text[i] = QChar(Unit(bytes, i));
        }
        return text;
    }
    QByteArray Encode(const QString& text) const {
        if (kind_ == Kind::EightBit) {
            return ToLocal8Bit(text);
        }
        QByteArray bytes(2 * text.size(), Qt::Uninitialized);
        for (qsizetype i = 0; i < text.size(); ++i) {
            const char16_t unit = text[i].unicode();
            const char low = char(unit & 0xFF);
            const char high = char(unit >> 8);
            bytes[2 * i] = kind_ == Kind::Utf16LittleEndian ? low : high;
            bytes[2 * i + 1] = kind_ == Kind::Utf16LittleEndian ? high : low;
        }
        return bytes;
    }

private:
    enum class Kind { EightBit, Utf16LittleEndian, Utf16BigEndian };
    static inline const QByteArray kLittleEndianMark = QByteArrayLiteral("\xFF\xFE");
    static inline const QByteArray kBigEndianMark = QByteArrayLiteral("\xFE\xFF");

    explicit LineCodec(Kind kind) : kind_(kind) {}

    Kind kind_;
};

// One line of a profile file. Lines that a write does not touch are written back from `text`
// and `lineBreak` as they were read, byte for byte.
struct ProfileLine {
    enum class Kind { Blank, Section, Entry, Other };

    QByteArray text;       // without its line break
    QByteArray lineBreak;  // CR LF, LF, CR, or empty for a last line without one
    Kind kind = Kind::Other;
    QString name;   // section name or key, without surrounding blanks
    QString value;  // entry value without surrounding blanks, quotation marks still on
};

bool SameName(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

ProfileLine ParseLine(const LineCodec& codec, QByteArray text, QByteArray lineBreak) {
    ProfileLine line{std::move(text), std::move(lineBreak), ProfileLine::Kind::Other, {}, {}};
    const QString decoded = codec.Decode(line.text).trimmed();
    // As the home platform reads "[A]B]": the name runs to the last bracket.
    const qsizetype closing = decoded.lastIndexOf(QLatin1Char(']'));
    const qsizetype equals = decoded.indexOf(QLatin1Char('='));
    if (decoded.isEmpty()) {
        line.kind = ProfileLine::Kind::Blank;
    } else if (decoded.startsWith(QLatin1Char('[')) && closing > 0) {
        line.kind = ProfileLine::Kind::Section;
        line.name = decoded.mid(1, closing - 1).trimmed();
    } else if (equals >= 0) {
        line.kind = ProfileLine::Kind::Entry;
        line.name = decoded.left(equals).trimmed();
        line.value = decoded.mid(equals + 1).trimmed();
    }
    return line;
}

// One enclosing pair of double or of single quotation marks is dropped.
QString Unquoted(const QString& value) {
    for (const QChar quote : {QLatin1Char('"'), QLatin1Char('\'')}) {
        if (value.size() >= 2 && value.startsWith(quote) && value.endsWith(quote)) {
            return value.mid(1, value.size() - 2);
        }
    }
    return value;
}

// What a buffer of `bufferSize` characters with its terminating NUL can hold; a character made
// of two UTF-16 units is not split.
QString CutToBuffer(const QString& value, int bufferSize) {
    const qsizetype room = qMax(bufferSize - 1, 0);
    if (value.size() <= room) {
        return value;
    }
    QString cut = value.left(room);
    if (!cut.isEmpty() && cut.back().isHighSurrogate()) {
        cut.chop(1);
    }
    return cut;
}

// A name or value that would not read back as written: a line break would start a new line,
// an equals sign would end the key early, a bracket would make the line a section line.
bool CanBeWritten(const QString& section, const QString& key, const QString& value) {
    const auto hasLineBreak = [](const QString& text) {
        return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
    };
    return !hasLineBreak(section) && !hasLineBreak(key) && !hasLineBreak(value) &&
           !key.contains(QLatin1Char('=')) && !key.trimmed().startsWith(QLatin1Char('['));
}

class ProfileFile {
public:
    // A missing file loads as an empty profile; nothing when the file cannot be read, or is no
    // regular file (a named pipe, a device) or larger than any profile.
    static std::optional<ProfileFile> Load(const NativePath& path) {
        if (path.IsEmpty()) {
            return std::nullopt;
        }
        if (!FsPathExists(path)) {
            return ProfileFile(QByteArray());
        }
        const FsResult<QByteArray> content =
            FsReadRegularFile(path, kFsMaxProfileBytes, FsLinks::Follow);
        if (!content) {
            return std::nullopt;
        }
        return ProfileFile(*content);
    }

    explicit ProfileFile(const QByteArray& content) : codec_(LineCodec::Of(content)) {
        const QByteArray text = content.mid(codec_.Mark().size());
        const qsizetype wholeUnitBytes = codec_.WholeUnitBytes(text);
        Split(text.left(wholeUnitBytes));
        partialUnit_ = text.mid(wholeUnitBytes);
    }

    // Index of the first matching section line, or -1.
    qsizetype FindSection(const QString& section) const {
        for (qsizetype i = 0; i < qsizetype(lines_.size()); ++i) {
            if (IsSection(i) && SameName(lines_[i].name, section.trimmed())) {
                return i;
            }
        }
        return -1;
    }

    // Index of the first matching entry of the section that starts at `sectionLine`, or -1.
    qsizetype FindEntry(qsizetype sectionLine, const QString& key) const {
        for (qsizetype i = sectionLine + 1; i < SectionEnd(sectionLine); ++i) {
            if (lines_[i].kind == ProfileLine::Kind::Entry &&
                SameName(lines_[i].name, key.trimmed())) {
                return i;
            }
        }
        return -1;
    }

    QList<QPair<QString, QString>> Entries(qsizetype sectionLine) const {
        QList<QPair<QString, QString>> entries;
        for (qsizetype i = sectionLine + 1; i < SectionEnd(sectionLine); ++i) {
            if (lines_[i].kind == ProfileLine::Kind::Entry) {
                entries.append({lines_[i].name, Unquoted(lines_[i].value)});
            }
        }
        return entries;
    }

    const ProfileLine& Line(qsizetype index) const { return lines_[index]; }

    void SetEntry(const QString& section, const QString& key, const QString& value) {
        const qsizetype sectionLine = FindSection(section);
        if (sectionLine < 0) {
            AppendSection(section.trimmed(), key.trimmed(), value);
            return;
        }
        const qsizetype entryLine = FindEntry(sectionLine, key);
        if (entryLine >= 0) {
            ReplaceValue(lines_[entryLine], value);
            return;
        }
        InsertAfter(LastLineWithText(sectionLine), codec_.Encode(key.trimmed() + '=' + value));
    }

    // The section line and every line up to the next section line: its entries, and the blank
    // lines that separate it from the next section.
    void RemoveSection(qsizetype sectionLine) {
        lines_.erase(lines_.begin() + sectionLine, lines_.begin() + SectionEnd(sectionLine));
    }

    QByteArray Content() const {
        QByteArray content = codec_.Mark();
        for (const ProfileLine& line : lines_) {
            content += line.text + line.lineBreak;
        }
        return content + partialUnit_;
    }

private:
    // CR LF, LF and a lone CR each end a line; positions are counted in the codec's units, of
    // which `content` holds whole ones.
    void Split(const QByteArray& content) {
        const qsizetype units = codec_.Units(content);
        const qsizetype unitBytes = codec_.UnitBytes();
        const auto isBreak = [&](qsizetype at) {
            const char16_t unit = codec_.Unit(content, at);
            return unit == u'\n' || unit == u'\r';
        };
        qsizetype start = 0;
        while (start < units) {
            qsizetype end = start;
            while (end < units && !isBreak(end)) {
                ++end;
            }
            qsizetype breakLength = 0;
            if (end < units) {
                const bool crlf = codec_.Unit(content, end) == u'\r' && end + 1 < units &&
                                  codec_.Unit(content, end + 1) == u'\n';
                breakLength = crlf ? 2 : 1;
            }
            lines_.push_back(ParseLine(codec_,
                                       content.mid(start * unitBytes, (end - start) * unitBytes),
                                       content.mid(end * unitBytes, breakLength * unitBytes)));
            start = end + breakLength;
        }
    }

    bool IsSection(qsizetype index) const {
        return lines_[index].kind == ProfileLine::Kind::Section;
    }

    qsizetype SectionEnd(qsizetype sectionLine) const {
        qsizetype end = sectionLine + 1;
        while (end < qsizetype(lines_.size()) && !IsSection(end)) {
            ++end;
        }
        return end;
    }

    // The section's last entry (or other text) line, or the section line itself: a new entry
    // goes there, before the blank lines that end the section.
    qsizetype LastLineWithText(qsizetype sectionLine) const {
        qsizetype last = sectionLine;
        for (qsizetype i = sectionLine + 1; i < SectionEnd(sectionLine); ++i) {
            if (lines_[i].kind != ProfileLine::Kind::Blank) {
                last = i;
            }
        }
        return last;
    }

    // The file's own line break, taken from its first line that has one.
    QByteArray LineBreak() const {
        for (const ProfileLine& line : lines_) {
            if (!line.lineBreak.isEmpty()) {
                return line.lineBreak;
            }
        }
        return codec_.Encode(QStringLiteral("\n"));
    }

    void InsertAfter(qsizetype index, const QByteArray& text) {
        const QByteArray lineBreak = LineBreak();
        if (index >= 0 && lines_[index].lineBreak.isEmpty()) {
            lines_[index].lineBreak = lineBreak;
        }
        lines_.insert(lines_.begin() + (index + 1), ParseLine(codec_, text, lineBreak));
    }

    void AppendSection(const QString& section, const QString& key, const QString& value) {
        if (!lines_.empty() && lines_.back().kind != ProfileLine::Kind::Blank) {
            InsertAfter(qsizetype(lines_.size()) - 1, {});
        }
        InsertAfter(qsizetype(lines_.size()) - 1, codec_.Encode('[' + section + ']'));
        InsertAfter(qsizetype(lines_.size()) - 1, codec_.Encode(key + '=' + value));
    }

    // Keeps the key as written, the equals sign and the blanks after it; the value's own leading
    // blanks, which a read drops anyway, give way to those.
    void ReplaceValue(ProfileLine& line, const QString& value) const {
        const auto isBlank = [](char16_t c) { return c == u' ' || c == u'\t'; };
        const qsizetype units = codec_.Units(line.text);
        qsizetype valueStart = 0;
        while (valueStart < units && codec_.Unit(line.text, valueStart) != u'=') {
            ++valueStart;
        }
        ++valueStart;
        while (valueStart < units && isBlank(codec_.Unit(line.text, valueStart))) {
            ++valueStart;
        }
        qsizetype ownBlanks = 0;
        while (ownBlanks < value.size() && isBlank(value[ownBlanks].unicode())) {
            ++ownBlanks;
        }
        line = ParseLine(
            codec_,
            line.text.left(valueStart * codec_.UnitBytes()) + codec_.Encode(value.mid(ownBlanks)),
            line.lineBreak);
    }

    LineCodec codec_;
    std::vector<ProfileLine> lines_;
    QByteArray partialUnit_;  // the odd last byte of UTF-16 text cut short, else empty
};

}  // namespace

struct ProfileEdit::Lines {
    ProfileFile profile;
};

ProfileEdit::ProfileEdit(std::unique_ptr<Lines> lines) : lines_(std::move(lines)) {}

ProfileEdit::ProfileEdit(ProfileEdit&& other) noexcept = default;
ProfileEdit& ProfileEdit::operator=(ProfileEdit&& other) noexcept = default;
ProfileEdit::~ProfileEdit() = default;

std::optional<ProfileEdit> ProfileEdit::Load(const QString& file) {
    std::optional<ProfileFile> profile = ProfileFile::Load(file);
    if (!profile) {
        return std::nullopt;
    }
    return ProfileEdit(std::make_unique<Lines>(Lines{std::move(*profile)}));
}

ProfileEdit ProfileEdit::FromContent(const QByteArray& content) {
    return ProfileEdit(std::make_unique<Lines>(Lines{ProfileFile(content)}));
}

QByteArray ProfileEdit::Content() const {
    return lines_->profile.Content();
}

QString ProfileEdit::ReadString(const QString& section, const QString& key, const QString& fallback,
                                int bufferSize) const {
    const ProfileFile& profile = lines_->profile;
    const qsizetype sectionLine = profile.FindSection(section);
    const qsizetype entryLine = sectionLine >= 0 ? profile.FindEntry(sectionLine, key) : -1;
    if (entryLine < 0) {
        return CutToBuffer(fallback, bufferSize);
    }
    return CutToBuffer(Unquoted(profile.Line(entryLine).value), bufferSize);
}

bool ProfileEdit::WriteString(const QString& section, const QString& key, const QString& value) {
    if (!CanBeWritten(section, key, value)) {
        return false;
    }
    lines_->profile.SetEntry(section, key, value);
    return true;
}

bool ProfileEdit::DeleteSection(const QString& section) {
    const qsizetype sectionLine = lines_->profile.FindSection(section);
    if (sectionLine < 0) {
        return false;
    }
    lines_->profile.RemoveSection(sectionLine);
    return true;
}

QString ProfileReadString(const QString& section, const QString& key, const QString& fallback,
                          int bufferSize, const QString& file) {
    const std::optional<ProfileEdit> profile = ProfileEdit::Load(file);
    return profile ? profile->ReadString(section, key, fallback, bufferSize)
                   : CutToBuffer(fallback, bufferSize);
}

QList<QPair<QString, QString>> ProfileReadSection(const QString& section, const QString& file) {
    const std::optional<ProfileFile> profile = ProfileFile::Load(file);
    const qsizetype sectionLine = profile ? profile->FindSection(section) : -1;
    if (sectionLine < 0) {
        return {};
    }
    return profile->Entries(sectionLine);
}
