// Reservations: their effects, the rules that refuse them, a busy store, a process that dies,
// two processes racing for the same documents, and servers of two homes that share (or do not
// share) a database.

#include "FileNames.h"
#include "FileSystem.h"
#include "HostFixture.h"
#include "MirrowStore.h"

#include <QSqlQuery>
#include <QSysInfo>
#include <QTest>
#include <QThread>
#include <map>

// Drives reservations through servers that a HostFixture supplies and checks what the document
// handles, the store and other processes then see. A slot ending in _data fills a table, and
// QtTest runs the slot of the same name once for each of its rows. The tests with several
// processes follow one protocol: StartReserver waits until a helper is ready, Go releases it,
// Results reads its answers up to "done", and closing its input or killing it ends it.
// Expectations that depend on whether two homes share a store branch on the fixture's database,
// since two homes have a common store only on Postgres.
class ReservationsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void reserveThenReleaseRaisesTheVersion();
    void reservationShowsInAnotherServerAtOnce();
    void reservingWhatYouHoldChangesNothing();
    void releasingAnUnreservedDocumentChangesNothing();
    void manyDocumentsReadInOneStepAreReadAsEachAlone();
    void onlySharedProjectsReserve_data();
    void onlySharedProjectsReserve();
    void anotherUsersReservationIsRefusedAndShown();
    void reservingWithoutAUserNameIsRefused();
    void holdersThatAreNotNamesAreRefused_data();
    void holdersThatAreNotNamesAreRefused();
    void busyStoreGivesAClearErrorAndNothingHalfWritten();
    void reservationsOfAKilledProcessAreKept();
    void twoProcessesRacingHaveOneWinnerPerDocument_data();
    void twoProcessesRacingHaveOneWinnerPerDocument();
    void twoHomesShareReservationsOnlyThroughADatabase();
    void twoMachinesWithTheShareUnderOtherFoldersRaceForItsDocuments();
    void reservationsByTimeAreOldestFirstWithTheirHosts_data();
    void reservationsByTimeAreOldestFirstWithTheirHosts();
    void reservationsByTimeComeFromTheIndex();
};

void ReservationsTest::initTestCase() {
    // QtTest calls initTestCase once before the tests; if it fails or skips here, none of them
    // runs.
    REQUIRE_TEST_STORE();
}

// The version counts releases, not reservations: it reads 1 after the first reservation, 2 after
// the release, still 2 when the document is taken again, and 3 after the second release.
void ReservationsTest::reserveThenReleaseRaisesTheVersion() {
    HostFixture fixture;
    const QString path = fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    const auto server = fixture.SharedServer(QStringLiteral("anna"));
    const auto document = server->Open(path);
    // The millisecond of slack on either side keeps the range check below from failing when the
    // stored time is rounded to milliseconds.
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
    document->ReserveForWrite(true);
    const QDateTime after = QDateTime::currentDateTime().addMSecs(1);
    QVERIFY(document->IsReserved());
    QCOMPARE(document->ReservedBy(), QStringLiteral("anna"));
    QCOMPARE(document->ReservedVersion(), 1);
    QVERIFY(document->ReservedTime() >= before && document->ReservedTime() <= after);
    QCOMPARE(document->ReservedTime().timeSpec(), Qt::LocalTime);

    document->ReleaseReservation();
    QVERIFY(!document->IsReserved());
    QCOMPARE(document->ReservedBy(), QString());
    QVERIFY(!document->ReservedTime().isValid());
    QCOMPARE(document->ReservedVersion(), 2);

    document->ReserveForWrite(true);
    document->ReserveForWrite(false);  // writing false releases as well
    QVERIFY(!document->IsReserved());
    // Opening the document afresh reads the version back from the store, so the count is shown to
    // be kept there and not just in the handle that made the changes.
    QCOMPARE(server->Open(path)->ReservedVersion(), 3);
}

void ReservationsTest::reservationShowsInAnotherServerAtOnce() {
    HostFixture fixture;
    const QString path = fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    const auto anna = fixture.SharedServer(QStringLiteral("anna"));
    const auto ben = fixture.SharedServer(QStringLiteral("ben"));
    QCOMPARE(anna->UserName(), QStringLiteral("anna"));  // each server keeps its own name
    // The handle is a temporary and is gone after this line; the reservation belongs to the user
    // and the document, so it outlives the handle and can be released below through another one.
    anna->Open(path)->ReserveForWrite(true);
    const auto seen = ben->Open(path);
    QVERIFY(seen->IsReserved());
    QCOMPARE(seen->ReservedBy(), QStringLiteral("anna"));
    anna->Open(path)->ReleaseReservation();
    QVERIFY(!ben->Open(path)->IsReserved());
    QCOMPARE(ben->Open(path)->ReservedVersion(), 2);
}

void ReservationsTest::reservingWhatYouHoldChangesNothing() {
    HostFixture fixture;
    const QString path = fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    const auto server = fixture.SharedServer(QStringLiteral("anna"));
    const auto document = server->Open(path);
    document->ReserveForWrite(true);
    const QDateTime taken = document->ReservedTime();
    // Lets the clock move on, so that a reservation written anew would carry a later time than the
    // one noted above and the comparison below would catch it.
    QTest::qWait(5);
    // Tried through a second handle and then through the one that took the reservation; neither
    // may touch the time, the holder or the version.
    server->Open(path)->ReserveForWrite(true);
    document->ReserveForWrite(true);
    QCOMPARE(document->ReservedTime(), taken);
    QCOMPARE(document->ReservedBy(), QStringLiteral("anna"));
    QCOMPARE(document->ReservedVersion(), 1);
}

void ReservationsTest::releasingAnUnreservedDocumentChangesNothing() {
    HostFixture fixture;
    const QString path = fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    // The user bears the very word that marks a free document. A release that merely compared the
    // holder as shown with the user name would take the free document for this user's own and
    // raise the version to 2.
    const auto server = fixture.SharedServer(QStringLiteral("available"));
    const auto document = server->Open(path);
    document->ReleaseReservation();
    QVERIFY(!document->IsReserved());
    // A document that was never reserved already reads as version 1, the same number it has after
    // its first reservation.
    QCOMPARE(document->ReservedVersion(), 1);
}

// Keys that a list of documents brings together: reserved, released, never seen, repeated, and
// names with the characters that quoting and encoding get wrong, among many unknown keys.
void ReservationsTest::manyDocumentsReadInOneStepAreReadAsEachAlone() {
    HostFixture fixture;
    const auto store = MirrowStore::Open(fixture.Home());
    const QString folder = fixture.Path(QStringLiteral("parts"));
    const QStringList named = {
        folder + QStringLiteral("/Gear.kpt"),
        folder + QStringLiteral("/quote \" and \\ back'slash.kpt"),
        folder + QStringLiteral("/line\nbreak\ttab.kpt"),
        folder + QStringLiteral("/Zahnrad \u00e4 \u6b6f\u8eca \U0001F527.kpt"),
        folder + FsDecodeName("/caf\xE9 [%_].kpt"),  // a byte that is not UTF-8
        QStringLiteral("designs:Parts/Gear.kpt"),
    };
    for (const QString& key : named) {
        store->Reserve(key, QStringLiteral("anna"), key);
    }
    // The first of these documents ends up free at version 2; the other is released by one user
    // and taken by the next, so its row has a past that must not show in the holder.
    store->Release(named[1], QStringLiteral("anna"), named[1]);
    store->Release(named[4], QStringLiteral("anna"), named[4]);
    store->Reserve(named[4], QStringLiteral("ben"), named[4]);

    QStringList keys;
    for (int index = 0; index < 1200; ++index) {
        keys << folder + QStringLiteral("/unknown %1.kpt").arg(index);
    }
    // Each insertion goes to the middle of the list as it has grown: with 1200 unknown keys the
    // first lands at index 600, the next at 600 as well, then 601, 601, 602 and 602. The named
    // keys thus sit between unknown ones and in an order other than that in which they were
    // reserved.
    for (const QString& key : named) {
        keys.insert(keys.size() / 2, key);
    }
    // Repeats a reserved key, a released one and an unknown one, which brings the list to 1209
    // keys; each repetition must get an answer of its own.
    keys << named[0] << named[1] << keys[0];
    const QList<DocumentState> states = store->ReadDocuments(keys);
    QCOMPARE(states.size(), keys.size());
    int reserved = 0;
    // The answers have to stand in the order of the keys, since the position is all that ties a
    // state to its document. Reading each key by itself gives the value to compare with.
    for (qsizetype index = 0; index < keys.size(); ++index) {
        const DocumentState alone = store->ReadDocument(keys[index]);
        const DocumentState& together = states[index];
        QCOMPARE(together.reserved, alone.reserved);
        QCOMPARE(together.reservedBy, alone.reservedBy);
        QCOMPARE(together.reservedTime, alone.reservedTime);
        QCOMPARE(together.version, alone.version);
        reserved += together.reserved ? 1 : 0;
    }
    // The named ones but the one released, and the first of them again.
    QCOMPARE(reserved, 6);
    QCOMPARE(states[keys.indexOf(named[4])].reservedBy, QStringLiteral("ben"));
    // Taken at version 1, raised to 2 by the release, and left at 2 when ben takes it.
    QCOMPARE(states[keys.indexOf(named[4])].version, 2);
    QCOMPARE(states.last().version, 1);
    // No keys give no states, and no error either.
    QVERIFY(store->ReadDocuments({}).isEmpty());
}

// Each row is a mode other than shared, the empty one included: a project that names no mode must
// not pass for a shared one.
void ReservationsTest::onlySharedProjectsReserve_data() {
    QTest::addColumn<QString>("mode");
    QTest::newRow("single user") << "Single User";
    QTest::newRow("no entry") << "";
    QTest::newRow("semi-isolated") << "Semi-Isolated";
    QTest::newRow("semi-isolated no checkout") << "Semi-Isolated no checkout";
    QTest::newRow("Cendra") << "Cendra";
}

void ReservationsTest::onlySharedProjectsReserve() {
    QFETCH(QString, mode);
    HostFixture fixture;
    const QString path = fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    const auto server = fixture.SharedServer(QStringLiteral("anna"));
    // Taken while the shared project is still active, so that there is a reservation whose release
    // can be refused once the other project is active.
    server->Open(path)->ReserveForWrite(true);
    const QString project = fixture.WriteProject(QStringLiteral("Other.kpj"), mode);
    server->ProjectManager().SetActiveProjectFile(project);
    const auto document = server->Open(path);
    QCOMPARE(ErrorOf([&] { document->ReleaseReservation(); }),
             QStringLiteral("The reservation of \"%1\" cannot be released: the active project "
                            "\"%2\" is not in shared mode.")
                 .arg(path, project));
    QVERIFY(document->IsReserved());
    // Frees the document directly in the store, past the project check that has just refused the
    // server. The handle is not told, so it still holds the reserved state until its next call.
    MirrowStore::Open(fixture.Home())->ReleaseAnyHolder(CanonicalPath(path), path);
    QCOMPARE(ErrorOf([&] { document->ReserveForWrite(true); }),
             QStringLiteral("\"%1\" cannot be reserved: the active project \"%2\" is not in "
                            "shared mode.")
                 .arg(path, project));
    QVERIFY(!document->IsReserved());  // refreshed after the refusal
    // The reservation left the version at 1 and the release in the store raised it to 2; the
    // refused attempt adds nothing.
    QCOMPARE(document->ReservedVersion(), 2);
}

void ReservationsTest::anotherUsersReservationIsRefusedAndShown() {
    HostFixture fixture;
    const QString path = fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    const auto anna = fixture.SharedServer(QStringLiteral("anna"));
    const auto ben = fixture.SharedServer(QStringLiteral("ben"));
    const auto bensView = ben->Open(path);  // opened before anna reserves
    anna->Open(path)->ReserveForWrite(true);

    // The handle was opened while the document was free, so the refusal must come from the store's
    // present state and not from what the handle remembers. The refused call also refreshes the
    // handle, as the next two checks show.
    QCOMPARE(ErrorOf([&] { bensView->ReserveForWrite(true); }),
             QStringLiteral("\"%1\" is reserved by anna.").arg(path));
    QVERIFY(bensView->IsReserved());
    QCOMPARE(bensView->ReservedBy(), QStringLiteral("anna"));

    // The new name takes effect on handles that are already open: the message below speaks of Anna
    // although the handle was opened under ben.
    ben->SetUserName(QStringLiteral("Anna"));  // names compare exactly
    QCOMPARE(ErrorOf([&] { bensView->ReleaseReservation(); }),
             QStringLiteral("\"%1\" is reserved by anna; it cannot be released under the user "
                            "name Anna.")
                 .arg(path));
    const auto after = anna->Open(path);
    QCOMPARE(after->ReservedBy(), QStringLiteral("anna"));
    // Still at 1, so neither the refused reservation nor the refused release has touched the row.
    QCOMPARE(after->ReservedVersion(), 1);
}

void ReservationsTest::reservingWithoutAUserNameIsRefused() {
    HostFixture fixture;
    const QString path = fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    const auto server = fixture.SharedServer(QString());
    // The document is free and the project is shared, so the missing name is the one thing left
    // that can refuse the reservation.
    QCOMPARE(ErrorOf([&] { server->Open(path)->ReserveForWrite(true); }),
             QStringLiteral("\"%1\" cannot be reserved: the server has no user name.").arg(path));
    QVERIFY(!server->Open(path)->IsReserved());
}

void ReservationsTest::holdersThatAreNotNamesAreRefused_data() {
    QTest::addColumn<QString>("wayIn");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("refusal");  // @ stands for the document
    // Two placeholders are filled at different times: the name here by arg(), the document by the
    // test, because its path is not known until the test has made its fixture.
    const QString marker = QStringLiteral(
        "\"@\" cannot be reserved: \"%1\" marks a free document and is no user name.");
    QTest::newRow("ReserveForWrite, the marker")
        << "server"
        << "available" << marker.arg(QStringLiteral("available"));
    // The marker is refused in whatever case it is written, unlike the names of holders, which are
    // compared exactly.
    QTest::newRow("ReserveForWrite, the marker in capitals")
        << "server"
        << "AVAILABLE" << marker.arg(QStringLiteral("AVAILABLE"));
    QTest::newRow("mirrow-admin reserve, the marker")
        << "reserve"
        << "Available" << marker.arg(QStringLiteral("Available"));
    QTest::newRow("mirrow-admin reserve, no name")
        << "reserve"
        << ""
        << "reserve needs --user USER (see mirrow-admin --help)";
    // Setting the user name concerns no document, so this refusal has no @ and the replacement in
    // the test leaves it as it is.
    QTest::newRow("mirrow-admin set-user, the marker")
        << "set-user"
        << "available"
        << "The user name cannot be set: \"available\" marks a free document and is no user "
           "name.";
    QTest::newRow("mirrow-admin set-user, no name")
        << "set-user"
        << ""
        << "The user name cannot be set: a holder needs a name.";
}

// A document held under the marker or under no name would show as free and could never be
// taken: no way into the server accepts such a holder.
void ReservationsTest::holdersThatAreNotNamesAreRefused() {
    QFETCH(QString, wayIn);
    QFETCH(QString, name);
    QFETCH(QString, refusal);
    HostFixture fixture;
    const QString path = fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    refusal.replace(QLatin1Char('@'), path);
    // Gives the home a valid user name first, so that the end of the test can tell whether a
    // refused command has overwritten it.
    fixture.SharedServer(QStringLiteral("anna"));
    QString error;
    if (wayIn == QLatin1String("server")) {
        const auto server = fixture.SharedServer(name);
        error = ErrorOf([&] { server->Open(path)->ReserveForWrite(true); });
    } else {
        const QStringList arguments =
            wayIn == QLatin1String("reserve")
                ? QStringList{QStringLiteral("reserve"), path, QStringLiteral("--user"), name}
                : QStringList{QStringLiteral("set-user"), name};
        const AdminOutcome outcome = RunAdmin(fixture.Home(), arguments);
        QVERIFY(outcome.exitCode != 0);
        // The tool puts its own name before the message; without that prefix one expected text
        // serves both the server and the tool. The colon is part of what is removed, so the
        // "mirrow-admin --help" inside a message stays.
        error = outcome.error.trimmed().remove(QStringLiteral("mirrow-admin: "));
    }
    QCOMPARE(error, refusal);
    // Asked of another server, so that the answer comes from the store and not from a handle that
    // has seen the refusal.
    QVERIFY(!fixture.Server()->Open(path)->IsReserved());
    // Left out for the server's way in, where the home was opened under the refused name itself.
    if (wayIn != QLatin1String("server")) {
        QCOMPARE(fixture.Server()->UserName(), QStringLiteral("anna"));
    }
}

void ReservationsTest::busyStoreGivesAClearErrorAndNothingHalfWritten() {
    HostFixture fixture;
    const QString path = fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    // The store takes its timeout when it is opened, so the variable has to be set before the
    // server is made. It is cleared right afterwards, so that the helper and the store opened
    // later in this test do not inherit it.
    qputenv("KORVANE_MIRROW_BUSY_TIMEOUT_MS", "300");
    const auto server = fixture.SharedServer(QStringLiteral("anna"));
    qunsetenv("KORVANE_MIRROW_BUSY_TIMEOUT_MS");
    const auto document = server->Open(path);

    QProcess holder;
    holder.start(QStringLiteral(HOST_TEST_HELPER), {QStringLiteral("hold-lock"), fixture.Home()});
    // Waiting for this line is what makes the test certain: before it the helper may not hold the
    // lock yet, and the reservation below could succeed.
    QCOMPARE(ReadLine(holder), QStringLiteral("locked"));

    const QString busy = QStringLiteral(
                             "The document server's store is busy: another program has "
                             "held \"%1\" for longer than 300 ms. Nothing "
                             "was changed; try again.")
                             .arg(fixture.SharedStoreName());
    QCOMPARE(ErrorOf([&] { document->ReserveForWrite(true); }), busy);
    // The document is free, and releasing a free document otherwise changes nothing without an
    // error. The busy error here shows that a release asks for the lock before it looks at the
    // holder.
    QCOMPARE(ErrorOf([&] { document->ReleaseReservation(); }), busy);
    // The home's own state waits for that lock only where it shares the database.
    QCOMPARE(ErrorOf([&] { server->SetUserName(QStringLiteral("ben")); }),
             fixture.UsesPostgres() ? QStringLiteral("<no error raised>") : busy);
    QCOMPARE(server->UserName(),
             fixture.UsesPostgres() ? QStringLiteral("ben") : QStringLiteral("anna"));
    // Readers are not held up by a writer.
    QVERIFY(!server->Open(path)->IsReserved());

    holder.kill();  // dies inside its transaction
    QVERIFY(holder.waitForFinished());
    document->ReserveForWrite(true);
    // The name depends on the database: ben where the change of name went through above, anna
    // where it met the lock.
    QCOMPARE(document->ReservedBy(), server->UserName());
    const auto reservations = MirrowStore::Open(fixture.Home())->Reservations();
    QCOMPARE(reservations.size(), 1);  // the holder's row is gone with its transaction
    QCOMPARE(reservations.first().document, CanonicalPath(path));
}

namespace {

// Starts the helper that reserves every document of `list` under `user` on the server of
// `home` once told to go; false unless it got ready.
[[nodiscard]] bool StartReserver(QProcess& process, const QString& home, const QString& project,
                                 const QString& user, const QString& list) {
    process.start(QStringLiteral(HOST_TEST_HELPER),
                  {QStringLiteral("reserve"), home, project, user, list});
    const QString line = ReadLine(process);
    if (line != QLatin1String("ready")) {
        // Printed because the caller learns no more than false; the line read instead of "ready"
        // is the only hint at what went wrong in the helper.
        qWarning("the helper did not get ready: %s", qPrintable(line));
    }
    return line == QLatin1String("ready");
}

void Go(QProcess& process) {
    process.write("go\n");
    // QProcess only buffers what is written and sends it from an event loop or a waiting call. No
    // event loop runs here, so without this wait the helper might never be told to go.
    process.waitForBytesWritten();
}

using RaceResults = std::map<QString, QPair<bool, QString>>;

// The helper's result lines up to "done": document -> (won, error text).
RaceResults Results(QProcess& process) {
    RaceResults results;
    for (QString line = ReadLine(process); line != QLatin1String("done");
         line = ReadLine(process)) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        // A blank line splits into a single field, so a helper that stops answering ends the loop
        // with what was gathered so far, instead of leaving it to wait for a "done" that will not
        // come. The callers notice by the number of results.
        if (fields.size() < 2) {
            qWarning("unexpected helper output: %s", qPrintable(line));
            return results;
        }
        // value() gives an empty string where the line has no third field, while at() would stop
        // the program: a line of "won" and a path becomes the pair of true and an empty error.
        results[fields.at(1)] = {fields.at(0) == QLatin1String("won"), fields.value(2)};
    }
    return results;
}

struct Racer {
    QString home;
    QString list;  // the file of the documents to reserve
};

// Anna and Ben reserve their lists at once, each on the server of a home; false unless both got
// ready and ended.
[[nodiscard]] bool Race(const QString& project, const Racer& annasRun, const Racer& bensRun,
                        RaceResults& annas, RaceResults& bens) {
    QProcess anna;
    QProcess ben;
    // Both helpers must be ready before either is told to go; otherwise the time one takes to
    // start would decide the race. If the first does not get ready, the second is not started at
    // all.
    if (!StartReserver(anna, annasRun.home, project, QStringLiteral("anna"), annasRun.list) ||
        !StartReserver(ben, bensRun.home, project, QStringLiteral("ben"), bensRun.list)) {
        return false;
    }
    Go(anna);
    Go(ben);
    // Reading one helper to its end before the other does not put the race in order, since both
    // have already been released.
    annas = Results(anna);
    bens = Results(ben);
    // A helper stays alive after "done" until its input is closed, so waiting for the end without
    // this step would run into the timeout.
    anna.closeWriteChannel();
    ben.closeWriteChannel();
    return anna.waitForFinished() && ben.waitForFinished();
}

// Writes the documents and a list file with one path on each line, in the order of the returned
// paths. The helpers report under these same paths, so callers can look results up by them.
QStringList MakeDocuments(const HostFixture& fixture, int count, const QString& list) {
    QStringList paths;
    for (int index = 0; index < count; ++index) {
        paths.append(fixture.WriteDocument(QStringLiteral("race/Part %1.kpt").arg(index),
                                           QStringLiteral("Part %1").arg(index)));
    }
    fixture.WriteFile(list, paths.join(QLatin1Char('\n')).toUtf8());
    return paths;
}

}  // namespace

void ReservationsTest::reservationsOfAKilledProcessAreKept() {
    HostFixture fixture;
    const QStringList paths = MakeDocuments(fixture, 20, QStringLiteral("list.txt"));
    const QString project =
        fixture.WriteProject(QStringLiteral("projects/Shared.kpj"), QStringLiteral("Shared"));
    QProcess reserver;
    QVERIFY(StartReserver(reserver, fixture.Home(), project, QStringLiteral("carla"),
                          fixture.Path(QStringLiteral("list.txt"))));
    // Results returns only after "done", so all 20 reservations have been made before the process
    // is killed.
    Go(reserver);
    QCOMPARE(Results(reserver).size(), size_t(20));
    // The process gets no chance to tidy up, so whatever the new server finds below had already
    // been stored when the results were reported.
    reserver.kill();
    QVERIFY(reserver.waitForFinished());

    const auto server = fixture.Server();
    // The home keeps the user name and the active project too: this server is given neither and
    // still shows those of the killed one.
    QCOMPARE(server->UserName(), QStringLiteral("carla"));
    QCOMPARE(server->ProjectManager().ActiveProjectFile(), project);
    for (const QString& path : paths) {
        QCOMPARE(server->Open(path)->ReservedBy(), QStringLiteral("carla"));
    }
}

void ReservationsTest::twoProcessesRacingHaveOneWinnerPerDocument_data() {
    QTest::addColumn<bool>("twoHomes");
    QTest::newRow("one home") << false;
    // Without a common database two homes have stores of their own, and both racers would win
    // every document; the row holds only where the tests use Postgres.
    if (TestsUsePostgres()) {  // two team members' servers, on one database
        QTest::newRow("two homes") << true;
    }
}

void ReservationsTest::twoProcessesRacingHaveOneWinnerPerDocument() {
    QFETCH(bool, twoHomes);
    HostFixture fixture;
    const QStringList paths = MakeDocuments(fixture, 200, QStringLiteral("list.txt"));
    // Opposite orders, so that each wins a share and they collide where they meet.
    QStringList reversed(paths.rbegin(), paths.rend());
    fixture.WriteFile(QStringLiteral("reversed.txt"), reversed.join(QLatin1Char('\n')).toUtf8());
    const QString project =
        fixture.WriteProject(QStringLiteral("projects/Shared.kpj"), QStringLiteral("Shared"));
    const QString bensHome = twoHomes ? fixture.Path(QStringLiteral("ben-home")) : fixture.Home();
    // The stores exist before the two start.
    fixture.Server();
    // Making the stores beforehand keeps their creation out of the race. With one home this opens
    // the same store a second time.
    MirrowServer::Create(bensHome);
    RaceResults annas;
    RaceResults bens;
    QVERIFY(Race(project, {fixture.Home(), fixture.Path(QStringLiteral("list.txt"))},
                 {bensHome, fixture.Path(QStringLiteral("reversed.txt"))}, annas, bens));
    QCOMPARE(annas.size(), size_t(200));
    QCOMPARE(bens.size(), size_t(200));

    const auto server = fixture.Server();
    int annaWins = 0;
    for (const QString& path : paths) {
        const auto& [annaWon, annaError] = annas.at(path);
        const auto& [benWon, benError] = bens.at(path);
        // Two booleans differ only if exactly one is true, so this fails both when the two have
        // won the same document and when neither has.
        QVERIFY2(annaWon != benWon, qPrintable(path));
        const QString winner = annaWon ? QStringLiteral("anna") : QStringLiteral("ben");
        const QString loserError = annaWon ? benError : annaError;
        QCOMPARE(loserError, QStringLiteral("\"%1\" is reserved by %2.").arg(path, winner));
        // The winner as reported by the helpers must also be the holder in the store, read here by
        // a server that took no part.
        QCOMPARE(server->Open(path)->ReservedBy(), winner);
        annaWins += annaWon ? 1 : 0;
    }
    // The split is printed but not checked: it depends on timing, and even 200 to 0 would be a
    // valid outcome.
    qInfo("anna won %d of 200, ben %d", annaWins, 200 - annaWins);
}

// Two servers with homes of their own, as on two machines: with a shared database each sees
// the other's reservations at once, while both run; without one their stores are apart.
void ReservationsTest::twoHomesShareReservationsOnlyThroughADatabase() {
    HostFixture fixture;
    const QStringList paths = MakeDocuments(fixture, 8, QStringLiteral("all.txt"));
    // Anna gets documents 0 to 4 and Ben 3 to 7, five each, so the lists overlap in exactly 3 and
    // 4.
    fixture.WriteFile(QStringLiteral("anna.txt"), paths.mid(0, 5).join(QLatin1Char('\n')).toUtf8());
    fixture.WriteFile(QStringLiteral("ben.txt"), paths.mid(3).join(QLatin1Char('\n')).toUtf8());
    const QString project =
        fixture.WriteProject(QStringLiteral("projects/Shared.kpj"), QStringLiteral("Shared"));
    const QString bensHome = fixture.Path(QStringLiteral("ben-home"));
    const bool shared = fixture.UsesPostgres();

    QProcess anna;
    QVERIFY(StartReserver(anna, fixture.Home(), project, QStringLiteral("anna"),
                          fixture.Path(QStringLiteral("anna.txt"))));
    Go(anna);
    // Anna is done before Ben starts. There is no race here, and who gets the two common documents
    // is settled beforehand.
    const auto annas = Results(anna);
    QCOMPARE(annas.size(), size_t(5));
    for (const auto& [path, result] : annas) {
        QVERIFY2(result.first, qPrintable(result.second));
    }

    QProcess ben;  // while anna's server still runs
    QVERIFY(StartReserver(ben, bensHome, project, QStringLiteral("ben"),
                          fixture.Path(QStringLiteral("ben.txt"))));
    Go(ben);
    const auto bens = Results(ben);
    QCOMPARE(bens.size(), size_t(5));
    for (const QString& path : paths.mid(3, 2)) {  // the two that anna holds
        // With a shared database Ben is refused the two; with a store of his own he knows nothing
        // of Anna and takes them without an error.
        QCOMPARE(bens.at(path).first, !shared);
        QCOMPARE(bens.at(path).second,
                 shared ? QStringLiteral("\"%1\" is reserved by anna.").arg(path) : QString());
    }
    for (const QString& path : paths.mid(5)) {
        QVERIFY(bens.at(path).first);
    }

    // A third program, on anna's home, lists what the two servers hold.
    QProcess admin;
    admin.start(QStringLiteral(MIRROW_ADMIN),
                {QStringLiteral("--home"), fixture.Home(), QStringLiteral("reservations")});
    QVERIFY(admin.waitForFinished());
    QStringList holders;
    for (const QString& line : QString::fromUtf8(admin.readAllStandardOutput())
                                   .split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // The holder is the second of the fields that the tool separates by tabs.
        holders.append(line.section(QLatin1Char('\t'), 1, 1));
    }
    const QStringList annaOnly(5, QStringLiteral("anna"));
    // With a shared database eight lines are due: Anna's five, then the three that Ben won. Hers
    // come first both by path and by time. Otherwise her home lists her five and nothing of his.
    QCOMPARE(holders, shared ? annaOnly + QStringList(3, QStringLiteral("ben")) : annaOnly);
    anna.closeWriteChannel();
    ben.closeWriteChannel();
    QVERIFY(anna.waitForFinished());
    QVERIFY(ben.waitForFinished());
}

// Two members' machines on one team's database, each with its own view of the share at a folder
// of its own, both named "designs": racing for 1,000 documents in opposite orders, each document
// ends with exactly one holder, and the loser is told who it is.
void ReservationsTest::twoMachinesWithTheShareUnderOtherFoldersRaceForItsDocuments() {
    HostFixture fixture;
    if (!fixture.UsesPostgres()) {
        QSKIP("two machines share documents only through a team's database");
    }
    constexpr int kDocuments = 1000;
    const QString annaShare = fixture.Path(QStringLiteral("anna/mnt/designs"));
    const QString benShare = fixture.Path(QStringLiteral("ben/home/ben/designs"));
    QStringList names;
    for (int index = 0; index < kDocuments; ++index) {
        names << QStringLiteral("Part %1.kpt").arg(index);
        // The file is written into both folders, so the two views are separate files on disk;
        // nothing but the name of the share can tell the store that they are one document.
        for (const QString& share : {annaShare, benShare}) {
            WriteBytes(share + QLatin1Char('/') + names.last(),
                       FormatDocumentFile(QStringLiteral("Part %1").arg(index), {}));
        }
    }
    // The race needs the same names under each member's own folder, one list forwards and the
    // other backwards, so that the two start at opposite ends and meet on the way.
    const auto listOf = [&](const QString& share, bool reversed) {
        QStringList paths;
        for (const QString& name : names) {
            paths << share + QLatin1Char('/') + name;
        }
        if (reversed) {
            std::reverse(paths.begin(), paths.end());
        }
        return paths;
    };
    fixture.WriteFile(QStringLiteral("anna.txt"), listOf(annaShare, false).join('\n').toUtf8());
    fixture.WriteFile(QStringLiteral("ben.txt"), listOf(benShare, true).join('\n').toUtf8());
    const QString project =
        fixture.WriteProject(QStringLiteral("projects/Shared.kpj"), QStringLiteral("Shared"));
    const QString bensHome = fixture.Path(QStringLiteral("ben-home"));
    // Each home learns where its own "designs" lies, and this must happen before the race: only
    // then do both paths of Part 7.kpt lead to the one key "designs:Part 7.kpt". Under plain paths
    // the two would never meet, and both would win everything.
    for (const auto& [home, share] :
         {std::pair{fixture.Home(), annaShare}, std::pair{bensHome, benShare}}) {
        const AdminOutcome added = RunAdmin(home, {QStringLiteral("add-root"), "designs", share});
        QVERIFY2(added.exitCode == 0, qPrintable(added.error));
    }

    RaceResults annas;
    RaceResults bens;
    QVERIFY(Race(project, {fixture.Home(), fixture.Path(QStringLiteral("anna.txt"))},
                 {bensHome, fixture.Path(QStringLiteral("ben.txt"))}, annas, bens));
    QCOMPARE(annas.size(), size_t(kDocuments));
    QCOMPARE(bens.size(), size_t(kDocuments));

    const auto reservations = MirrowStore::Open(fixture.Home())->Reservations();
    // One reservation for each document and not 2000, which shows that the two paths of a document
    // came down to one row.
    QCOMPARE(reservations.size(), kDocuments);
    int annaWins = 0;
    for (const QString& name : names) {
        // Each helper reports under the paths it was given, so the same document has to be looked
        // up under a different folder for each of them.
        const auto& [annaWon, annaError] = annas.at(annaShare + QLatin1Char('/') + name);
        const auto& [benWon, benError] = bens.at(benShare + QLatin1Char('/') + name);
        QVERIFY2(annaWon != benWon, qPrintable(name));
        // The refusal names the document by the loser's own path, the one that means something on
        // that machine, and not by the key or the winner's path.
        const QString loser =
            annaWon ? benShare + QLatin1Char('/') + name : annaShare + QLatin1Char('/') + name;
        QCOMPARE(annaWon ? benError : annaError,
                 QStringLiteral("\"%1\" is reserved by %2.")
                     .arg(loser, annaWon ? QStringLiteral("anna") : QStringLiteral("ben")));
        annaWins += annaWon ? 1 : 0;
    }
    for (const ReservationRecord& record : reservations) {
        // A key that began with a folder would be of use on one machine only.
        QVERIFY2(record.stored.key.startsWith(QStringLiteral("designs:")),
                 qPrintable(record.stored.key));
    }
    qInfo("anna won %d of %d, ben %d", annaWins, kDocuments, kDocuments - annaWins);
}

// Makes a main with a QCoreApplication, so no display is needed. The moc output is included
// because the class with Q_OBJECT is defined in a source file and not in a header. The slots
// defined further down are declared in the class, so it does not matter that they follow main.
QTEST_GUILESS_MAIN(ReservationsTest)
#include "tst_reservations.moc"

namespace {
// The documents named by the records, each by its file name, or the key of a share with no root.
QStringList NamesOf(const QList<ReservationRecord>& records) {
    QStringList names;
    for (const ReservationRecord& record : records) {
        // A leading slash tells a path on this machine from a key such as "designs:E.kpt", which
        // has no folder to cut off.
        names << (record.document.startsWith(QLatin1Char('/')) ? FsFileName(record.document)
                                                               : record.document);
    }
    return names;
}
}  // namespace

void ReservationsTest::reservationsByTimeAreOldestFirstWithTheirHosts_data() {
    QTest::addColumn<bool>("everyone");
    QTest::addColumn<QString>("holder");
    QTest::addColumn<QStringList>("expected");
    // The documents are taken in the order C, A, D, E, B, and D is released again, which leaves C,
    // A, E, B; of these C and E are anna's.
    QTest::newRow("everyone's") << true << QString()
                                << QStringList{"C.kpt", "A.kpt", "designs:E.kpt", "B.kpt"};
    QTest::newRow("anna's") << false << QStringLiteral("anna")
                            << QStringList{"C.kpt", "designs:E.kpt"};
    // Blanks around the name asked for are ignored, so the answer equals that of the row before.
    QTest::newRow("anna's, named with blanks around")
        << false << QStringLiteral("  anna ") << QStringList{"C.kpt", "designs:E.kpt"};
    QTest::newRow("a user who holds none") << false << QStringLiteral("zoe") << QStringList();
    // An empty name is still a name that was asked for. It must give nothing, and not fall back to
    // the list of everyone.
    QTest::newRow("no user name") << false << QString() << QStringList();
    QTest::newRow("the free mark") << false << QStringLiteral("available") << QStringList();
}

// In the order they were taken, not of their keys; a released one is gone, and a document of a
// share this machine has no root for any more is named by its key.
void ReservationsTest::reservationsByTimeAreOldestFirstWithTheirHosts() {
    QFETCH(bool, everyone);
    QFETCH(QString, holder);
    QFETCH(QStringList, expected);
    HostFixture fixture;
    const auto anna = fixture.SharedServer(QStringLiteral("anna"));
    const auto ben = fixture.SharedServer(QStringLiteral("ben"));
    const auto store = MirrowStore::Open(fixture.Home());
    const auto write = [&](const QString& relative) {
        return fixture.WriteDocument(relative, FsFileName(relative));
    };
    const QString a = write(QStringLiteral("A.kpt"));
    const QString b = write(QStringLiteral("B.kpt"));
    const QString c = write(QStringLiteral("C.kpt"));
    const QString d = write(QStringLiteral("D.kpt"));
    const QString e = write(QStringLiteral("share/E.kpt"));
    // The root has to be known before E is reserved, as the key is formed at that moment;
    // otherwise E would be stored under its plain path.
    store->AddShareRoot(QStringLiteral("designs"), fixture.Path(QStringLiteral("share")));
    // The order differs from that of the names, so a list sorted by key would fail the comparison.
    // The pairs carry plain pointers; anna and ben keep the servers alive throughout the loop.
    for (const auto& [server, path] :
         {std::pair{anna.get(), c}, std::pair{ben.get(), a}, std::pair{anna.get(), d},
          std::pair{anna.get(), e}, std::pair{ben.get(), b}}) {
        server->Open(path)->ReserveForWrite(true);
        QThread::msleep(3);  // the store keeps milliseconds
    }
    anna->Open(d)->ReleaseReservation();
    // Takes the root away while E is still reserved: the reservation stays, but there is no longer
    // a folder from which to build its path.
    QVERIFY(store->RemoveShareRoot(QStringLiteral("designs")));

    // No holder at all asks for everyone's reservations; a holder, even an empty one, asks for
    // that user's.
    const QList<ReservationRecord> records =
        anna->ReservedDocuments(everyone ? std::nullopt : std::optional(holder));
    QCOMPARE(NamesOf(records), expected);
    for (const ReservationRecord& record : records) {
        const DocumentState& state = record.stored.state;
        QVERIFY(state.reserved);
        QCOMPARE(state.reservedFrom, QSysInfo::machineHostName());
        // An absolute path may appear only where it is the key itself. With the root gone, none
        // can have been worked out from the name of a share.
        QVERIFY(record.stored.key == record.document || !record.document.startsWith('/'));
    }
    // Three rows expect an empty list, on which first() must not be called. In the others C comes
    // first, being the oldest and anna's.
    if (!records.isEmpty()) {
        QCOMPARE(records.first().document, CanonicalPath(c));
    }
    QCOMPARE(anna->Open(c)->State().reservedFrom, QSysInfo::machineHostName());
    QCOMPARE(anna->Open(d)->State().reservedFrom, QString());  // released
}

// The store reads the reservations in their order from the index of reserved documents: no
// look at every document, no sort.
void ReservationsTest::reservationsByTimeComeFromTheIndex() {
    HostFixture fixture;
    const auto anna = fixture.SharedServer(QStringLiteral("anna"));
    anna->Open(fixture.WriteDocument(QStringLiteral("A.kpt"), QStringLiteral("A")))
        ->ReserveForWrite(true);
    // The path comes second in the order, so that reservations of the same millisecond still have
    // a fixed order; the index has to supply both columns for the plan to do without a sort.
    const QString everyone = QStringLiteral(
        "SELECT path FROM mirrow_documents WHERE reserved_by IS NOT NULL ORDER BY reserved_at, "
        "path");
    const QString mine = QStringLiteral(
        "SELECT path FROM mirrow_documents WHERE reserved_by IS NOT NULL AND reserved_by = "
        "'anna' ORDER BY reserved_at, path");
    for (const QString& query : {everyone, mine}) {
        QString plan;
        if (fixture.UsesPostgres()) {
            // The settings below last for one session, so they and the EXPLAIN must go through
            // this same connection.
            const TestDatabase database(fixture.schema->Setting());
            // A table this small is read whole or sorted at no cost; what is asked is whether the
            // index can give the rows in their order.
            QCOMPARE(database.Exec(QStringLiteral("SET enable_seqscan = off")), QString());
            QCOMPARE(database.Exec(QStringLiteral("SET enable_sort = off")), QString());
            plan = database.Value(QStringLiteral("EXPLAIN (FORMAT JSON) ") + query);
            // In the JSON form a sorting step appears as the quoted word alone; with both quotes
            // in the pattern, a label such as "Sort Key" does not match.
            QVERIFY2(!plan.contains(QStringLiteral("\"Sort\"")), qPrintable(plan));
        } else {
            // A connection with a name of its own leaves the default connection alone. The name is
            // used again for the second query, so it must be removed at the end of each round.
            QSqlDatabase home = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "plan");
            home.setDatabaseName(fixture.Home() + QStringLiteral("/mirrow.db"));
            QVERIFY(home.open());
            {
                // The inner block ends the query's life before the connection is closed; a query
                // still alive would keep the connection in use.
                QSqlQuery explain(home);
                QVERIFY(explain.exec(QStringLiteral("EXPLAIN QUERY PLAN ") + query));
                while (explain.next()) {
                    // The fourth column of SQLite's EXPLAIN QUERY PLAN holds the readable
                    // description of a step; the ones before it are numbers.
                    plan += explain.value(3).toString() + QLatin1Char('\n');
                }
            }
            home.close();
            // Drops the last handle on the connection, since removeDatabase warns and leaves
            // dangling handles unusable if one still exists.
            home = QSqlDatabase();
            QSqlDatabase::removeDatabase("plan");
            // SQLite names a temporary B-tree in the plan when it has to sort the rows itself, so
            // its absence means that they come in order.
            QVERIFY2(!plan.contains(QStringLiteral("TEMP B-TREE")), qPrintable(plan));
        }
        // Checked for both databases: a plan without a sort is not enough, it must also name the
        // index of reserved documents.
        QVERIFY2(plan.contains(QStringLiteral("mirrow_documents_reserved")), qPrintable(plan));
    }
}
