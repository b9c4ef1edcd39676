#include "FileSystem.h"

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
thread_local QString lastError;

bool Fail(const QString& reason) {
    lastError = reason;
    return false;
}

bool FailWithErrno() {
    return Fail(QString::fromLocal8Bit(std::strerror(errno)));
}

// mkstemp creates owner-only files; a report or project copy gets the usual mode instead.
mode_t NewFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Writes every byte, retrying after short writes and interrupted calls.
bool WriteAll(int fd, const QByteArray& content) {
    const char* data = content.constData();
    qsizetype left = content.size();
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
    const QFileInfo info(path);
    return info.exists() && !info.isDir();
}

bool FsDeleteFile(const QString& path) {
    if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT) {
        return true;
    }
    return FailWithErrno();
}

bool FsSetCurrentFolder(const QString& folder) {
    return QDir::setCurrent(folder) || Fail(QStringLiteral("Cannot change to folder"));
}

QString FsProgramFolder() {
    return QCoreApplication::applicationDirPath();
}

bool FsCanWriteFolder(const QString& folder) {
    return ::access(QFile::encodeName(folder).constData(), W_OK | X_OK) == 0;
}

QString FsDocumentsFolder() {
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    QDir().mkpath(documents);
    return documents;
}

QString FsLastError() {
    return lastError;
}

bool FsWriteFileAtomically(const QString& path, const QByteArray& content) {
    const QByteArray target = QFile::encodeName(path);
    QByteArray temporary = QFile::encodeName(
        FsJoin(FsParentFolderName(QFileInfo(path).absoluteFilePath()),
               QStringLiteral(".") + FsFileName(path) + QStringLiteral(".XXXXXX")));
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        return FailWithErrno();
    }
    const bool written = WriteAll(fd, content) && ::fsync(fd) == 0;
    const int savedErrno = errno;
    ::fchmod(fd, NewFileMode());
    ::close(fd);
    if (!written) {
        ::unlink(temporary.constData());
        errno = savedErrno;
        return FailWithErrno();
    }
    if (::rename(temporary.constData(), target.constData()) != 0) {
        const int renameErrno = errno;
        ::unlink(temporary.constData());
        errno = renameErrno;
        return FailWithErrno();
    }
    return true;
}

bool FsCopyFileAtomically(const QString& source, const QString& target) {
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly)) {
        return Fail(file.errorString());
    }
    const QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        return Fail(file.errorString());
    }
    return FsWriteFileAtomically(target, content);
}

bool FsAppendToFile(const QString& path, const QByteArray& bytes) {
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return FailWithErrno();
    }
    const bool written = WriteAll(fd, bytes);
    const int savedErrno = errno;
    ::close(fd);
    errno = savedErrno;
    return written || FailWithErrno();
}

QByteArray ToLocal8Bit(const QString& text) {
    return text.toLocal8Bit();
}

QString FromLocal8Bit(const QByteArray& bytes) {
    return QString::fromLocal8Bit(bytes);
}
