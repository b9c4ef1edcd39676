// The round trips that the window's commands on a list wait for when the team's database is
// PostgreSQL, counted on the wire by a relay between the window and the database: a count, not
// a time, so that it holds on a loaded machine, and what a team whose database is 10 ms away
// waits for. File > Open of an assembly and View > Refresh take at most two round trips per
// 1,000 rows, check-out and check-in at most three, Find Reserved Documents at most one, and a
// colleague's change reaches a following window in at most two.

#include <QSignalSpy>
#include <QTest>

#include "../host/HostFixture.h"
#include "../support/RoundTripRelay.h"
#include "../support/WindowFixtures.h"
#include "E2eSupport.h"
#include "Reservation.h"

namespace {
// Generous: what is counted is the round trips, not the time.
constexpr int kShowsWithinMs = 20000;
}  // namespace

class RoundTripsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { REQUIRE_TEST_DATABASE(); }

    void cleanup() {
        if (window) {
            DialogScript::AnswerButton(BoxAnswer::No);  // not saving the list
            window->close();
        }
        window.End();
    }

    // An assembly of one batch of rows and one of several.
    void eachCommandOnAListTakesAFewRoundTripsPerThousandRows_data() {
        QTest::addColumn<int>("parts");
        QTest::newRow("1,000 parts") << 1000;
        QTest::newRow("9,000 parts") << 9000;
    }

    void eachCommandOnAListTakesAFewRoundTripsPerThousandRows() {
        QFETCH(int, parts);
        const TestSchema schema;
        RoundTripRelay relay(schema.Setting());
        const ScopedVariable database(kDatabaseVariable, relay.Setting());
        QTemporaryDir scratch;
        const QString home = scratch.filePath(QStringLiteral("home"));
        const QString designs = scratch.filePath(QStringLiteral("Designs"));
        const QString assembly = e2e::WriteAssemblyOfParts(designs, parts);
        const QString team = e2e::WriteProject(scratch.filePath(QStringLiteral("Team.kpj")),
                                               QStringLiteral("Shared"), QString());
        MirrowStore::Open(home)->RegisterProjectFile(team);
        window.Begin(home);
        QVERIFY(window.Start());
        QVERIFY(e2e::PickProject(*window, team));
        DialogScript::ClearShown();
        const int rows = parts + 1;
        ListView& list = *window->ListViewFiles;

        const long long open = Counted(relay, [&] {
            DialogScript::Answer(ScriptedAnswer::File(assembly));
            window->mnuOpen->trigger();
        });
        QCOMPARE(list.Count(), rows);
        window->mnuSelectAll->trigger();
        DialogScript::Answer(ScriptedAnswer::Text(QStringLiteral("alice")));
        window->mnuReserveForUser->trigger();
        const long long checkOut =
            Counted(relay, [&] { window->mnuReserveSelectedFiles->trigger(); });
        QCOMPARE(RowsShowing(list, QStringLiteral("alice")), rows);
        const long long findReserved = Counted(relay, [&] {
            DialogScript::AnswerButton(BoxAnswer::No);  // not saving the list
            window->mnuFindReservedDocuments->trigger();
        });
        QCOMPARE(RowsShowing(list, QStringLiteral("alice")), rows);
        QCOMPARE(e2e::TakeMessages(),
                 QStringList{QStringLiteral("Do you want to save the display content ?")});
        window->mnuSelectAll->trigger();
        const long long checkIn =
            Counted(relay, [&] { window->mnuUnreserveSelectedFiles->trigger(); });
        QCOMPARE(RowsShowing(list, kFreeDocumentMark), rows);

        const QString part = designs + QStringLiteral("/Part 0007.kpt");
        const auto colleague =
            MirrowStore::Open(scratch.filePath(QStringLiteral("zoe")), schema.Setting());
        colleague->Reserve(colleague->DocumentKey(CanonicalPath(part)), QStringLiteral("zoe"),
                           part);
        const long long refresh = Counted(relay, [&] { window->mnuRefresh->trigger(); });
        QCOMPARE(RowsShowing(list, QStringLiteral("zoe")), 1);

        QSignalSpy refreshed(window.get(), &frmMain::RowsRefreshed);
        window->mnuFollowChanges->trigger();
        QVERIFY(window->mnuFollowChanges->isChecked());
        QVERIFY(refreshed.wait(kShowsWithinMs));  // the first look reads every row
        const long long follow = Counted(relay, [&] {
            colleague->Release(colleague->DocumentKey(CanonicalPath(part)), QStringLiteral("zoe"),
                               part);
            QTRY_COMPARE_WITH_TIMEOUT(RowsShowing(list, QStringLiteral("zoe")), 0, kShowsWithinMs);
        });
        QCOMPARE(e2e::TakeMessages(), QStringList());
        QVERIFY(!relay.SawEncryptedConnection());

        qInfo(
            "%d rows: open %lld, check-out %lld, find reserved %lld, check-in %lld, refresh %lld, "
            "a change followed %lld round trips",
            rows, open, checkOut, findReserved, checkIn, refresh, follow);
        const double thousands = std::max(1.0, rows / 1000.0);
        QVERIFY2(open <= 2 * thousands, qPrintable(QString::number(open)));
        QVERIFY2(checkOut <= 3 * thousands, qPrintable(QString::number(checkOut)));
        QVERIFY2(findReserved <= thousands, qPrintable(QString::number(findReserved)));
        QVERIFY2(checkIn <= 3 * thousands, qPrintable(QString::number(checkIn)));
        QVERIFY2(refresh <= 2 * thousands, qPrintable(QString::number(refresh)));
        QVERIFY2(follow <= 2 * thousands, qPrintable(QString::number(follow)));
    }

private:
    // The round trips of the window's connections while `command` runs.
    static long long Counted(const RoundTripRelay& relay, const std::function<void()>& command) {
        const long long before = relay.RoundTrips();
        command();
        return relay.RoundTrips() - before;
    }

    static int RowsShowing(const ListView& list, const QString& holder) {
        int rows = 0;
        for (int row = 1; row <= list.Count(); ++row) {
            rows += list.Text(row) == holder ? 1 : 0;
        }
        return rows;
    }

    StartedWindow window;
};

QTEST_MAIN(RoundTripsTest)
#include "tst_roundtrips.moc"
