#include "ProfileService.h"

#include <QFile>
#include <QFileInfo>
#include <optional>
#include <vector>

#include "FileSystem.h"

namespace {

// Texts of a profile file are in the locale's encoding, whose conversions keep bytes that are
// not valid in it: a value read and written back keeps its exact bytes.

// One line of a profile file. Lines that a write does not touch are written back from `text`
// and `lineBreak` as they were read, byte for byte.
struct ProfileLine {
    enum class Kind { Blank, Section, Entry, Other };

    QByteArray text;       // without its line break
    QByteArray lineBreak;  // "\r\n", "\n", "\r", or empty for a last line without one
    Kind kind = Kind::Other;
    QString name;   // section name or key, without surrounding blanks
    QString value;  // entry value without surrounding blanks, quotation marks still on
};

bool SameName(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

ProfileLine ParseLine(QByteArray text, QByteArray lineBreak) {
    ProfileLine line{std::move(text), std::move(lineBreak), ProfileLine::Kind::Other, {}, {}};
    const QString decoded = FromLocal8Bit(line.text).trimmed();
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
    // A missing file loads as an empty profile; nothing when the file cannot be read.
    static std::optional<ProfileFile> Load(const QString& path) {
        ProfileFile profile;
        if (path.isEmpty()) {
            return std::nullopt;
        }
        if (!QFileInfo::exists(path)) {
            return profile;
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            return std::nullopt;
        }
        const QByteArray content = file.readAll();
        if (file.error() != QFileDevice::NoError) {
            return std::nullopt;
        }
        profile.Split(content);
        return profile;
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
        InsertAfter(LastLineWithText(sectionLine), ToLocal8Bit(key.trimmed() + '=' + value));
    }

    // The section line and every line up to the next section line: its entries, and the blank
    // lines that separate it from the next section.
    void RemoveSection(qsizetype sectionLine) {
        lines_.erase(lines_.begin() + sectionLine, lines_.begin() + SectionEnd(sectionLine));
    }

    QByteArray Content() const {
        QByteArray content;
        for (const ProfileLine& line : lines_) {
            content += line.text + line.lineBreak;
        }
        return content;
    }

private:
    // CR LF, LF and a lone CR each end a line.
    void Split(const QByteArray& content) {
        qsizetype start = 0;
        while (start < content.size()) {
            qsizetype end = start;
            while (end < content.size() && content[end] != '\n' && content[end] != '\r') {
                ++end;
            }
            qsizetype breakLength = 0;
            if (end < content.size()) {
                const bool crlf =
                    content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n';
                breakLength = crlf ? 2 : 1;
            }
            lines_.push_back(
                ParseLine(content.mid(start, end - start), content.mid(end, breakLength)));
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
        return QByteArrayLiteral("\n");
    }

    void InsertAfter(qsizetype index, const QByteArray& text) {
        const QByteArray lineBreak = LineBreak();
        if (index >= 0 && lines_[index].lineBreak.isEmpty()) {
            lines_[index].lineBreak = lineBreak;
        }
        lines_.insert(lines_.begin() + (index + 1), ParseLine(text, lineBreak));
    }

    void AppendSection(const QString& section, const QString& key, const QString& value) {
        if (!lines_.empty() && lines_.back().kind != ProfileLine::Kind::Blank) {
            InsertAfter(qsizetype(lines_.size()) - 1, {});
        }
        InsertAfter(qsizetype(lines_.size()) - 1, ToLocal8Bit('[' + section + ']'));
        InsertAfter(qsizetype(lines_.size()) - 1, ToLocal8Bit(key + '=' + value));
    }

    // Keeps the key as written, the equals sign and the blanks after it; the value's own leading
    // blanks, which a read drops anyway, give way to those.
    static void ReplaceValue(ProfileLine& line, const QString& value) {
        const auto isBlank = [](auto c) { return c == ' ' || c == '\t'; };
        qsizetype valueStart = line.text.indexOf('=') + 1;
        while (valueStart < line.text.size() && isBlank(line.text[valueStart])) {
            ++valueStart;
        }
        qsizetype ownBlanks = 0;
        while (ownBlanks < value.size() && isBlank(value[ownBlanks])) {
            ++ownBlanks;
        }
        line = ParseLine(line.text.left(valueStart) + ToLocal8Bit(value.mid(ownBlanks)),
                         line.lineBreak);
    }

    std::vector<ProfileLine> lines_;
};

}  // namespace

struct ProfileEdit::Lines {
    ProfileFile profile;
};

ProfileEdit::ProfileEdit(QString file, std::unique_ptr<Lines> lines)
    : file_(std::move(file)), lines_(std::move(lines)) {}

ProfileEdit::ProfileEdit(ProfileEdit&& other) noexcept = default;
ProfileEdit& ProfileEdit::operator=(ProfileEdit&& other) noexcept = default;
ProfileEdit::~ProfileEdit() = default;

std::optional<ProfileEdit> ProfileEdit::Load(const QString& file) {
    std::optional<ProfileFile> profile = ProfileFile::Load(file);
    if (!profile) {
        return std::nullopt;
    }
    return ProfileEdit(file, std::make_unique<Lines>(Lines{std::move(*profile)}));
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

bool ProfileEdit::Save() const {
    return FsWriteFileAtomically(file_, lines_->profile.Content());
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

bool ProfileWriteString(const QString& section, const QString& key, const QString& value,
                        const QString& file) {
    std::optional<ProfileEdit> profile = ProfileEdit::Load(file);
    return profile && profile->WriteString(section, key, value) && profile->Save();
}

bool ProfileDeleteSection(const QString& section, const QString& file) {
    std::optional<ProfileEdit> profile = ProfileEdit::Load(file);
    if (!profile) {
        return false;
    }
    return !profile->DeleteSection(section) || profile->Save();
}
