#include "RecordRows.h"

#include <QLocale>

#include "MirrowServer.h"

namespace {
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
}  // namespace

ReservationTexts ReservationTextsOf(const MirrowDocument& document) {
    if (!document.IsReserved()) {
        return {kAvailable, kAvailable, kAvailable};
    }
    return {document.ReservedBy(), ReservationTimeText(document.ReservedTime()),
            QString::number(document.ReservedVersion())};
}

void SetReservationTexts(clsFile& record, const ReservationTexts& texts) {
    record.SetCheckedOutBy(texts.checkedOutBy);
    record.SetCheckedOutTime(texts.checkedOutTime);
    record.SetCheckedOutVersion(texts.checkedOutVersion);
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

ListItem RowOfRecord(const clsFile& record, const QString& key) {
    return {key,
            record.CheckedOutBy(),
            {record.CheckedOutTime(), record.FileName(), record.FilePath(), record.BrowserName(),
             record.CheckedOutVersion()},
            record.IsCheckedOut()};
}
