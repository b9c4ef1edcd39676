// The cheap test of whether another session changed documents or reservations: what it notices,
// what it passes over, and a PostgreSQL session that is lost or a database without notices.

#include "HostFixture.h"
#include "MirrowChanges.h"

#include <QElapsedTimer>
#include <QTest>
#include <functional>

namespace {

// Lets the window's events run (PostgreSQL's notices arrive through them) until the watch
// notices a change or `ms` have passed.
bool NoticedWithin(MirrowChangeWatch& watch, int ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (watch.TakeChanges().any) {
            return true;
        }
        QTest::qSleep(5);
    } while (timer.elapsed() < ms);
    return false;
}

// The first look, which always answers "changed", taken.
std::unique_ptr<MirrowChangeWatch> StartWatch(const MirrowServer& server) {
    auto watch = server.WatchChanges();
    if (!watch->TakeChanges().any) {
        qFatal("the first look of a watch must answer changed");
    }
    return watch;
}

// A statement on the shared tables behind every server's back, as a member with a database
// client (or an administrator with sqlite3) could run it.
void WriteByHand(const HostFixture& fixture, const QString& sql) {
    if (fixture.UsesPostgres()) {
        const QString failed = TestDatabase(fixture.schema->Setting()).Exec(sql);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        return;
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "by-hand");
        db.setDatabaseName(fixture.Home() + QStringLiteral("/mirrow.db"));
        QVERIFY(db.open());
        QSqlQuery query(db);
        QVERIFY2(query.exec(sql), qPrintable(query.lastError().text()));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("by-hand"));
}

// A colleague's change: ben reserves a new document of `fixture`'s.
void BenReservesAGear(const HostFixture& fixture) {
    const QString path = fixture.WriteDocument(QStringLiteral("Gear.kpt"), "Gear");
    fixture.SharedServer(QStringLiteral("ben"))->Open(path)->ReserveForWrite(true);
}

}  // namespace

class ChangesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { REQUIRE_TEST_STORE(); }

    void nothingChangedIsQuiet() {
        HostFixture fixture;
        const QString path = fixture.WriteDocument(QStringLiteral("Gear.kpt"), "Gear");
        const auto anna = fixture.SharedServer(QStringLiteral("anna"));
        const auto ben = fixture.SharedServer(QStringLiteral("ben"));
        const auto watch = StartWatch(*anna);
        // Reading, and another session reading, is no change.
        ben->Open(path);
        anna->Open(path);
        QVERIFY(!NoticedWithin(*watch, 600));
    }

    void changesOfOtherSessionsAreNoticedOnce_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("another server reserves") << "reserve";
        QTest::newRow("another server releases") << "release";
        QTest::newRow("mirrow-admin in another process") << "admin";
        QTest::newRow("a statement by hand") << "hand";
    }

    void changesOfOtherSessionsAreNoticedOnce() {
        QFETCH(QString, how);
        HostFixture fixture;
        const QString path = fixture.WriteDocument(QStringLiteral("Gear.kpt"), "Gear");
        const auto anna = fixture.SharedServer(QStringLiteral("anna"));
        const auto ben = fixture.SharedServer(QStringLiteral("ben"));
        ben->Open(path)->ReserveForWrite(true);
        const auto watch = StartWatch(*anna);

        if (how == QLatin1String("reserve")) {
            ben->Open(fixture.WriteDocument(QStringLiteral("Shaft.kpt"), "Shaft"))
                ->ReserveForWrite(true);
        } else if (how == QLatin1String("release")) {
            ben->Open(path)->ReleaseReservation();
        } else if (how == QLatin1String("admin")) {
            const AdminOutcome outcome = RunAdmin(
                fixture.Home(), {QStringLiteral("release"), path, QStringLiteral("--any")});
            QVERIFY2(outcome.exitCode == 0, qPrintable(outcome.error));
        } else {
            WriteByHand(fixture, QStringLiteral("UPDATE mirrow_documents SET reserved_by = 'zoe' "
                                                "WHERE reserved_by = 'ben'"));
        }
        QVERIFY(NoticedWithin(*watch));
        QVERIFY(!NoticedWithin(*watch, 600));
    }

    // What the watched session does itself, its caller knows already.
    void ownChangesAreNotNoticed() {
        HostFixture fixture;
        const QString path = fixture.WriteDocument(QStringLiteral("Gear.kpt"), "Gear");
        const auto anna = fixture.SharedServer(QStringLiteral("anna"));
        const auto ben = fixture.SharedServer(QStringLiteral("ben"));
        const QString shaft = fixture.WriteDocument(QStringLiteral("Shaft.kpt"), "Shaft");
        const auto watch = StartWatch(*anna);
        const auto document = anna->Open(path);
        document->ReserveForWrite(true);
        document->ReleaseReservation();
        QVERIFY(!NoticedWithin(*watch, 600));
        // ... while another's change at the same time still is.
        document->ReserveForWrite(true);
        ben->Open(shaft)->ReserveForWrite(true);
        QVERIFY(NoticedWithin(*watch));
    }

    void storesInOtherSchemasAreNotHeard() {
        HostFixture fixture;
        if (!fixture.UsesPostgres()) {
            QSKIP("a PostgreSQL database holds the stores of several schemas");
        }
        const auto anna = fixture.SharedServer(QStringLiteral("anna"));
        const auto watch = StartWatch(*anna);
        {
            HostFixture neighbour;
            BenReservesAGear(neighbour);
            QVERIFY(!NoticedWithin(*watch, 600));
        }
        BenReservesAGear(fixture);
        QVERIFY(NoticedWithin(*watch));
    }

    // A database set up before the notices existed: following is refused with what to do,
    // and works once init-database has run again.
    void aDatabaseWithoutNoticesGetsThemFromInitDatabase() {
        HostFixture fixture;
        if (!fixture.UsesPostgres()) {
            QSKIP("the notices are PostgreSQL's");
        }
        const TestDatabase database(fixture.schema->Setting());
        QCOMPARE(database.Exec("DROP TRIGGER mirrow_documents_changed ON mirrow_documents"),
                 QString());
        const auto anna = fixture.SharedServer(QStringLiteral("anna"));
        QCOMPARE(ErrorOf([&] { anna->WatchChanges(); }),
                 QStringLiteral("The changes of the shared store \"%1\" cannot be followed: it "
                                "sends no change notices yet; an administrator adds them with "
                                "\"mirrow-admin init-database\".")
                     .arg(fixture.SharedStoreName()));

        const AdminOutcome init = RunAdmin(fixture.Home(), {QStringLiteral("init-database")});
        QVERIFY2(init.exitCode == 0, qPrintable(init.error));
        QVERIFY(init.lines.contains(QStringLiteral("schema\talready there")));
        const auto watch = StartWatch(*anna);
        BenReservesAGear(fixture);
        QVERIFY(NoticedWithin(*watch));
    }

    // Whatever happened while nobody listened counts as a change; then it listens as before.
    void aLostSessionListensAgain() {
        HostFixture fixture;
        if (!fixture.UsesPostgres()) {
            QSKIP("only PostgreSQL has a listening session");
        }
        const auto anna = fixture.SharedServer(QStringLiteral("anna"));
        const auto watch = StartWatch(*anna);
        QCOMPARE(TestDatabase(fixture.schema->Setting())
                     .Exec("SELECT 1 / count(*) FROM (SELECT pg_terminate_backend(pid) FROM "
                           "pg_stat_activity WHERE query = 'LISTEN \"mirrow_documents_' || "
                           "'mirrow_documents'::regclass::oid || '\"') AS ended"),
                 QString());
        QVERIFY(NoticedWithin(*watch));
        QVERIFY(!NoticedWithin(*watch, 600));
        BenReservesAGear(fixture);
        QVERIFY(NoticedWithin(*watch));
    }
};

QTEST_MAIN(ChangesTest)
#include "tst_changes.moc"
