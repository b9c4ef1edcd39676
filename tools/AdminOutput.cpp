/*
 * Puts command results where scripts can use them: document files go to disk, with each failure
 * raised as a MirrowError, and records go to standard output as tab-joined lines.
 */
#include "AdminOutput.h"

#include "FileSystem.h"
#include "MirrowDocumentFile.h"
#include "MirrowServer.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <cstdio>

void WriteDocument(const QString& path, const QString& displayName, const QStringList& references) {
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        throw MirrowError(QStringLiteral("The folder \"%1\" cannot be created.").arg(folder));
    }
    if (!FsWriteFileAtomically(path, FormatDocumentFile(displayName, references))) {
        throw MirrowError(QStringLiteral("\"%1\" cannot be written: %2.").arg(path, FsLastError()));
    }
}

void PrintRecord(const QStringList& fields) {
    std::printf("%s\n", fields.join(QLatin1Char('\t')).toLocal8Bit().constData());
    // Flushed per record, so that a reader on a pipe has the line while the process still runs.
    std::fflush(stdout);
}

QString TimeText(const QDateTime& time) {
    return time.isValid() ? time.toString(Qt::ISODate) : QString();
}
