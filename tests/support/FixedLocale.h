#pragma once

// A test that writes time texts out in full runs in one locale and zone: a test class calls
// UseFixedLocale() from its static initMain(), which Qt Test runs before the application object
// reads them.

#include <QDateTime>
#include <QString>

inline void UseFixedLocale() {
    qputenv("LC_ALL", "de_DE.UTF-8");
    qputenv("TZ", "UTC");
}

// A reservation time as a row shows it in that locale: day, month and year of two digits, then
// the time to the second, which midnight leaves out.
inline QString FixedLocaleTimeText(const QDateTime& time) {
    const QDateTime utc = time.toUTC();
    const QString day = utc.toString(QStringLiteral("dd.MM.yy"));
    return utc.time().second() == 0 && utc.time().minute() == 0 && utc.time().hour() == 0
               ? day
               : day + utc.toString(QStringLiteral(" HH:mm:ss"));
}
