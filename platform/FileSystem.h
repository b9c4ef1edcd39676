#pragma once

#include <sys/types.h>
#include <chrono>
#include <functional>

#include <QByteArray>
#include <QString>
#include <QStringView>

#include "FsResult.h"
#include "NativePath.h"

// The file-system object of the tool: path splitting as pure string operations, and the few
// file operations the tool performs. Paths use the platform's separator. The operations take a
// path as a NativePath, whose bytes they hand to the system as they are. An operation that can
// fail gives an FsResult, which carries the reason in words when it did.

inline constexpr QChar kPathSeparator = QLatin1Char('/');

// Path without its last component and the separator in front of it ("" without a separator;
// the root folder itself for a file directly in it).
QString FsParentFolderName(const QString& path);
// Last component of the path; the path itself when it holds no separator.
QString FsFileName(const QString& path);
// folder, separator, name.
QString FsJoin(const QString& folder, const QString& name);

bool FsPathExists(const NativePath& path);    // anything, links followed
bool FsFileExists(const NativePath& path);    // a file, not a folder
bool FsFolderExists(const NativePath& path);  // a folder, or a link to one
FsResult<> FsSetCurrentFolder(const NativePath& folder);
QString FsProgramFolder();
// Whether the tool's own files (Error.log, the save dialog's first folder) go into the program's
// folder: not where this user cannot create files in it (a read-only mount stops root too), and
// not where the program is installed (PREFIX/bin beside PREFIX/share/applications and the tool's
// desktop entry), a folder the package manager owns even where root could write it.
bool FsProgramFolderTakesFiles();
// The user's documents folder, created when missing.
QString FsDocumentsFolder();
// The user's home folder as QDir::homePath gives it ($HOME cleaned, the root folder without it),
// but from the variable's bytes, so that a name that is not UTF-8 keeps them.
QString FsHomeFolder();

// The largest project file (profile) the tool reads.
inline constexpr qint64 kFsMaxProfileBytes = 16 * 1024 * 1024;

// Whether a read follows a link at the path. The tool's own names (its temporary project,
// Error.log) never do: a teammate who can write the folder could plant one there.
enum class FsLinks { Follow, Refuse };

// The whole content of a regular file of at most `maxBytes` bytes. It is opened without waiting,
// so that a named pipe or a device planted under the name cannot hang the tool, checked to be a
// regular file and read to that bound. It fails when the file is missing ("the file does not
// exist"), is not a regular file, is larger, or cannot be read. `mode` receives its permission
// bits.
FsResult<QByteArray> FsReadRegularFile(const NativePath& path, qint64 maxBytes, FsLinks links,
                                       mode_t* mode = nullptr);

// Writes one of the tool's own files (a profile, the server's default project): the content goes
// to a new file beside `path`, which is renamed into place once it is on the disk, and the folder
// is synced, so that a failed or interrupted write never leaves a half-written file or harms the
// file it replaces; a link at `path` is replaced rather than followed. The new file keeps the
// mode of the file it replaces (a new one gets the usual mode); a read-only file is not replaced.
FsResult<> FsWriteFileAtomically(const NativePath& path, const QByteArray& content);
// Writes what `writeContent` puts into the new file's descriptor in the same way. A failure of
// `writeContent` fails the write with its reason; an exception of it is passed on, the new file
// removed either way.
using FileContentWriter = std::function<FsResult<>(int fd)>;
FsResult<> FsWriteFileAtomically(const NativePath& path, const FileContentWriter& writeContent);

// Saves a file that the user chose (a report), keeping what the file it replaces has: its
// owner, group, mode, ACL and extended attributes, and its other names (hard links); a symbolic
// link is followed to the file it names (when the link is the user's own, root's or the folder
// owner's). The new content goes to a new file renamed into place where that keeps all of it;
// where it would not (another owner, a hard link, attributes the new file cannot take) or the
// folder takes no new file, the file is written in place after a backup copy of it (beside it, or
// in the user's state folder), which puts the old bytes back when the write fails. A read-only
// file is not replaced.
FsResult<> FsSaveFile(const NativePath& path, const FileContentWriter& writeContent);

// Writes all `size` bytes at `data` into the open file, for a FileContentWriter.
FsResult<> FsWriteAll(int fd, const char* data, qsizetype size);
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

// Files that the tool makes in shared folders and works with for a while (the temporary project).
// Each is held by this process from the moment it is made: open, and locked, so that a run in
// another process neither replaces nor deletes it, and used only through that descriptor. The
// lock ends with the process, so a run that was killed holds nothing.
struct FsPlacement {
    enum class Outcome {
        Placed,
        NotReplaceable,  // the file at the path is not one the caller may replace
        Held,            // another process holds the file at the path
        Failed,
    };
    Outcome outcome = Outcome::Failed;
    QString reason;  // Failed: why; Held: the user who owns the held file
};
// The largest file the tool holds: a profile of the largest size with the tool's changes. What
// lies under a held file's name is read no further.
inline constexpr qint64 kFsMaxHeldFileBytes = 2 * kFsMaxProfileBytes;
// Whether a file of this content may be replaced or deleted.
using FsContentTest = std::function<bool(const QByteArray& content)>;
// Makes `path` a new file of `content` and `mode` that this process holds. A file already at the
// path is replaced only when `replaceable` accepts it and no process holds it (a link there is
// replaced, never followed); one held by another process is waited for up to `wait`, then left.
// A folder, a file that is not a regular one or a read-only file at the path is left too.
FsPlacement FsPlaceHeldFile(const NativePath& path, const QByteArray& content, mode_t mode,
                            const FsContentTest& replaceable, std::chrono::milliseconds wait);
// Whether this process holds the file at `path` and the name is still that file's.
bool FsHeldFileIsInPlace(const NativePath& path);
// Deletes the file at `path` when this process holds it, or when no process does and `deletable`
// accepts it; a link there, or a file another process holds, is left as it is. A file this
// process held is let go.
void FsDeleteUnheldFile(const NativePath& path, const FsContentTest& deletable);

// Appends bytes at the end of one of the tool's own files (Error.log), creating it readable and
// writable by its owner only when missing. A link or anything but a regular file under the name
// is refused.
FsResult<> FsAppendToFile(const NativePath& path, const QByteArray& bytes);
// The user's own folder for the tool's files ($XDG_STATE_HOME/korvane-tessaly, else
// ~/.local/state/korvane-tessaly, from the variables' bytes), made when missing; it and the
// folders made for it are private to the user (0700), whatever the umask.
NativePath FsStateFolder();

// Text in the encoding of the user's locale (the system's 8-bit code page, UTF-8 here), without a
// BOM. Bytes that are not UTF-8 survive the round trip, as in file names (FileNames.h).
QByteArray ToLocal8Bit(const QString& text);
QString FromLocal8Bit(const QByteArray& bytes);
// ToLocal8Bit written at `out`, which has room for kLocal8BitBytesPerUnit bytes for each UTF-16
// unit of `text`; returns the end of what it wrote.
char* ToLocal8BitAt(QStringView text, char* out);
inline constexpr qsizetype kLocal8BitBytesPerUnit = 3;
