#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringEncoder>
#include <QStringList>

// Writes a fixture file, creating its folder; a fixture that cannot be written ends the run.
inline QString WriteBytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size()) {
        qFatal("cannot write %s", qPrintable(path));
    }
    return path;
}

// The bytes of a file; none when it is missing or cannot be read.
inline QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Text as a Windows program writes a UTF-16 file: a byte-order mark, then the text, in the byte
// order of `encoding` (QStringConverter::Utf16LE or Utf16BE); Qt's encoder, not the tool's.
inline QByteArray Utf16WithMark(const QString& text, QStringConverter::Encoding encoding) {
    QStringEncoder encoder(encoding, QStringConverter::Flag::WriteBom);
    return encoder.encode(text);
}

// Sets a file's times an hour back, links not followed: the file was made before this test's
// process (and any run it starts) began.
inline bool SetTimesAnHourBack(const QString& path) {
    const timespec anHourAgo{::time(nullptr) - 3600, 0};
    const timespec times[2] = {anHourAgo, anHourAgo};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) ==
           0;
}

// The entries of a folder, hidden ones included, by name.
inline QStringList FolderEntryNames(const QString& folder) {
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}
