#pragma once

#include <functional>

#include <QByteArray>
#include <QString>
#include <QStringView>

// The file-system object of the tool: path splitting as pure string operations, and the few
// file operations the tool performs. Paths use the platform's separator.

inline constexpr QChar kPathSeparator = QLatin1Char('/');

// Path without its last component and the separator in front of it ("" without a separator;
// the root folder itself for a file directly in it).
QString FsParentFolderName(const QString& path);
// Last component of the path; the path itself when it holds no separator.
QString FsFileName(const QString& path);
// folder, separator, name.
QString FsJoin(const QString& folder, const QString& name);

bool FsFileExists(const QString& path);    // a file, not a folder
bool FsFolderExists(const QString& path);  // a folder, or a link to one
bool FsDeleteFile(const QString& path);    // true when the file is gone afterwards
bool FsSetCurrentFolder(const QString& folder);
QString FsProgramFolder();
// Whether the tool's own files (Error.log, the save dialog's first folder) go into the program's
// folder: not where this user cannot create files in it (a read-only mount stops root too), and
// not where the program is installed (PREFIX/bin beside PREFIX/share/applications and the tool's
// desktop entry), a folder the package manager owns even where root could write it.
bool FsProgramFolderTakesFiles();
// The user's documents folder, created when missing.
QString FsDocumentsFolder();

// Reason of the last failed operation of this thread, in words ("Permission denied").
QString FsLastError();

// Writes `content` to a new file beside `path` and renames it into place, so that a failed write
// never leaves a half-written file or harms the file it replaces, and a link at `path` is
// replaced rather than followed. The new file keeps the mode of the file it replaces (a new one
// gets the usual mode); a read-only file is not replaced. False (with FsLastError) when it failed.
bool FsWriteFileAtomically(const QString& path, const QByteArray& content);
// Writes what `writeContent` puts into the new file's descriptor in the same way. It gives an
// empty text when it wrote everything, else the reason it could not, which fails the write. An
// exception of `writeContent` is passed on, the new file removed.
using FileContentWriter = std::function<QString(int fd)>;
bool FsWriteFileAtomically(const QString& path, const FileContentWriter& writeContent);
// Writes all `size` bytes at `data` into the open file, for a FileContentWriter: an empty text,
// or the reason it could not.
QString FsWriteAll(int fd, const char* data, qsizetype size);
// For a long write into the open file `fd` (none when -1): each time another megabyte of it is
// written, starts writing what is written so far to the disk without waiting for it, so that the
// fsync that ends the write waits less. A start for each small piece would cost more than it saves.
class FsWriteBack {
public:
    explicit FsWriteBack(int fd) : fd_(fd) {}
    void Written(qsizetype bytes);

private:
    int fd_;
    qsizetype notStarted_ = 0;  // bytes written since the last start
};
// Copies `source` to a new file beside `target`, under a hidden name of its own, as private as
// `source` and writable by its owner: a copy to be changed before FsMoveIntoPlace gives it the
// name `target`. It is not flushed to the disk: the change, written with FsWriteFileAtomically,
// is. Its path; empty (with FsLastError, and nothing left behind) when it failed.
QString FsCopyToFileBeside(const QString& source, const QString& target);
// Renames `from` to `to` in the same folder, replacing the file at `to` (a link there is replaced,
// never followed); a read-only file is not replaced. False (with FsLastError) when it failed.
bool FsMoveIntoPlace(const QString& from, const QString& to);
// Appends one line of bytes at the end of a file, creating it when missing.
bool FsAppendToFile(const QString& path, const QByteArray& bytes);

// Text in the encoding of the user's locale (the system's 8-bit code page, UTF-8 here), without a
// BOM. Bytes that are not UTF-8 survive the round trip, as in file names (FileNames.h).
QByteArray ToLocal8Bit(const QString& text);
QString FromLocal8Bit(const QByteArray& bytes);
// ToLocal8Bit written at `out`, which has room for kLocal8BitBytesPerUnit bytes for each UTF-16
// unit of `text`; returns the end of what it wrote.
char* ToLocal8BitAt(QStringView text, char* out);
inline constexpr qsizetype kLocal8BitBytesPerUnit = 3;
