// The cheap test of whether another session changed documents or reservations: what it notices,
// what it passes over, and a PostgreSQL session that is lost or a database without notices.
// On PostgreSQL the tests run once listening and once asking the log of changes through the
// pooler (KORVANE_MIRROW_FOLLOW=poll, the test host_changes_polled).

#include "HostFixture.h"
#include "MirrowChanges.h"
#include "StoreDocuments.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>
#include <functional>

namespace {

bool Polling() {
    return qEnvironmentVariable(kFollowVariable) == QLatin1String("poll");
}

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
        all.states.insert(more.states);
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
        QTest::addColumn<QString>("polled");    // the same, asking the log; "" as listening
        QTest::newRow("a reservation") << "reserve"
                                       << "@gear@"
                                       << "";
        QTest::newRow("a release by mirrow-admin") << "admin"
                                                   << "@shaft@"
                                                   << "";
        QTest::newRow("two rows of one statement by hand")
            << "UPDATE mirrow_documents SET reserved_by = 'zoe' WHERE path IN ('@gear@', "
               "'@shaft@')"
            << "@gear@,@shaft@"
            << "";
        // 600 keys of about 60 bytes: more than one notice holds.
        QTest::newRow("hundreds of keys")
            << "INSERT INTO mirrow_documents (path, version) SELECT '/many/' || repeat('x', 50) "
               "|| lpad(n::text, 4, '0'), 1 FROM generate_series(1, 600) AS n"
            << "600 keys"
            << "";
        // 2000 keys: more than a follower should hear of one by one; one look names them.
        QTest::newRow("thousands of keys")
            << "INSERT INTO mirrow_documents (path, version) SELECT '/many/' || repeat('x', 50) "
               "|| lpad(n::text, 4, '0'), 1 FROM generate_series(1, 2000) AS n"
            << "everything"
            << "2000 keys";
        // More than a look names: reading the whole list costs less.
        QTest::newRow("more keys than a look names")
            << "INSERT INTO mirrow_documents (path, version) SELECT '/many/' || repeat('x', 50) "
               "|| lpad(n::text, 4, '0'), 1 FROM generate_series(1, 4097) AS n"
            << "everything"
            << "";
        QTest::newRow("a key moved to a share root") << "add-root"
                                                     << "/srv/designs/Cam.kpt,designs:Cam.kpt"
                                                     << "";
    }

    void changesNameTheirDocuments() {
        QFETCH(QString, how);
        QFETCH(QString, expected);
        QFETCH(QString, polled);
        HostFixture fixture;
        if (!fixture.UsesPostgres()) {
            QSKIP("the home's store says that something changed, not what");
        }
        if (Polling() && !polled.isEmpty()) {
            expected = polled;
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
            const int count = expected.section(QLatin1Char(' '), 0, 0).toInt();
            QCOMPARE(changes.keys.size(), count);
            const QString last = QStringLiteral("/many/") + QString(50, QLatin1Char('x')) +
                                 QStringLiteral("%1").arg(count, 4, 10, QLatin1Char('0'));
            QVERIFY(changes.keys.contains(last));
            if (Polling()) {  // with their states, as the log's look reads them
                QCOMPARE(changes.states.size(), count);
                QCOMPARE(changes.states.value(last), DocumentState());
            }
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
        if (Polling()) {  // the log comes with its function, which a store of version 3 lacks
            QCOMPARE(database.Exec("DROP FUNCTION mirrow_changes_since(text, text)"), QString());
        }
        const auto anna = fixture.SharedServer(QStringLiteral("anna"));
        QCOMPARE(ErrorOf([&] { anna->WatchChanges(); }),
                 QStringLiteral("The changes of the shared store \"%1\" cannot be followed: %2")
                     .arg(fixture.SharedStoreName(),
                          Polling() ? QStringLiteral("it keeps no log of changes yet; an "
                                                     "administrator adds it with \"mirrow-admin "
                                                     "init-database\".")
                                    : QStringLiteral("it sends no change notices yet; an "
                                                     "administrator adds them with "
                                                     "\"mirrow-admin init-database\".")));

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
        if (!fixture.UsesPostgres() || Polling()) {
            QSKIP("only PostgreSQL's listening follower has a listening session");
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
        if (!fixture.UsesPostgres() || Polling()) {
            QSKIP("the notices are heard by PostgreSQL's listening follower");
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
        if (!fixture.UsesPostgres() || Polling()) {
            QSKIP("only PostgreSQL's listening follower has a listening session");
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

    // Asking the log gives each changed document with its state as the change left it, so
    // that a follower reads nothing again; a row removed reads as a document never seen.
    void aLookAtTheLogGivesTheStates() {
        HostFixture fixture;
        if (!fixture.UsesPostgres()) {
            QSKIP("the log of changes is a team's database's");
        }
        const ScopedVariable polling(kFollowVariable, QStringLiteral("poll"));
        const QString gear = fixture.WriteDocument(QStringLiteral("Gear.kpt"), "Gear");
        const QString key = CanonicalPath(gear);
        const auto anna = fixture.SharedServer(QStringLiteral("anna"));
        const auto ben = fixture.SharedServer(QStringLiteral("ben"));
        const auto watch = StartWatch(*anna);

        ben->Open(gear)->ReserveForWrite(true);
        StoreChanges changes = ChangesWithin(*watch);
        QCOMPARE(Noticed(changes), key);
        const TestDatabase owner(fixture.schema->Setting());
        QCOMPARE(changes.states.value(key).reservedTime.toMSecsSinceEpoch(),
                 owner
                     .Value(QStringLiteral("SELECT reserved_at FROM mirrow_documents WHERE path "
                                           "= '%1'")
                                .arg(key))
                     .toLongLong());
        QVERIFY(changes.states.value(key).reserved);
        QCOMPARE(changes.states.value(key).reservedBy, QStringLiteral("ben"));

        ben->Open(gear)->ReleaseReservation();
        changes = ChangesWithin(*watch);
        QCOMPARE(changes.states.value(key).version, qint64(2));
        QVERIFY(!changes.states.value(key).reserved);

        // A key moved away leaves no row behind.
        QCOMPARE(owner.Exec(QStringLiteral("SELECT count(*) FROM mirrow_move_keys('%1', 'designs', "
                                           "'eve')")
                                .arg(QFileInfo(key).path())),
                 QString());
        changes = ChangesWithin(*watch);
        const QString moved = QStringLiteral("designs:Gear.kpt");
        QCOMPARE(Noticed(changes), QStringList({key, moved}).join(QLatin1Char(',')));
        QCOMPARE(changes.states.value(key), DocumentState());
        QCOMPARE(changes.states.value(moved).version, qint64(2));
        QVERIFY(watch->Listening());
    }

    // Transactions commit in another order than they began: the one that began first and
    // commits last is named when it commits, not passed over, and each change once.
    void changesCommittedOutOfOrderAreNamedOnce() {
        HostFixture fixture;
        if (!fixture.UsesPostgres()) {
            QSKIP("the log of changes is a team's database's");
        }
        const ScopedVariable polling(kFollowVariable, QStringLiteral("poll"));
        const QString gear =
            CanonicalPath(fixture.WriteDocument(QStringLiteral("Gear.kpt"), "Gear"));
        const QString shaft =
            CanonicalPath(fixture.WriteDocument(QStringLiteral("Shaft.kpt"), "Shaft"));
        const TestDatabase first(fixture.schema->Setting());
        const TestDatabase second(fixture.schema->Setting());
        QCOMPARE(first.Exec(QStringLiteral("INSERT INTO mirrow_documents (path, version) VALUES "
                                           "('%1', 1), ('%2', 1)")
                                .arg(gear, shaft)),
                 QString());
        const auto anna = fixture.SharedServer(QStringLiteral("anna"));
        const auto watch = StartWatch(*anna);

        QCOMPARE(first.Exec(QStringLiteral("BEGIN")), QString());
        QCOMPARE(first.Exec(QStringLiteral("UPDATE mirrow_documents SET reserved_by = 'ben' "
                                           "WHERE path = '%1'")
                                .arg(gear)),
                 QString());
        const QString firstId = first.Value(QStringLiteral("SELECT pg_current_xact_id()"));
        QCOMPARE(second.Exec(QStringLiteral("BEGIN")), QString());
        QCOMPARE(second.Exec(QStringLiteral("UPDATE mirrow_documents SET reserved_by = 'zoe' "
                                            "WHERE path = '%1'")
                                 .arg(shaft)),
                 QString());
        QVERIFY(second.Value(QStringLiteral("SELECT pg_current_xact_id()")).toLongLong() >
                firstId.toLongLong());
        QCOMPARE(second.Exec(QStringLiteral("COMMIT")), QString());
        StoreChanges changes = ChangesWithin(*watch);
        QCOMPARE(Noticed(changes), shaft);
        QCOMPARE(changes.states.value(shaft).reservedBy, QStringLiteral("zoe"));
        QCOMPARE(Noticed(ChangesWithin(*watch, 600)), QStringLiteral("nothing"));

        QCOMPARE(first.Exec(QStringLiteral("COMMIT")), QString());
        changes = ChangesWithin(*watch);
        QCOMPARE(Noticed(changes), gear);
        QCOMPARE(changes.states.value(gear).reservedBy, QStringLiteral("ben"));
        QCOMPARE(Noticed(ChangesWithin(*watch, 600)), QStringLiteral("nothing"));
    }

    // A follower whose position the pruning of the log passed may have missed a change: it
    // hears "everything", as after a lost notice, and then the changes by name again. One
    // whose position is past what was pruned hears the changes by name.
    void aFollowerBehindThePruningHearsEverything() {
        HostFixture fixture;
        if (!fixture.UsesPostgres()) {
            QSKIP("the log of changes is a team's database's");
        }
        const ScopedVariable polling(kFollowVariable, QStringLiteral("poll"));
        const TestDatabase owner(fixture.schema->Setting());
        const auto anna = fixture.SharedServer(QStringLiteral("anna"));
        const auto watch = StartWatch(*anna);
        BenReservesAGear(fixture);
        // An entry is pruned once no transaction of the database that began before it runs
        // (other tests may run some).
        QTRY_COMPARE_WITH_TIMEOUT(owner.Value(QStringLiteral("SELECT mirrow_prune_changes('0', "
                                                             "'0'); SELECT count(*) FROM "
                                                             "mirrow_changes")),
                                  QStringLiteral("0"), 10000);
        QCOMPARE(Noticed(ChangesWithin(*watch)), QStringLiteral("everything"));

        const auto later = StartWatch(*fixture.SharedServer(QStringLiteral("carl")));
        const QString shaft = fixture.WriteDocument(QStringLiteral("Shaft.kpt"), "Shaft");
        fixture.SharedServer(QStringLiteral("ben"))->Open(shaft)->ReserveForWrite(true);
        QCOMPARE(Noticed(ChangesWithin(*watch)), CanonicalPath(shaft));
        QCOMPARE(Noticed(ChangesWithin(*later)), CanonicalPath(shaft));
    }

    // A change prunes the log once it was last pruned a minute ago: the entries older than
    // ten minutes go, and a follower past them goes on by name.
    void aChangePrunesTheLogNowAndThen() {
        HostFixture fixture;
        if (!fixture.UsesPostgres()) {
            QSKIP("the log of changes is a team's database's");
        }
        const ScopedVariable polling(kFollowVariable, QStringLiteral("poll"));
        const TestDatabase owner(fixture.schema->Setting());
        QCOMPARE(owner.Exec(QStringLiteral(
                     "INSERT INTO mirrow_changes (at, session, path) VALUES (now() - interval "
                     "'11 minutes', '', '/old/Gear.kpt'), (now() - interval '9 minutes', '', "
                     "'/recent/Gear.kpt')")),
                 QString());
        QCOMPARE(owner.Exec(QStringLiteral(
                     "UPDATE mirrow_changes_pruned SET pruned_at = now() - interval '59 seconds'")),
                 QString());
        const auto anna = fixture.SharedServer(QStringLiteral("anna"));
        const auto watch = StartWatch(*anna);
        const QString gear = fixture.WriteDocument(QStringLiteral("Gear.kpt"), "Gear");
        const auto ben = fixture.SharedServer(QStringLiteral("ben"));
        ben->Open(gear)->ReserveForWrite(true);
        QCOMPARE(Noticed(ChangesWithin(*watch)), CanonicalPath(gear));
        const QString kept = QStringLiteral(
            "SELECT string_agg(path, ',' ORDER BY path) FROM "
            "mirrow_changes WHERE path IN ('/old/Gear.kpt', "
            "'/recent/Gear.kpt')");
        QCOMPARE(owner.Value(kept), QStringLiteral("/old/Gear.kpt,/recent/Gear.kpt"));

        QCOMPARE(owner.Exec(QStringLiteral(
                     "UPDATE mirrow_changes_pruned SET pruned_at = now() - interval '61 seconds'")),
                 QString());
        ben->Open(gear)->ReleaseReservation();
        QCOMPARE(Noticed(ChangesWithin(*watch)), CanonicalPath(gear));
        QCOMPARE(owner.Value(kept), QStringLiteral("/recent/Gear.kpt"));
        QCOMPARE(owner.Value(QStringLiteral("SELECT now() - pruned_at < interval '1 minute' FROM "
                                            "mirrow_changes_pruned")),
                 QStringLiteral("t"));
    }

    // While a look at the log fails, the watch says that it does not follow; the first look
    // that succeeds again names what changed meanwhile.
    void aFailedLookCatchesUpOnceTheLogAnswers() {
        HostFixture fixture;
        if (!fixture.UsesPostgres()) {
            QSKIP("the log of changes is a team's database's");
        }
        const ScopedVariable polling(kFollowVariable, QStringLiteral("poll"));
        const TestDatabase owner(fixture.schema->Setting());
        const auto anna = fixture.SharedServer(QStringLiteral("anna"));
        const auto watch = StartWatch(*anna);
        QCOMPARE(owner.Exec(QStringLiteral(
                     "ALTER FUNCTION mirrow_changes_since(text, text) RENAME TO mirrow_away")),
                 QString());
        QVERIFY(!NoticedWithin(*watch, 600));
        QVERIFY(!watch->Listening());
        const QString gear = fixture.WriteDocument(QStringLiteral("Gear.kpt"), "Gear");
        fixture.SharedServer(QStringLiteral("ben"))->Open(gear)->ReserveForWrite(true);
        QCOMPARE(owner.Exec(QStringLiteral(
                     "ALTER FUNCTION mirrow_away(text, text) RENAME TO mirrow_changes_since")),
                 QString());
        const StoreChanges changes = ChangesWithin(*watch, 10000);
        QCOMPARE(Noticed(changes), CanonicalPath(gear));
        QCOMPARE(changes.states.value(CanonicalPath(gear)).reservedBy, QStringLiteral("ben"));
        QVERIFY(watch->Listening());
    }

    void aFollowSettingIsListenOrPoll() {
        HostFixture fixture;
        if (!fixture.UsesPostgres()) {
            QSKIP("the setting chooses how a team's database is followed");
        }
        const ScopedVariable setting(kFollowVariable, QStringLiteral("pull"));
        QCOMPARE(ErrorOf([&] { fixture.SharedServer(QStringLiteral("anna"))->WatchChanges(); }),
                 QStringLiteral("The setting KORVANE_MIRROW_FOLLOW is \"listen\" or \"poll\", not "
                                "\"pull\"."));
    }
};

QTEST_MAIN(ChangesTest)
#include "tst_changes.moc"
