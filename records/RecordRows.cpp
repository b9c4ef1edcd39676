#include "RecordRows.h"

#include <QLocale>
#include <QTimeZone>
#include <algorithm>
#include <limits>

#include "DocumentState.h"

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

ReservationTexts ReservationTextsOf(const DocumentState& state) {
    if (!state.reserved) {
        return {kFreeDocumentMark, kFreeDocumentMark, kFreeDocumentMark};
    }
    return {state.reservedBy, ReservationTimeText(state.reservedTime),
            QString::number(state.version), ReservedFrom(state.reservedFrom)};
}

namespace {
// The local clock of UTC times. Asking the system for its zone reads the zone's file, so the zone
// is asked for again only when TZ changes, and the offset is kept for the span between two of the
// zone's transitions around the last time converted.
class LocalClock {
public:
    QDateTime LocalOf(const QDateTime& time) {
        if (!time.isValid()) {
            return {};
        }
        UseCurrentZone();
        if (!zone_.isValid()) {
            return time.toLocalTime();
        }
        const qint64 utc = time.toMSecsSinceEpoch();
        if (utc < spanStart_ || utc >= spanEnd_) {
            KeepSpanAround(utc);
        }
        return QDateTime::fromMSecsSinceEpoch(utc + offsetMSecs_, Qt::UTC);
    }

private:
    void UseCurrentZone() {
        const QByteArray tz = qgetenv("TZ");
        if (zoneKnown_ && tz == tz_) {
            return;
        }
        tz_ = tz;
        zone_ = QTimeZone::systemTimeZone();
        zoneKnown_ = true;
        spanStart_ = spanEnd_ = 0;
    }

    void KeepSpanAround(qint64 utc) {
        const QTimeZone::OffsetData before =
            zone_.previousTransition(QDateTime::fromMSecsSinceEpoch(utc + 1, Qt::UTC));
        const QTimeZone::OffsetData after =
            zone_.nextTransition(QDateTime::fromMSecsSinceEpoch(utc, Qt::UTC));
        spanStart_ = before.atUtc.isValid() ? before.atUtc.toMSecsSinceEpoch()
                                            : std::numeric_limits<qint64>::min();
        spanEnd_ = after.atUtc.isValid() ? after.atUtc.toMSecsSinceEpoch()
                                         : std::numeric_limits<qint64>::max();
        offsetMSecs_ =
            qint64{zone_.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(utc, Qt::UTC))} * 1000;
    }

    QByteArray tz_;
    bool zoneKnown_ = false;
    QTimeZone zone_;
    qint64 spanStart_ = 0;
    qint64 spanEnd_ = 0;  // the offset holds from the start up to, not including, the end
    qint64 offsetMSecs_ = 0;
};

// Whether the format shows a fraction of a second ("z" outside quotes).
bool ShowsFractionOfSecond(const QString& format) {
    for (qsizetype at = 0; at < format.size(); ++at) {
        if (format.at(at) == QLatin1Char('\'')) {
            at = EndOfQuote(format, at);
        } else if (format.at(at) == QLatin1Char('z')) {
            return true;
        }
    }
    return false;
}

// The system locale's formats of a reservation time: its short date, and that date, a blank and
// its long time without the zone. Built again only when the system locale changes; each build
// has a number of its own, so that a text made by earlier formats is not taken for theirs.
struct ReservationTimeFormats {
    QLocale locale;
    QString date;
    QString dateAndTime;
    qint64 shownUnitMSecs = 1000;  // the smallest step of time the texts show
    quint64 build = 0;

    static const ReservationTimeFormats& Current() {
        thread_local quint64 builds = 0;
        thread_local ReservationTimeFormats formats = Of(QLocale::system(), ++builds);
        const QLocale system = QLocale::system();
        // Qt updates the system locale's data in place, so a changed one still compares equal.
        if (!(system == formats.locale) || system.language() != formats.locale.language() ||
            system.script() != formats.locale.script() ||
            system.territory() != formats.locale.territory()) {
            formats = Of(system, ++builds);
        }
        return formats;
    }

private:
    static ReservationTimeFormats Of(const QLocale& locale, quint64 build) {
        const QString date = locale.dateFormat(QLocale::ShortFormat);
        const QString dateAndTime =
            date + QLatin1Char(' ') + TimeFormatWithoutZone(locale.timeFormat(QLocale::LongFormat));
        return {locale, date, dateAndTime, ShowsFractionOfSecond(dateAndTime) ? 1 : 1000, build};
    }
};

// The rows of one run are reserved within the same few seconds, and the locale's formatting is
// most of a text's cost: the text of the last local time shown is kept, at the precision the
// texts show, with the build of the formats that made it.
class LastTimeText {
public:
    const QString& Of(const QDateTime& local, const ReservationTimeFormats& formats) {
        const qint64 msecs = local.toMSecsSinceEpoch();
        const qint64 shown = msecs - Remainder(msecs, formats.shownUnitMSecs);
        if (!known_ || shown != shown_ || formats.build != build_) {
            text_ = TextOf(local, formats);
            shown_ = shown;
            build_ = formats.build;
            known_ = true;
        }
        return text_;
    }

private:
    static qint64 Remainder(qint64 msecs, qint64 unit) { return ((msecs % unit) + unit) % unit; }

    static QString TextOf(const QDateTime& local, const ReservationTimeFormats& formats) {
        const QTime shown = local.time();
        // The text shows whole seconds, so midnight is judged at that precision too.
        const bool midnight = shown.hour() == 0 && shown.minute() == 0 && shown.second() == 0;
        return formats.locale.toString(local, midnight ? formats.date : formats.dateAndTime);
    }

    bool known_ = false;
    qint64 shown_ = 0;
    quint64 build_ = 0;
    QString text_;
};
}  // namespace

namespace {
// The span of times a reservation is shown in: a store's time beyond it (a row changed by hand)
// is shown at its end, and a day's margin keeps every zone's local time within four-digit years.
const qint64 kEarliestShownMSecs =
    QDateTime(QDate(1, 1, 2), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
const qint64 kLatestShownMSecs =
    QDateTime(QDate(9999, 12, 30), QTime(23, 59, 59, 999), Qt::UTC).toMSecsSinceEpoch();

QDateTime WithinShownSpan(const QDateTime& time) {
    if (!time.isValid()) {
        return time;
    }
    const qint64 msecs = time.toMSecsSinceEpoch();
    if (msecs >= kEarliestShownMSecs && msecs <= kLatestShownMSecs) {
        return time;
    }
    return QDateTime::fromMSecsSinceEpoch(std::clamp(msecs, kEarliestShownMSecs, kLatestShownMSecs),
                                          Qt::UTC);
}
}  // namespace

QString ReservationTimeText(const QDateTime& time) {
    thread_local LocalClock clock;
    const QDateTime local = clock.LocalOf(WithinShownSpan(time));
    const ReservationTimeFormats& formats = ReservationTimeFormats::Current();
    if (!local.isValid()) {
        return formats.locale.toString(local, formats.dateAndTime);
    }
    thread_local LastTimeText last;
    return last.Of(local, formats);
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
