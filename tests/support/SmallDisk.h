#pragma once

// A file system that can be filled: a small tmpfs mounted on a folder (needs root), and a filler
// file that takes its room.

#include <sys/mount.h>
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTest>
#include <algorithm>

namespace smalldisk {

// Mounts a tmpfs with `options` ("size=64k") on `folder`; false, with errno, when it cannot.
inline bool MountTmpfs(const QString& folder, const QString& options, unsigned long flags = 0) {
    return ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", flags,
                   options.toLatin1().constData()) == 0;
}

// Fills the file system of `folder` with the file "filler" until nothing more can be written,
// then gives back `leaveFree` bytes of it.
inline void FillFileSystem(const QString& folder, qint64 leaveFree = 0) {
    QFile filler(folder + QStringLiteral("/filler"));
    QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    const QByteArray block(4096, 'x');
    qint64 written = 0;
    for (qint64 count = 0; (count = filler.write(block)) > 0;) {
        written += count;
    }
    if (leaveFree > 0) {
        QVERIFY(filler.resize(std::max<qint64>(0, written - leaveFree)));
    }
}

}  // namespace smalldisk
