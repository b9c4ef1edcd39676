/*
 * Passes owner-only modes straight to mkdir and open, so a new folder or file is at no moment open
 * to others, while a file that exists already is narrowed afterwards with chmod.
 */
#include "PrivateFiles.h"

#include "FileNames.h"
#include "MirrowServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <cerrno>
#include <cstring>

QString SystemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

void CreatePrivateFolder(const QString& folder, const QString& what) {
    QString partial;
    // The path is rebuilt from the root, so it must be absolute: "/a/b" tries "/a", then "/a/b".
    for (const QString& part : folder.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        partial += QLatin1Char('/') + part;
        const QByteArray encoded = FsEncodeName(partial);
        // mkdir applies the umask, which can only take permissions away from 0700.
        if (::mkdir(encoded.constData(), 0700) == 0 || errno == EEXIST) {
            // EEXIST also comes for a plain file, hence the look; stat follows links, so a link to
            // a folder passes.
            struct stat status {};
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

bool CreatePrivateFile(const QString& file) {
    const int fd = ::open(FsEncodeName(file).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        // O_EXCL leaves an existing file's content and mode untouched, and that counts as success.
        return errno == EEXIST;
    }
    ::close(fd);
    return true;
}

void KeepWritableByOwnerOnly(const QString& file) {
    const QByteArray encoded = FsEncodeName(file);
    struct stat status {};
    // 0664 becomes 0644; read and execute bits stay.
    if (::stat(encoded.constData(), &status) == 0 && (status.st_mode & (S_IWGRP | S_IWOTH))) {
        ::chmod(encoded.constData(), status.st_mode & 07755);
    }
}
