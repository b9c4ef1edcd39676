// The cheap test of whether another session changed documents or reservations: what it notices,
// what it passes over, and a PostgreSQL session that is lost or a database without notices.

#include "HostFixture.h"
#include "MirrowChanges.h"
#include "StoreDocuments.h"

#include <QElapsedTimer>
#include <QTest>
#include <functional>

namespace {

// Asks the watch until it notices a change or `ms` have passed; what it noticed.
StoreChanges ChangesWithin(MirrowChangeWatch& watch, int ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    do {
        if (StoreChanges changes = watch.TakeChanges(); changes.any) {
            return changes;
        }
        QTest::qSleep(5);
    } while (timer.elapsed() < ms);
    return {};
}

// The changes of a statement may come in several notices: what the watch noticed until it
// noticed nothing more for a while.
StoreChanges AllChangesWithin(MirrowChangeWatch& watch) {
    StoreChanges all = ChangesWithin(watch);
    while (all.any) {
        const StoreChanges more = ChangesWithin(watch, 300);
        if (!more.any) {
            break;
        }
        all.everything = all.everything || more.everything;
        all.keys.unite(more.keys);
    }
    return all;
}

bool NoticedWithin(MirrowChangeWatch& watch, int ms = 5000) {
    return ChangesWithin(watch, ms).any;
}

// What the watch noticed, in a test's words: "everything", or the keys in order.
QString Noticed(const StoreChanges& changes) {
    if (!changes.any) {
        return QStringLiteral("nothing");
    }
    if (changes.everything) {
        return QStringLiteral("everything");
    }
    QStringList keys(changes.keys.cbegin(), changes.keys.cend());
    keys.sort();
    return keys.join(QLatin1Char(','));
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

    // A colleague's change names the documents it changed, whatever way it was made; a
    // statement that changes more documents than a few notices can name says "everything".
    void changesNameTheirDocuments_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("expected");  // "everything", or the keys, sorted
        QTest::newRow("a reservation") << "reserve"
                                       << "@gear@";
        QTest::newRow("a release by mirrow-admin") << "admin"
                                                   << "@shaft@";
        QTest::newRow("two rows of one statement by hand")
            << "UPDATE mirrow_documents SET reserved_by = 'zoe' WHERE path IN ('@gear@', "
               "'@shaft@')"
            << "@gear@,@shaft@";
        // 600 keys of about 60 bytes: more than one notice holds.
        QTest::newRow("hundreds of keys")
            << "INSERT INTO mirrow_documents (path, version) SELECT '/many/' || repeat('x', 50) "
               "|| lpad(n::text, 4, '0'), 1 FROM generate_series(1, 600) AS n"
            << "600 keys";
        // 2000 keys: more than a follower should hear of one by one.
        QTest::newRow("thousands of keys")
            << "INSERT INTO mirrow_documents (path, version) SELECT '/many/' || repeat('x', 50) "
               "|| lpad(n::text, 4, '0'), 1 FROM generate_series(1, 2000) AS n"
            << "everything";
        QTest::newRow("a key moved to a share root") << "add-root"
                                                     << "/srv/designs/Cam.kpt,designs:Cam.kpt";
    }

    void changesNameTheirDocuments() {
        QFETCH(QString, how);
        QFETCH(QString, expected);
        HostFixture fixture;
        if (!fixture.UsesPostgres()) {
            QSKIP("the home's store says that something changed, not what");
        }
        const QString gear = fixture.WriteDocument(QStringLiteral("Gear.kpt"), "Gear");
        const QString shaft = fixture.WriteDocument(QStringLiteral("Shaft.kpt"), "Shaft");
        const auto anna = fixture.SharedServer(QStringLiteral("anna"));
        const auto ben = fixture.SharedServer(QStringLiteral("ben"));
        ben->Open(shaft)->ReserveForWrite(true);
        const TestDatabase database(fixture.schema->Setting());
        QCOMPARE(database.Exec(QStringLiteral("INSERT INTO mirrow_documents (path, version) "
                                              "VALUES ('/srv/designs/Cam.kpt', 1), ('%1', 1)")
                                   .arg(CanonicalPath(gear))),
                 QString());
        const auto watch = StartWatch(*anna);
        const auto keyed = [&](QString text) {
            return text.replace(QStringLiteral("@gear@"), CanonicalPath(gear))
                .replace(QStringLiteral("@shaft@"), CanonicalPath(shaft));
        };

        if (how == QLatin1String("reserve")) {
            ben->Open(gear)->ReserveForWrite(true);
        } else if (how == QLatin1String("admin")) {
            const AdminOutcome outcome = RunAdmin(
                fixture.Home(), {QStringLiteral("release"), shaft, QStringLiteral("--any")});
            QVERIFY2(outcome.exitCode == 0, qPrintable(outcome.error));
        } else if (how == QLatin1String("add-root")) {
            // Through the function, as add-root moves the keys below a folder.
            QCOMPARE(database.Exec("SELECT count(*) FROM mirrow_move_keys('/srv/designs', "
                                   "'designs', 'eve')"),
                     QString());
        } else {
            QCOMPARE(database.Exec(keyed(how)), QString());
        }
        const StoreChanges changes = AllChangesWithin(*watch);
        if (expected.endsWith(QLatin1String(" keys"))) {
            QVERIFY(changes.any && !changes.everything);
            QCOMPARE(changes.keys.size(), expected.section(QLatin1Char(' '), 0, 0).toInt());
            QVERIFY(changes.keys.contains(QStringLiteral("/many/") + QString(50, QLatin1Char('x')) +
                                          QStringLiteral("0600")));
        } else {
            QCOMPARE(Noticed(changes), keyed(expected));
        }
        QCOMPARE(Noticed(ChangesWithin(*watch, 600)), QStringLiteral("nothing"));
    }

    // On the home's store a change is one of the file, whichever documents it touched.
    void theHomesStoreNoticesEverything() {
        HostFixture fixture;
        if (fixture.UsesPostgres()) {
            QSKIP("a team's database names the documents");
        }
        const auto anna = fixture.SharedServer(QStringLiteral("anna"));
        const auto watch = StartWatch(*anna);
        BenReservesAGear(fixture);
        QCOMPARE(Noticed(ChangesWithin(*watch)), QStringLiteral("everything"));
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

    // Listening on a connection of its own (past a pooler in transaction mode) hears the same
    // notices; a setting that names another database, or no database, is refused saying so.
    void aListeningConnectionOfItsOwn_data() {
        QTest::addColumn<QString>("listen");   // @PG@: the tests' database
        QTest::addColumn<QString>("refusal");  // "" when it follows
        QTest::newRow("the store's database") << "@PG@"
                                              << "";
        QTest::newRow("another database") << "@PG@ dbname=postgres"
                                          << "KORVANE_MIRROW_LISTEN_DATABASE names another "
                                             "database than the store's";
        QTest::newRow("no connection string")
            << "host='db1"
            << "its notices are listened to through KORVANE_MIRROW_LISTEN_DATABASE, and the "
               "setting KORVANE_MIRROW_LISTEN_DATABASE is not a PostgreSQL connection string: a "
               "quoted value is not closed.";
    }

    void aListeningConnectionOfItsOwn() {
        QFETCH(QString, listen);
        QFETCH(QString, refusal);
        HostFixture fixture;
        if (!fixture.UsesPostgres()) {
            QSKIP("only PostgreSQL has a listening session");
        }
        const ScopedVariable listening(
            kListenDatabaseVariable,
            listen.replace(QStringLiteral("@PG@"), DirectTestDatabaseSetting()));
        const auto anna = fixture.SharedServer(QStringLiteral("anna"));
        if (!refusal.isEmpty()) {
            const QString error = ErrorOf([&] { anna->WatchChanges(); });
            QVERIFY2(
                error.startsWith(
                    QStringLiteral("The changes of the shared store \"%1\" cannot be followed: ")
                        .arg(fixture.SharedStoreName())) &&
                    error.contains(refusal),
                qPrintable(error));
            return;
        }
        const auto watch = StartWatch(*anna);
        BenReservesAGear(fixture);
        QVERIFY(NoticedWithin(*watch));
        QVERIFY(!NoticedWithin(*watch, 600));
    }

    // A store whose trigger sends a notice a row, naming the session by its process, as the
    // store of an earlier version does: its notices are heard as "anything may have changed",
    // and init-database gives it the notices that name their documents.
    void noticesOfAnEarlierVersionAreHeardUntilInitDatabase() {
        HostFixture fixture;
        if (!fixture.UsesPostgres()) {
            QSKIP("the notices are PostgreSQL's");
        }
        const TestDatabase database(fixture.schema->Setting());
        for (const char* statement :
             {"DROP TRIGGER mirrow_documents_changed ON mirrow_documents",
              "DROP TRIGGER mirrow_documents_inserted ON mirrow_documents",
              "CREATE FUNCTION mirrow_documents_changed_by_row() RETURNS trigger LANGUAGE plpgsql "
              "AS $$ BEGIN PERFORM pg_notify('mirrow_documents_' || TG_RELID::text, "
              "pg_backend_pid()::text); RETURN NULL; END $$",
              "CREATE TRIGGER mirrow_documents_changed AFTER INSERT OR UPDATE OR DELETE ON "
              "mirrow_documents FOR EACH ROW EXECUTE FUNCTION mirrow_documents_changed_by_row()"}) {
            QCOMPARE(database.Exec(QString::fromLatin1(statement)), QString());
        }
        const auto anna = fixture.SharedServer(QStringLiteral("anna"));
        const auto watch = StartWatch(*anna);
        BenReservesAGear(fixture);
        QCOMPARE(Noticed(ChangesWithin(*watch)), QStringLiteral("everything"));

        const AdminOutcome init = RunAdmin(fixture.Home(), {QStringLiteral("init-database")});
        QVERIFY2(init.exitCode == 0, qPrintable(init.error));
        QCOMPARE(database.Value("SELECT string_agg(tgname || ':' || (tgtype & 1)::text, ' ' ORDER "
                                "BY tgname) FROM pg_trigger WHERE tgrelid = "
                                "'mirrow_documents'::regclass AND tgfoid = "
                                "'mirrow_documents_changed'::regproc"),
                 QStringLiteral("mirrow_documents_changed:0 mirrow_documents_deleted:0 "
                                "mirrow_documents_inserted:0 mirrow_documents_truncated:0"));
        const auto again = StartWatch(*anna);
        const QString shaft = fixture.WriteDocument(QStringLiteral("Shaft.kpt"), "Shaft");
        fixture.SharedServer(QStringLiteral("ben"))->Open(shaft)->ReserveForWrite(true);
        QCOMPARE(Noticed(ChangesWithin(*again)), CanonicalPath(shaft));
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
