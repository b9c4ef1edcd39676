// The reservation texts of a record and its row: the time in the locale's own words, without its
// zone.

#include <QDateTime>
#include <QLocale>
#include <QScopeGuard>
#include <QTest>
#include <limits>

#include "../support/FixedLocale.h"
#include "RecordRows.h"

// Checks the text of a reservation time, the removal of the zone from a time format, and that
// removal over all locales. The zone comes from the TZ variable of the process, so a test that
// changes it must put UTC back for the tests after it.
class ReservationTextsTest : public QObject {
    Q_OBJECT
public:
    // Qt Test calls this before it creates the application object, so the locale is settled before
    // any test runs. The expected texts depend on its date and time formats.
    static void initMain() { UseFixedLocale(); }

private slots:
    void reservationTimeText_data() {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("text");
        const QDate day(2024, 1, 2);
        QTest::newRow("afternoon") << QDateTime(day, QTime(13, 45, 10)) << "02.01.24 13:45:10";
        // At exactly midnight only the date is shown; a single second later the time appears, with
        // all its fields.
        QTest::newRow("midnight") << QDateTime(day, QTime(0, 0)) << "02.01.24";
        QTest::newRow("one second after midnight")
            << QDateTime(day, QTime(0, 0, 1)) << "02.01.24 00:00:01";
        QTest::newRow("one minute after midnight")
            << QDateTime(day, QTime(0, 1)) << "02.01.24 00:01:00";
        QTest::newRow("last second of the day")
            << QDateTime(day, QTime(23, 59, 59)) << "02.01.24 23:59:59";
        // 02:00 at two hours ahead of UTC is 00:00 in the local zone, UTC, so the time is dropped.
        QTest::newRow("midnight here, two o'clock elsewhere")
            << QDateTime(day, QTime(2, 0), Qt::OffsetFromUTC, 7200) << "02.01.24";
        // 00:00 at one hour ahead is 23:00 UTC on the day before. Midnight must be judged after
        // the conversion, which changes the date here too.
        QTest::newRow("midnight elsewhere is not midnight here")
            << QDateTime(day, QTime(0, 0), Qt::OffsetFromUTC, 3600) << "01.01.24 23:00:00";
    }

    void reservationTimeText() {
        QFETCH(QDateTime, time);
        QFETCH(QString, text);
        QCOMPARE(ReservationTimeText(time), text);
    }

    // The local time follows the zone's changes of offset in either direction, and a zone set
    // while the program runs; the times alternate between the zones' seasons.
    void reservationTimeTextFollowsTheZone_data() {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QDateTime>("utc");
        QTest::addColumn<QString>("text");
        // The moments are given in UTC, so the offset seen in the text comes from the zone alone.
        const auto utc = [](int month, int day, int hour, int minute, int second) {
            return QDateTime(QDate(2024, month, day), QTime(hour, minute, second), Qt::UTC);
        };
        QTest::newRow("Berlin, winter")
            << QByteArray("Europe/Berlin") << utc(1, 2, 12, 0, 0) << "02.01.24 13:00:00";
        QTest::newRow("Berlin, summer")
            << QByteArray("Europe/Berlin") << utc(7, 2, 12, 0, 0) << "02.07.24 14:00:00";
        // Berlin changes at 01:00 UTC on this day. One second earlier the offset is one hour, from
        // then on two, so the local time steps from 01:59:59 to 03:00:00.
        QTest::newRow("Berlin, last second of winter time")
            << QByteArray("Europe/Berlin") << utc(3, 31, 0, 59, 59) << "31.03.24 01:59:59";
        QTest::newRow("Berlin, first second of summer time")
            << QByteArray("Europe/Berlin") << utc(3, 31, 1, 0, 0) << "31.03.24 03:00:00";
        // Two moments an hour apart give one text: 00:30 plus two hours and 01:30 plus one hour
        // are both 02:30.
        QTest::newRow("Berlin, the hour shown twice, first")
            << QByteArray("Europe/Berlin") << utc(10, 27, 0, 30, 0) << "27.10.24 02:30:00";
        QTest::newRow("Berlin, the hour shown twice, again")
            << QByteArray("Europe/Berlin") << utc(10, 27, 1, 30, 0) << "27.10.24 02:30:00";
        QTest::newRow("New York, the same summer time")
            << QByteArray("America/New_York") << utc(7, 2, 12, 0, 0) << "02.07.24 08:00:00";
        QTest::newRow("New York, local midnight")
            << QByteArray("America/New_York") << utc(1, 3, 5, 0, 0) << "03.01.24";
        QTest::newRow("UTC again")
            << QByteArray("UTC") << utc(7, 2, 12, 0, 0) << "02.07.24 12:00:00";
        // A store's time changed by hand to the ends of its type is shown at the ends of the
        // four-digit years.
        const auto at = [](qint64 msecs) { return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC); };
        // The limit lies a day before the end of the year, in UTC. The offset is added after it,
        // so Berlin's extra hour gives 00:59:59 on the 31st and stays within the year.
        QTest::newRow("the latest time a store holds, UTC")
            << QByteArray("UTC") << at(std::numeric_limits<qint64>::max()) << "30.12.99 23:59:59";
        QTest::newRow("the latest time a store holds, Berlin")
            << QByteArray("Europe/Berlin") << at(std::numeric_limits<qint64>::max())
            << "31.12.99 00:59:59";
        // The lower limit is midnight UTC on 2 January. For times that early New York uses its
        // local mean time, 4:56:02 behind, which gives 19:03:58 on the day before.
        QTest::newRow("the earliest time a store holds, New York")
            << QByteArray("America/New_York") << at(std::numeric_limits<qint64>::min())
            << "01.01.01 19:03:58";
        QTest::newRow("the earliest time a store holds, UTC")
            << QByteArray("UTC") << at(std::numeric_limits<qint64>::min()) << "02.01.01";
    }

    void reservationTimeTextFollowsTheZone() {
        QFETCH(QByteArray, zone);
        QFETCH(QDateTime, utc);
        QFETCH(QString, text);
        // Set up before the zone is changed, so UTC returns even when a failing check leaves the
        // slot early.
        const auto backToUtc = qScopeGuard([] { qputenv("TZ", "UTC"); });
        qputenv("TZ", zone);
        QCOMPARE(ReservationTimeText(utc), text);
        // Qt gives no local time at the ends of its span.
        if (const QDateTime local = utc.toLocalTime(); local.isValid()) {
            // The same moment given as local time must yield the same text as the one given in
            // UTC.
            QCOMPARE(ReservationTimeText(local), text);
        }
    }

    // Texts made one after another, as the rows of a run are: times of one second and of the
    // next, a zone changed between two texts of the same moment, the step to midnight and back.
    void reservationTimeTextsInTurn() {
        struct Turn {
            QByteArray zone;
            QTime utc;
            QString text;
        };
        // A text may be carried over from the turn before only if both second and zone are the
        // same. 999 milliseconds later in the same second the text stays; a new zone changes
        // 12:00:01 to 14:00:01. In Berlin 22:00 UTC is midnight of the next day, and one
        // millisecond past it still shows the date alone.
        const QList<Turn> turns = {
            {"UTC", QTime(12, 0, 0, 0), "02.07.24 12:00:00"},
            {"UTC", QTime(12, 0, 0, 999), "02.07.24 12:00:00"},
            {"UTC", QTime(12, 0, 1, 0), "02.07.24 12:00:01"},
            {"Europe/Berlin", QTime(12, 0, 1, 0), "02.07.24 14:00:01"},
            {"America/New_York", QTime(12, 0, 1, 500), "02.07.24 08:00:01"},
            {"Europe/Berlin", QTime(21, 59, 59, 999), "02.07.24 23:59:59"},
            {"Europe/Berlin", QTime(22, 0, 0, 0), "03.07.24"},
            {"Europe/Berlin", QTime(22, 0, 0, 1), "03.07.24"},
            {"Europe/Berlin", QTime(22, 0, 1, 0), "03.07.24 00:00:01"},
            {"UTC", QTime(22, 0, 1, 0), "02.07.24 22:00:01"},
            {"UTC", QTime(12, 0, 1, 0), "02.07.24 12:00:01"},
        };
        const auto backToUtc = qScopeGuard([] { qputenv("TZ", "UTC"); });
        for (const Turn& turn : turns) {
            // Set before each text within one run of the test, so a zone remembered from an
            // earlier turn would give a wrong hour.
            qputenv("TZ", turn.zone);
            // All turns fall on one July day, so Berlin is two hours ahead and New York four
            // behind throughout.
            const QDateTime utc(QDate(2024, 7, 2), turn.utc, Qt::UTC);
            QCOMPARE(ReservationTimeText(utc), turn.text);
        }
    }

    // The shapes the locales give their long time format, the zone in every place they put it.
    void timeFormatWithoutZone_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("kept");
        // The blank that joined the zone to the time goes with it; when the zone comes first, that
        // is the blank behind it.
        QTest::newRow("zone last") << "HH:mm:ss t"
                                   << "HH:mm:ss";
        QTest::newRow("zone first") << "t HH:mm:ss"
                                    << "HH:mm:ss";
        QTest::newRow("after a comma") << "h:mm:ss AP, t"
                                       << "h:mm:ss AP";
        QTest::newRow("in parentheses") << "HH:mm:ss (t)"
                                        << "HH:mm:ss";
        QTest::newRow("in brackets") << "APh:mm:ss [t]"
                                     << "APh:mm:ss";
        // The full stop belongs to the quoted word and stays; only the blank and the zone go.
        QTest::newRow("after a quoted word") << "H:mm:ss 'ч'. t"
                                             << "H:mm:ss 'ч'.";
        // A letter inside quotes is plain text, so the t of 'at' must not be taken for the zone.
        QTest::newRow("t inside quotes stays") << "'kl'. HH:mm:ss 'at' t"
                                               << "'kl'. HH:mm:ss 'at'";
        // Two quotes inside a quoted part stand for one quote character and do not end the text.
        QTest::newRow("escaped quote") << "H 'o''clock' mm t"
                                       << "H 'o''clock' mm";
        QTest::newRow("longer zone field") << "HH:mm:ss tttt"
                                           << "HH:mm:ss";
        // Only the special space before the zone goes; the one before AP stays.
        QTest::newRow("narrow no-break space")
            << QString("h:mm:ss\u202FAP\u202Ft") << QString("h:mm:ss\u202FAP");
        QTest::newRow("no zone") << "HH:mm:ss"
                                 << "HH:mm:ss";
    }

    void timeFormatWithoutZone() {
        QFETCH(QString, format);
        QFETCH(QString, kept);
        QCOMPARE(TimeFormatWithoutZone(format), kept);
    }

    // Every locale's long time, as the reservation time shows it, is the locale's own text with
    // the zone and what joined it left out.
    void everyLocalesLongTimeLosesOnlyItsZone() {
        const QTime clock(13, 45, 10);
        const QList<QLocale> locales = QLocale::matchingLocales(
            QLocale::AnyLanguage, QLocale::AnyScript, QLocale::AnyTerritory);
        // With few or no locales found, the loop below would pass while checking next to nothing.
        QVERIFY(locales.size() > 100);
        for (const QLocale& locale : locales) {
            const QString withZone = locale.toString(clock, QLocale::LongFormat);
            const QString zone = locale.toString(clock, QStringLiteral("t"));
            const QString shown = locale.toString(
                clock, TimeFormatWithoutZone(locale.timeFormat(QLocale::LongFormat)));
            // Kept in a variable because the checks take a bare pointer, which must stay valid
            // while they run.
            const QByteArray context = (locale.name() + ": " + shown).toUtf8();
            QVERIFY2(!zone.isEmpty() && !shown.contains(zone), context.constData());
            // The shown text must occur in one piece, so nothing may be lost from its middle.
            QVERIFY2(withZone.contains(shown), context.constData());
            QVERIFY2(shown == shown.trimmed(), context.constData());
            // Looks for what a zone may leave behind: a comma before it, or one half of its
            // parentheses.
            QVERIFY2(!shown.endsWith(',') && !shown.endsWith('(') && !shown.startsWith(')'),
                     context.constData());
            // The clock's seconds are 10, written in the locale's own digits; neither hour nor
            // minute could supply that number.
            QVERIFY2(shown.contains(locale.toString(10)), context.constData());
        }
    }
};

QTEST_GUILESS_MAIN(ReservationTextsTest)
#include "tst_reservationtexts.moc"
