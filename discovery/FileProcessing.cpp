#include "FileProcessing.h"

#include <QLocale>

#include "MirrowServer.h"
#include "ProjectFiles.h"
#include "clsFiles.h"

namespace {
QString Unreadable(const QString& documentPath) {
    return QStringLiteral("The document \"%1\" could not be read, so the list ends there.")
        .arg(documentPath);
}

// The end of the quoted text that starts at `open`, where '' stands for one quote.
qsizetype EndOfQuote(const QString& format, qsizetype open) {
    qsizetype at = open + 1;
    while (at < format.size()) {
        if (format.at(at) == QLatin1Char('\'')) {
            if (at + 1 < format.size() && format.at(at + 1) == QLatin1Char('\'')) {
                at += 2;
                continue;
            }
            return at;
        }
        ++at;
    }
    return format.size() - 1;
}

bool IsZoneSeparator(QChar character) {
    return character.isSpace() || character == QLatin1Char(',');
}

QChar ClosingBracket(QChar opening) {
    if (opening == QLatin1Char('(')) {
        return QLatin1Char(')');
    }
    return opening == QLatin1Char('[') ? QLatin1Char(']') : QChar();
}

QString UnreadableReferences(const QString& documentPath) {
    return QStringLiteral(
               "The documents that \"%1\" references could not be read, so the "
               "list ends with it.")
        .arg(documentPath);
}

// A failing server call while a chosen document is collected ends the collecting with a
// message that says what could not be read, and why.
template <typename Step>
auto Reading(const QString& failure, Step step) {
    try {
        return step();
    } catch (const MirrowError& error) {
        throw CollectingStopped((failure + QLatin1Char('\r') + error.Description()).toStdString());
    }
}

void RecordDocument(const MirrowDocument& document) {
    const QString path = document.FullFileName();
    RequireRoomInList(path);
    Reading(Unreadable(path), [&] { AddDocumentRecord(document); });
}
}  // namespace

void AddDocumentRecord(const MirrowDocument& document) {
    auto record = std::make_shared<clsFile>();
    if (document.IsReserved()) {
        record->SetCheckedOutBy(document.ReservedBy());
        record->SetCheckedOutTime(ReservationTimeText(document.ReservedTime()));
        record->SetCheckedOutVersion(QString::number(document.ReservedVersion()));
    } else {
        record->SetCheckedOutBy(kAvailable);
        record->SetCheckedOutTime(kAvailable);
        record->SetCheckedOutVersion(kAvailable);
    }
    record->SetBrowserName(document.DisplayName());
    record->SetFileName(GetFileName(document.FullFileName()));
    record->SetFilePath(GetParentFolder(document.FullFileName()));
    gFiles->Add(record);
}

void CollectAssembly(const QString& fullPath) {
    const auto document = Reading(Unreadable(fullPath), [&] { return gServer->Open(fullPath); });
    RecordDocument(*document);
    CollectReferencedDocuments(
        Reading(UnreadableReferences(fullPath), [&] { return document->ReferencedDocuments(); }));
}

void CollectReferencedDocuments(const std::vector<std::shared_ptr<MirrowDocument>>& documents) {
    for (const auto& document : documents) {
        if (document) {
            RecordDocument(*document);
        }
    }
}

QString ReservationTimeText(const QDateTime& time) {
    const QDateTime local = time.toLocalTime();
    const QLocale locale = QLocale::system();
    const QString date = locale.toString(local.date(), QLocale::ShortFormat);
    const QTime clock = local.time();
    // The text shows whole seconds, so midnight is judged at that precision too.
    if (clock.hour() == 0 && clock.minute() == 0 && clock.second() == 0) {
        return date;
    }
    return date + QLatin1Char(' ') +
           locale.toString(clock, TimeFormatWithoutZone(locale.timeFormat(QLocale::LongFormat)));
}

QString TimeFormatWithoutZone(const QString& format) {
    QString kept;
    bool zoneLeads = false;  // the zone came first: the blanks after it go too
    qsizetype at = 0;
    while (at < format.size()) {
        const QChar character = format.at(at);
        if (character == QLatin1Char('\'')) {
            const qsizetype end = EndOfQuote(format, at);
            kept += format.mid(at, end - at + 1);
            at = end + 1;
            zoneLeads = false;
            continue;
        }
        if (character == QLatin1Char('t')) {
            while (at < format.size() && format.at(at) == QLatin1Char('t')) {
                ++at;
            }
            if (!kept.isEmpty() && at < format.size() && !ClosingBracket(kept.back()).isNull() &&
                format.at(at) == ClosingBracket(kept.back())) {
                kept.chop(1);
                ++at;
            }
            while (!kept.isEmpty() && IsZoneSeparator(kept.back())) {
                kept.chop(1);
            }
            zoneLeads = kept.isEmpty();
            continue;
        }
        ++at;
        if (zoneLeads && IsZoneSeparator(character)) {
            continue;
        }
        zoneLeads = false;
        kept += character;
    }
    return kept;
}

void RequireRoomInList(const QString& documentPath) {
    if (!gFiles->IsFull()) {
        return;
    }
    throw CollectingStopped(
        QStringLiteral("The list is full: it holds %1 documents, the most it can hold.\r"
                       "Collecting stopped at \"%2\"; that document and those after it are not "
                       "listed.")
            .arg(clsFiles::kMaxRecords)
            .arg(documentPath)
            .toStdString());
}
