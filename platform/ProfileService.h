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

// Sets an entry: a missing file is created, a missing section appended, an existing entry
// replaced in place, a new entry appended as the section's last entry. Every other line stays.
// The file is rewritten as a new file renamed into place. False when it could not be written.
bool ProfileWriteString(const QString& section, const QString& key, const QString& value,
                        const QString& file);

// Deletes a section with all its entries; a missing section or file changes nothing.
bool ProfileDeleteSection(const QString& section, const QString& file);

// A profile file read once, changed in memory as the calls above change a file, and written
// once: for a file that takes several changes in a row.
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
    // False, changing nothing, for an entry that would not read back as written.
    bool WriteString(const QString& section, const QString& key, const QString& value);
    // False when there was no such section.
    bool DeleteSection(const QString& section);
    // Rewrites the file as a new file renamed into place. False when it could not be written.
    bool Save() const;
    // The profile's bytes as Save writes them.
    QByteArray Content() const;

private:
    struct Lines;
    ProfileEdit(QString file, std::unique_ptr<Lines> lines);

    QString file_;
    std::unique_ptr<Lines> lines_;
};
