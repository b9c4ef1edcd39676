/*
 * Helpers for files and folders that belong to one user, built directly on POSIX calls. Names go
 * through FsEncodeName before each call. Only CreatePrivateFolder raises an error; the others
 * report failure through their result or, in KeepWritableByOwnerOnly, pass over it.
 */
#include "PrivateFiles.h"

#include "FileNames.h"
#include "MirrowServer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <limits>

qint64 FreeBytes(const QString& folder) {
    struct statvfs status {};
    if (::statvfs(FsEncodeName(folder).constData(), &status) != 0) {
        // The largest value lets a caller's comparison with the bytes it needs succeed when the
        // room is unknown.
        return std::numeric_limits<qint64>::max();
    }
    // f_bavail counts units of f_frsize: 1000 blocks of 4096 bytes give 4096000. Both are widened
    // before multiplying.
    return static_cast<qint64>(status.f_bavail) * static_cast<qint64>(status.f_frsize);
}

bool MakeRoomFile(const QString& file, qint64 bytes) {
    const QByteArray encoded = FsEncodeName(file);
    const int fd =
        ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        // O_EXCL leaves an existing file untouched, and its size is not compared with `bytes`.
        return errno == EEXIST;
    }
    const bool made = ::posix_fallocate(fd, 0, bytes) == 0;
    ::close(fd);
    if (!made) {
        ::unlink(encoded.constData());
    }
    return made;
}

QString SystemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

void CreatePrivateFolder(const QString& folder, const QString& what) {
    QString partial;
    for (const QString& part : folder.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        // Rebuilt from the root: "/a//b" tries "/a", then "/a/b".
        partial += QLatin1Char('/') + part;
        const QByteArray encoded = FsEncodeName(partial);
        // mkdir applies the umask, which can only take permissions away from 0700.
        if (::mkdir(encoded.constData(), 0700) == 0 || errno == EEXIST) {
            struct stat status {};
            // stat follows links, so a link to a folder passes; existing folders keep their mode.
            if (::stat(encoded.constData(), &status) == 0 && S_ISDIR(status.st_mode)) {
                continue;
            }
            throw MirrowError(QStringLiteral("%1 \"%2\" cannot be created: \"%3\" is not a folder.")
                                  .arg(what, folder, partial));
        }
        throw MirrowError(QStringLiteral("%1 \"%2\" cannot be created: %3.")
                              .arg(what, folder, SystemReason(errno)));
    }
}

QString CreatePrivateFileIn(const QString& folder, const QString& prefix) {
    QByteArray name = FsEncodeName(folder + QLatin1Char('/') + prefix + QStringLiteral("XXXXXX"));
    // mkstemp makes the file 0600, whatever the umask.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    ::close(fd);
    return FsDecodeName(name);
}

void KeepWritableByOwnerOnly(const QString& file) {
    const QByteArray encoded = FsEncodeName(file);
    struct stat status {};
    // The mask clears only the two write bits: 0664 becomes 0644.
    if (::stat(encoded.constData(), &status) == 0 && (status.st_mode & (S_IWGRP | S_IWOTH))) {
        ::chmod(encoded.constData(), status.st_mode & 07755);
    }
}
