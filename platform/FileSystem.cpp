/*
 * Reads, appends to and inspects files through POSIX calls, and works out the folders the tool
 * uses. Reading opens the file, checks its kind and size on the open descriptor, then reads with a
 * limit that holds even if the file grows meanwhile; appending makes the same kind check before it
 * writes. Failures come back as an FsError built from errno or from a fixed text, so errno has to
 * be read before another call changes it. The state folder is first worked out as a path and made
 * only when a caller asks for the folder itself.
 */
#include "FileSystem.h"

#include "FileNames.h"
#include "FilePlacing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>

namespace {
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

// Writes every byte, retrying after short writes and interrupted calls.
bool WriteAll(int fd, const char* data, qsizetype left) {
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

// Whole megabytes are shown as such: 5242880 gives "5 MB", while 1500000 leaves a remainder and
// gives "1500000 bytes".
QString SizeLimitText(qint64 maxBytes) {
    constexpr qint64 kMegabyte = 1024 * 1024;
    return maxBytes % kMegabyte == 0 ? QStringLiteral("%1 MB").arg(maxBytes / kMegabyte)
                                     : QStringLiteral("%1 bytes").arg(maxBytes);
}

// Why an open failed, in the words the tool's messages use.
FsError OpenFailure(FsLinks links) {
    const FsError error = FsErrnoError();
    if (error.code == ENOENT) {
        return {QStringLiteral("the file does not exist"), error.code};
    }
    // With O_NOFOLLOW, ELOOP means the last part of the path is a link. Where links are followed
    // it means too many of them, so the system's own reason is kept.
    if (error.code == ELOOP && links == FsLinks::Refuse) {
        return {QStringLiteral("it is a link, which is not followed for this file"), error.code};
    }
    return error;
}

// Why the open file is not one the tool reads or writes as a file; empty when it is a regular file.
QString KindProblem(const struct stat& status) {
    if (S_ISDIR(status.st_mode)) {
        return QStringLiteral("it is a folder");
    }
    if (!S_ISREG(status.st_mode)) {
        return QStringLiteral("it is not a regular file");
    }
    return {};
}

// A folder of the user's own, made when missing with each missing folder above it, and kept
// private: one made by an earlier version with the usual mode is closed up.
void MakePrivateFolder(const NativePath& folder) {
    // For "/a/b/c" this tries "/a", "/a/b" and "/a/b/c" in turn. Results of mkdir are ignored
    // because folders that exist already make it fail; the open below shows whether the last one
    // is there.
    QByteArray partial;
    for (const QByteArray& part : folder.Bytes().split('/')) {
        if (part.isEmpty()) {
            continue;
        }
        partial += '/' + part;
        // mkdir applies the umask, which can only take permissions away from 0700.
        ::mkdir(partial.constData(), kPrivateFolderMode);
    }
    // Owner and mode are checked and changed through one descriptor, so all three concern the same
    // folder even if the name is given to another meanwhile. Only the last folder is closed up,
    // not those above it.
    const FsDescriptor made(
        ::open(partial.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (made.IsOpen() && ::fstat(made.Get(), &status) == 0 && status.st_uid == ::geteuid() &&
        (status.st_mode & 07777) != kPrivateFolderMode) {
        ::fchmod(made.Get(), kPrivateFolderMode);
    }
}

}  // namespace

// The buffer has one byte more than expected, so the end of the file is found without growing it:
// for 100 expected bytes it holds 101, the first read can fill 100 and the next returns 0. Reading
// up to maxBytes + 1 tells a file of exactly the limit from a longer one.
FsResult<QByteArray> FsReadOpenFile(int fd, qint64 expected, qint64 maxBytes) {
    QByteArray content(qMin(expected, maxBytes) + 1, Qt::Uninitialized);
    qsizetype filled = 0;
    while (true) {
        if (filled == content.size()) {
            if (filled > maxBytes) {
                return FsError{
                    QStringLiteral("the file has more than %1").arg(SizeLimitText(maxBytes))};
            }
            // Here filled is at most maxBytes, so the buffer grows by at least one byte. A read of
            // zero bytes would return 0 and pass for the end of the file.
            content.resize(qMin<qint64>(content.size() * 2, maxBytes + 1));
        }
        const ssize_t count = ::read(fd, content.data() + filled, size_t(content.size() - filled));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return FsErrnoError();
        }
        if (count == 0) {
            break;
        }
        filled += count;
    }
    content.truncate(filled);
    return content;
}

// "/a/b" gives "/a", "/a" gives "/", and a name without a separator gives an empty string.
QString FsParentFolderName(const QString& path) {
    const qsizetype separator = path.lastIndexOf(kPathSeparator);
    if (separator < 0) {
        return {};
    }
    if (separator == 0) {
        return QString(kPathSeparator);
    }
    return path.left(separator);
}

QString FsFileName(const QString& path) {
    // Without a separator lastIndexOf gives -1, so mid(0) returns the whole text; a path ending in
    // a separator gives an empty name.
    return path.mid(path.lastIndexOf(kPathSeparator) + 1);
}

QString FsJoin(const QString& folder, const QString& name) {
    return folder + kPathSeparator + name;
}

// stat follows links, so a link whose target is missing counts as not existing, as does a path
// that cannot be looked up.
bool FsPathExists(const NativePath& path) {
    struct stat status {};
    return ::stat(path.Data(), &status) == 0;
}

bool FsFileExists(const NativePath& path) {
    struct stat status {};
    return ::stat(path.Data(), &status) == 0 && !S_ISDIR(status.st_mode);
}

bool FsFolderExists(const NativePath& path) {
    struct stat status {};
    return ::stat(path.Data(), &status) == 0 && S_ISDIR(status.st_mode);
}

FsResult<> FsSetCurrentFolder(const NativePath& folder) {
    if (::chdir(folder.Data()) != 0) {
        return FsErrnoError();
    }
    return FsDone{};
}

QString FsProgramFolder() {
    return QCoreApplication::applicationDirPath();
}

bool FsProgramFolderTakesFiles() {
    const QString folder = FsProgramFolder();
    // An application entry in the share folder beside the program's folder marks an installed
    // copy, which takes no files even if the user could write there.
    const bool installed =
        QFileInfo::exists(folder + QStringLiteral("/../share/applications/" KT_APP_ID ".desktop"));
    return !installed && ::access(FsEncodeName(folder).constData(), W_OK | X_OK) == 0;
}

QString FsDocumentsFolder() {
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    QDir().mkpath(documents);
    return documents;
}

FsResult<> FsWriteAll(int fd, const char* data, qsizetype size) {
    if (!WriteAll(fd, data, size)) {
        return FsErrnoError();
    }
    return FsDone{};
}

// Counts bytes until a megabyte is reached, then starts writing out the whole file (offset 0 and
// length 0 mean up to its end). With pieces of 400 KiB, the third call reaches 1200 KiB and resets
// the count.
void FsWriteBack::Written(qsizetype bytes) {
    constexpr qsizetype kStartEvery = 1024 * 1024;
    notStarted_ += bytes;
    if (fd_ >= 0 && notStarted_ >= kStartEvery) {
        // Only a hint to the kernel: the fsync that follows reports any failure.
        ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
        notStarted_ = 0;
    }
}

FsResult<QByteArray> FsReadRegularFile(const NativePath& path, qint64 maxBytes, FsLinks links,
                                       mode_t* mode) {
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer; KindProblem then
    // refuses the pipe.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (links == FsLinks::Refuse) {
        flags |= O_NOFOLLOW;
    }
    const FsDescriptor file(::open(path.Data(), flags));
    if (!file.IsOpen()) {
        return OpenFailure(links);
    }
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) {
        return FsErrnoError();
    }
    if (const QString problem = KindProblem(status); !problem.isEmpty()) {
        return FsError{problem};
    }
    // Refuses a large file before a buffer is allocated for it; FsReadOpenFile checks the limit
    // again, as the file may grow after fstat.
    if (status.st_size > maxBytes) {
        return FsError{QStringLiteral("the file has %1 bytes, more than %2")
                           .arg(status.st_size)
                           .arg(SizeLimitText(maxBytes))};
    }
    if (mode) {
        *mode = status.st_mode & 07777;
    }
    return FsReadOpenFile(file.Get(), status.st_size, maxBytes);
}

FsResult<> FsAppendToFile(const NativePath& path, const QByteArray& bytes) {
    // O_APPEND puts each write at the current end of the file, also when another process appends
    // to it. The mode counts only when this call creates the file.
    FsDescriptor file(::open(
        path.Data(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
        kPrivateFileMode));
    if (!file.IsOpen()) {
        return OpenFailure(FsLinks::Refuse);
    }
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) {
        return FsErrnoError();
    }
    if (const QString problem = KindProblem(status); !problem.isEmpty()) {
        return FsError{problem};
    }
    // A log an earlier version made with the usual mode becomes private too.
    if (status.st_uid == ::geteuid() && (status.st_mode & 077) != 0) {
        ::fchmod(file.Get(), status.st_mode & 0700);
    }
    if (!WriteAll(file.Get(), bytes.constData(), bytes.size())) {
        return FsErrnoError();
    }
    // Some file systems report a failed write only on close, so its result is the result of the
    // append.
    return file.Close();
}

QString FsHomeFolder() {
    const QString home = FsDecodeName(qgetenv("HOME"));
    return home.isEmpty() ? QDir::rootPath() : QDir::cleanPath(home);
}

// An unset, empty or relative XDG_STATE_HOME falls back to ".local/state" in the home folder.
// Nothing is created here, so a caller can look for leftovers without making the folder.
NativePath FsStateFolderPath() {
    QString state = FsDecodeName(qgetenv("XDG_STATE_HOME"));
    if (!QDir::isAbsolutePath(state)) {
        state = FsHomeFolder() + QStringLiteral("/.local/state");
    }
    return FsJoin(state, QStringLiteral("korvane-tessaly"));
}

// The path is returned even if the folder could not be made; the caller learns of that when
// opening it.
NativePath FsStateFolder() {
    const NativePath folder = FsStateFolderPath();
    MakePrivateFolder(folder);
    return folder;
}

// The locale's encoding is UTF-8 here; names in a text keep their bytes, as anywhere else.
QByteArray ToLocal8Bit(const QString& text) {
    return FsEncodeName(text);
}

char* ToLocal8BitAt(QStringView text, char* out) {
    static_assert(kLocal8BitBytesPerUnit == kFsEncodedBytesPerUnit);
    return FsEncodeNameTo(text, out);
}

QString FromLocal8Bit(const QByteArray& bytes) {
    return FsDecodeName(bytes);
}
