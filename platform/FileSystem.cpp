#include "FileSystem.h"

#include "FileNames.h"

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
#include <optional>

namespace {
thread_local QString lastError;

bool Fail(const QString& reason) {
    lastError = reason;
    return false;
}

QString ErrnoReason() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool FailWithErrno() {
    return Fail(ErrnoReason());
}

constexpr mode_t kPermissionBits = 0777;
constexpr mode_t kAnyWrite = 0222;

// mkstemp creates owner-only files; a new report or project file gets the usual mode instead.
mode_t NewFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The mode the new file takes: that of the file it replaces, so that a private file stays
// private, or the usual mode where nothing (or only a link, which is replaced) stands at `target`.
// A read-only file is refused, as the tool's home platform refuses to write it.
std::optional<mode_t> ReplacedFileMode(const QByteArray& target) {
    struct stat existing {};
    if (::lstat(target.constData(), &existing) != 0 || !S_ISREG(existing.st_mode)) {
        return NewFileMode();
    }
    if ((existing.st_mode & kAnyWrite) == 0) {
        Fail(QStringLiteral("the file is read-only"));
        return std::nullopt;
    }
    if (::access(target.constData(), W_OK) != 0) {
        FailWithErrno();
        return std::nullopt;
    }
    return existing.st_mode & kPermissionBits;
}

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

FileContentWriter ContentWriter(const QByteArray& content) {
    return [&content](int fd) { return FsWriteAll(fd, content.constData(), content.size()); };
}

// Whether a new file is on the disk before it is given a name that others use.
enum class Flush { ToDisk, NotYet };

// Writes the content to a new file of a hidden name of its own beside `path`, with the given
// mode. Its name, or nothing (and nothing left behind) when it failed.
std::optional<QByteArray> WriteNewFileBeside(const QString& path,
                                             const FileContentWriter& writeContent, mode_t mode,
                                             Flush flush) {
    QByteArray temporary =
        FsEncodeName(FsJoin(FsParentFolderName(QFileInfo(path).absoluteFilePath()),
                            QStringLiteral(".") + FsFileName(path) + QStringLiteral(".XXXXXX")));
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        FailWithErrno();
        return std::nullopt;
    }
    QString reason;
    try {
        reason = writeContent(fd);
    } catch (...) {
        // A writer may raise, as one whose threads fail does: the new file goes all the same.
        ::close(fd);
        ::unlink(temporary.constData());
        throw;
    }
    if (reason.isEmpty() && flush == Flush::ToDisk && ::fsync(fd) != 0) {
        reason = ErrnoReason();
    }
    ::fchmod(fd, mode);
    ::close(fd);
    if (!reason.isEmpty()) {
        ::unlink(temporary.constData());
        Fail(reason);
        return std::nullopt;
    }
    return temporary;
}

// Renames `from` over `target`; `from` is removed when that fails.
bool RenameOver(const QByteArray& from, const QByteArray& target) {
    if (::rename(from.constData(), target.constData()) != 0) {
        const int renameErrno = errno;
        ::unlink(from.constData());
        errno = renameErrno;
        return FailWithErrno();
    }
    return true;
}

std::optional<QByteArray> ReadWholeFile(const QString& path) {
    const int fd = ::open(FsEncodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        FailWithErrno();
        return std::nullopt;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        Fail(file.errorString());
        return std::nullopt;
    }
    QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        Fail(file.errorString());
        return std::nullopt;
    }
    return content;
}

}  // namespace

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
    return path.mid(path.lastIndexOf(kPathSeparator) + 1);
}

QString FsJoin(const QString& folder, const QString& name) {
    return folder + kPathSeparator + name;
}

bool FsFileExists(const QString& path) {
    struct stat status {};
    return ::stat(FsEncodeName(path).constData(), &status) == 0 && !S_ISDIR(status.st_mode);
}

bool FsFolderExists(const QString& path) {
    struct stat status {};
    return ::stat(FsEncodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool FsDeleteFile(const QString& path) {
    if (::unlink(FsEncodeName(path).constData()) == 0 || errno == ENOENT) {
        return true;
    }
    return FailWithErrno();
}

bool FsSetCurrentFolder(const QString& folder) {
    return ::chdir(FsEncodeName(folder).constData()) == 0 || FailWithErrno();
}

QString FsProgramFolder() {
    return QCoreApplication::applicationDirPath();
}

bool FsProgramFolderTakesFiles() {
    const QString folder = FsProgramFolder();
    const bool installed =
        QFileInfo::exists(folder + QStringLiteral("/../share/applications/" KT_APP_ID ".desktop"));
    return !installed && ::access(FsEncodeName(folder).constData(), W_OK | X_OK) == 0;
}

QString FsDocumentsFolder() {
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    QDir().mkpath(documents);
    return documents;
}

QString FsLastError() {
    return lastError;
}

QString FsWriteAll(int fd, const char* data, qsizetype size) {
    return WriteAll(fd, data, size) ? QString() : ErrnoReason();
}

void FsWriteBack::Written(qsizetype bytes) {
    constexpr qsizetype kStartEvery = 1024 * 1024;
    notStarted_ += bytes;
    if (fd_ >= 0 && notStarted_ >= kStartEvery) {
        // Only a hint to the kernel: the fsync that follows reports any failure.
        ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
        notStarted_ = 0;
    }
}

bool FsWriteFileAtomically(const QString& path, const QByteArray& content) {
    return FsWriteFileAtomically(path, ContentWriter(content));
}

bool FsWriteFileAtomically(const QString& path, const FileContentWriter& writeContent) {
    const std::optional<mode_t> mode = ReplacedFileMode(FsEncodeName(path));
    if (!mode) {
        return false;
    }
    const std::optional<QByteArray> written =
        WriteNewFileBeside(path, writeContent, *mode, Flush::ToDisk);
    return written && RenameOver(*written, FsEncodeName(path));
}

QString FsCopyToFileBeside(const QString& source, const QString& target) {
    struct stat sourceInfo {};
    if (::stat(FsEncodeName(source).constData(), &sourceInfo) != 0) {
        FailWithErrno();
        return {};
    }
    const std::optional<QByteArray> content = ReadWholeFile(source);
    if (!content) {
        return {};
    }
    // The copy is as private as its source, and writable by its owner, who changes it next; the
    // changed file is the one flushed to the disk, so the copy does not wait for it.
    const std::optional<QByteArray> copy =
        WriteNewFileBeside(target, ContentWriter(*content),
                           (sourceInfo.st_mode & kPermissionBits) | S_IWUSR, Flush::NotYet);
    return copy ? FsDecodeName(*copy) : QString();
}

bool FsMoveIntoPlace(const QString& from, const QString& to) {
    const QByteArray target = FsEncodeName(to);
    if (!ReplacedFileMode(target)) {
        return false;
    }
    return ::rename(FsEncodeName(from).constData(), target.constData()) == 0 || FailWithErrno();
}

bool FsAppendToFile(const QString& path, const QByteArray& bytes) {
    const int fd =
        ::open(FsEncodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return FailWithErrno();
    }
    const bool written = WriteAll(fd, bytes.constData(), bytes.size());
    const int savedErrno = errno;
    ::close(fd);
    errno = savedErrno;
    return written || FailWithErrno();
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
