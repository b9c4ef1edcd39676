#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <memory>
#include <optional>

// Private-profile (INI) files: sections of key=value entries. Section and key names match
// without regard to letter case and the first match counts; values are returned as written,
// less surrounding blanks and one enclosing pair of quotation marks. A file is text in the
// locale's encoding, or UTF-16 of either byte order where it starts with that byte-order mark,
// and is written back in its own encoding. A file that is not a regular one, or that has more
// than kFsMaxProfileBytes, cannot be read.

// Copies the value into a buffer of `bufferSize` characters including the terminating NUL, so
// at most bufferSize - 1 characters come back. Anything missing or unreadable gives `fallback`.
QString ProfileReadString(const QString& section, const QString& key, const QString& fallback,
                          int bufferSize, const QString& file);

// Every entry of the first matching section, in file order, values read as above but not cut.
// Empty when the file or the section is missing or unreadable.
QList<QPair<QString, QString>> ProfileReadSection(const QString& section, const QString& file);

// A profile read once and changed in memory; its bytes are written as one file.
class ProfileEdit {
public:
    // Nothing when the file cannot be read; a missing file is an empty profile.
    static std::optional<ProfileEdit> Load(const QString& file);
    // The profile that `content` holds, read as a file of that content would be; it has no file
    // to be saved to.
    static ProfileEdit FromContent(const QByteArray& content);
    ProfileEdit(ProfileEdit&& other) noexcept;
    ProfileEdit& operator=(ProfileEdit&& other) noexcept;
    ~ProfileEdit();

    QString ReadString(const QString& section, const QString& key, const QString& fallback,
                       int bufferSize) const;
    // Sets an entry: a missing section is appended, an existing entry replaced in place, a new
    // entry appended as the section's last entry; every other line stays. False, changing
    // nothing, for an entry that would not read back as written.
    bool WriteString(const QString& section, const QString& key, const QString& value);
    // Deletes a section with all its entries; false when there was no such section.
    bool DeleteSection(const QString& section);
    // The profile's bytes, in the encoding it was read in.
    QByteArray Content() const;

private:
    struct Lines;
    explicit ProfileEdit(std::unique_ptr<Lines> lines);

    std::unique_ptr<Lines> lines_;
};
