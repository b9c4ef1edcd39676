/*
 * Turns command results into tab-separated lines on standard output and writes document files to
 * disk. Record fields are escaped one by one before they are joined, so a tab in a printed line is
 * a separator and nothing else. Disk failures surface as MirrowError.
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
    const FsResult<> written =
        FsWriteFileAtomically(path, FormatDocumentFile(displayName, references));
    if (!written) {
        throw MirrowError(
            QStringLiteral("\"%1\" cannot be written: %2.").arg(path, written.Reason()));
    }
}

QString EscapedField(const QString& field) {
    QString escaped;
    escaped.reserve(field.size());
    for (const QChar character : field) {
        switch (character.unicode()) {
            case '\\':
                escaped += QLatin1String("\\\\");
                break;
            case '\t':
                escaped += QLatin1String("\\t");
                break;
            case '\n':
                escaped += QLatin1String("\\n");
                break;
            case '\r':
                escaped += QLatin1String("\\r");
                break;
            default:
                // Control characters end at U+009F, so two hex digits are enough: U+0007 becomes
                // \x07, its zero coming from the fill character.
                if (character.category() == QChar::Other_Control) {
                    escaped +=
                        QStringLiteral("\\x%1").arg(character.unicode(), 2, 16, QLatin1Char('0'));
                } else {
                    escaped += character;
                }
        }
    }
    return escaped;
}

void PrintRecord(const QStringList& fields) {
    QStringList escaped;
    escaped.reserve(fields.size());
    for (const QString& field : fields) {
        escaped << EscapedField(field);
    }
    std::printf("%s\n", escaped.join(QLatin1Char('\t')).toLocal8Bit().constData());
    // Lets a reader on a pipe get the record at once, even if the command then blocks.
    std::fflush(stdout);
}

QString TimeText(const QDateTime& time) {
    // An invalid time gives an empty field, so the record keeps its number of fields.
    return time.isValid() ? time.toString(Qt::ISODate) : QString();
}
