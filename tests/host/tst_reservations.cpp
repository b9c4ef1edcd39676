// Reservations: their effects, the rules that refuse them, a busy store, a process that dies,
// and two processes racing for the same documents.

#include "HostFixture.h"
#include "MirrowStore.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <map>

class ReservationsTest : public QObject {
    Q_OBJECT

private slots:
    void reserveThenReleaseRaisesTheVersion();
    void reservationShowsInAnotherServerAtOnce();
    void reservingWhatYouHoldChangesNothing();
    void releasingAnUnreservedDocumentChangesNothing();
    void onlySharedProjectsReserve_data();
    void onlySharedProjectsReserve();
    void anotherUsersReservationIsRefusedAndShown();
    void reservingWithoutAUserNameIsRefused();
    void busyStoreGivesAClearErrorAndNothingHalfWritten();
    void reservationsOfAKilledProcessAreKept();
    void twoProcessesRacingHaveOneWinnerPerDocument();
};

void ReservationsTest::reserveThenReleaseRaisesTheVersion() {
    HostFixture fixture;
    const QString path = fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    const auto server = fixture.SharedServer(QStringLiteral("anna"));
    const auto document = server->Open(path);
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
    QCOMPARE(server->Open(path)->ReservedVersion(), 3);
}

void ReservationsTest::reservationShowsInAnotherServerAtOnce() {
    HostFixture fixture;
    const QString path = fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    const auto anna = fixture.SharedServer(QStringLiteral("anna"));
    const auto ben = fixture.SharedServer(QStringLiteral("ben"));
    QCOMPARE(anna->UserName(), QStringLiteral("anna"));  // each server keeps its own name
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
    QTest::qWait(5);
    server->Open(path)->ReserveForWrite(true);
    document->ReserveForWrite(true);
    QCOMPARE(document->ReservedTime(), taken);
    QCOMPARE(document->ReservedBy(), QStringLiteral("anna"));
    QCOMPARE(document->ReservedVersion(), 1);
}

void ReservationsTest::releasingAnUnreservedDocumentChangesNothing() {
    HostFixture fixture;
    const QString path = fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    const auto server = fixture.SharedServer(QStringLiteral("available"));
    const auto document = server->Open(path);
    document->ReleaseReservation();
    QVERIFY(!document->IsReserved());
    QCOMPARE(document->ReservedVersion(), 1);
}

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
    server->Open(path)->ReserveForWrite(true);
    const QString project = fixture.WriteProject(QStringLiteral("Other.kpj"), mode);
    server->ProjectManager().SetActiveProjectFile(project);
    const auto document = server->Open(path);
    QCOMPARE(ErrorOf([&] { document->ReleaseReservation(); }),
             QStringLiteral("The reservation of \"%1\" cannot be released: the active project "
                            "\"%2\" is not in shared mode.")
                 .arg(path, project));
    QVERIFY(document->IsReserved());
    MirrowStore::Open(fixture.Home())->ReleaseAnyHolder(DocumentKey(path));
    QCOMPARE(ErrorOf([&] { document->ReserveForWrite(true); }),
             QStringLiteral("\"%1\" cannot be reserved: the active project \"%2\" is not in "
                            "shared mode.")
                 .arg(path, project));
    QVERIFY(!document->IsReserved());  // refreshed after the refusal
    QCOMPARE(document->ReservedVersion(), 2);
}

void ReservationsTest::anotherUsersReservationIsRefusedAndShown() {
    HostFixture fixture;
    const QString path = fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    const auto anna = fixture.SharedServer(QStringLiteral("anna"));
    const auto ben = fixture.SharedServer(QStringLiteral("ben"));
    const auto bensView = ben->Open(path);  // opened before anna reserves
    anna->Open(path)->ReserveForWrite(true);

    QCOMPARE(ErrorOf([&] { bensView->ReserveForWrite(true); }),
             QStringLiteral("\"%1\" is reserved by anna.").arg(path));
    QVERIFY(bensView->IsReserved());
    QCOMPARE(bensView->ReservedBy(), QStringLiteral("anna"));

    ben->SetUserName(QStringLiteral("Anna"));  // names compare exactly
    QCOMPARE(ErrorOf([&] { bensView->ReleaseReservation(); }),
             QStringLiteral("\"%1\" is reserved by anna; it cannot be released under the user "
                            "name Anna.")
                 .arg(path));
    const auto after = anna->Open(path);
    QCOMPARE(after->ReservedBy(), QStringLiteral("anna"));
    QCOMPARE(after->ReservedVersion(), 1);
}

void ReservationsTest::reservingWithoutAUserNameIsRefused() {
    HostFixture fixture;
    const QString path = fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    const auto server = fixture.SharedServer(QString());
    QCOMPARE(ErrorOf([&] { server->Open(path)->ReserveForWrite(true); }),
             QStringLiteral("\"%1\" cannot be reserved: the server has no user name.").arg(path));
    QVERIFY(!server->Open(path)->IsReserved());
}

void ReservationsTest::busyStoreGivesAClearErrorAndNothingHalfWritten() {
    HostFixture fixture;
    const QString path = fixture.WriteDocument(QStringLiteral("Gear.kpt"), QStringLiteral("Gear"));
    qputenv("KORVANE_MIRROW_BUSY_TIMEOUT_MS", "300");
    const auto server = fixture.SharedServer(QStringLiteral("anna"));
    qunsetenv("KORVANE_MIRROW_BUSY_TIMEOUT_MS");
    const auto document = server->Open(path);

    QProcess holder;
    holder.start(QStringLiteral(HOST_TEST_HELPER),
                 {QStringLiteral("hold-lock"), fixture.Home() + QStringLiteral("/mirrow.db")});
    QCOMPARE(ReadLine(holder), QStringLiteral("locked"));

    const QString busy = QStringLiteral(
                             "The document server's store is busy: another program has "
                             "held \"%1/mirrow.db\" for longer than 300 ms. Nothing "
                             "was changed; try again.")
                             .arg(fixture.Home());
    QCOMPARE(ErrorOf([&] { document->ReserveForWrite(true); }), busy);
    QCOMPARE(ErrorOf([&] { server->SetUserName(QStringLiteral("ben")); }), busy);
    QCOMPARE(server->UserName(), QStringLiteral("anna"));
    // Readers are not held up by a writer.
    QVERIFY(!server->Open(path)->IsReserved());

    holder.kill();  // dies inside its transaction
    QVERIFY(holder.waitForFinished());
    document->ReserveForWrite(true);
    QCOMPARE(document->ReservedBy(), QStringLiteral("anna"));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "check");
    db.setDatabaseName(fixture.Home() + QStringLiteral("/mirrow.db"));
    QVERIFY(db.open());
    QSqlQuery query(db);
    QVERIFY(
        query.exec(QStringLiteral("SELECT COUNT(*) FROM mirrow_settings WHERE name = "
                                  "'half-written'")));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toInt(), 0);
    query = QSqlQuery();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("check");
}

namespace {

// Starts the helper that reserves every document of `list` under `user` once told to go.
void StartReserver(QProcess& process, const HostFixture& fixture, const QString& project,
                   const QString& user, const QString& list) {
    process.start(QStringLiteral(HOST_TEST_HELPER),
                  {QStringLiteral("reserve"), fixture.Home(), project, user, list});
}

// The helper's result lines up to "done": document -> (won, error text).
std::map<QString, QPair<bool, QString>> Results(QProcess& process) {
    std::map<QString, QPair<bool, QString>> results;
    for (QString line = ReadLine(process); line != QLatin1String("done");
         line = ReadLine(process)) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() < 2) {
            qWarning("unexpected helper output: %s", qPrintable(line));
            return results;
        }
        results[fields.at(1)] = {fields.at(0) == QLatin1String("won"), fields.value(2)};
    }
    return results;
}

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
    StartReserver(reserver, fixture, project, QStringLiteral("carla"),
                  fixture.Path(QStringLiteral("list.txt")));
    QCOMPARE(ReadLine(reserver), QStringLiteral("ready"));
    reserver.write("go\n");
    QCOMPARE(Results(reserver).size(), size_t(20));
    reserver.kill();
    QVERIFY(reserver.waitForFinished());

    const auto server = fixture.Server();
    QCOMPARE(server->UserName(), QStringLiteral("carla"));
    QCOMPARE(server->ProjectManager().ActiveProjectFile(), project);
    for (const QString& path : paths) {
        QCOMPARE(server->Open(path)->ReservedBy(), QStringLiteral("carla"));
    }
}

void ReservationsTest::twoProcessesRacingHaveOneWinnerPerDocument() {
    HostFixture fixture;
    const QStringList paths = MakeDocuments(fixture, 200, QStringLiteral("list.txt"));
    // Opposite orders, so that each wins a share and they collide where they meet.
    QStringList reversed(paths.rbegin(), paths.rend());
    fixture.WriteFile(QStringLiteral("reversed.txt"), reversed.join(QLatin1Char('\n')).toUtf8());
    const QString project =
        fixture.WriteProject(QStringLiteral("projects/Shared.kpj"), QStringLiteral("Shared"));
    fixture.Server();  // the store exists before the two start
    QProcess anna;
    QProcess ben;
    StartReserver(anna, fixture, project, QStringLiteral("anna"),
                  fixture.Path(QStringLiteral("list.txt")));
    StartReserver(ben, fixture, project, QStringLiteral("ben"),
                  fixture.Path(QStringLiteral("reversed.txt")));
    QCOMPARE(ReadLine(anna), QStringLiteral("ready"));
    QCOMPARE(ReadLine(ben), QStringLiteral("ready"));
    anna.write("go\n");
    ben.write("go\n");
    anna.waitForBytesWritten();
    ben.waitForBytesWritten();
    const auto annas = Results(anna);
    const auto bens = Results(ben);
    anna.closeWriteChannel();
    ben.closeWriteChannel();
    QVERIFY(anna.waitForFinished());
    QVERIFY(ben.waitForFinished());
    QCOMPARE(annas.size(), size_t(200));
    QCOMPARE(bens.size(), size_t(200));

    const auto server = fixture.Server();
    int annaWins = 0;
    for (const QString& path : paths) {
        const auto& [annaWon, annaError] = annas.at(path);
        const auto& [benWon, benError] = bens.at(path);
        QVERIFY2(annaWon != benWon, qPrintable(path));
        const QString winner = annaWon ? QStringLiteral("anna") : QStringLiteral("ben");
        const QString loserError = annaWon ? benError : annaError;
        QCOMPARE(loserError, QStringLiteral("\"%1\" is reserved by %2.").arg(path, winner));
        QCOMPARE(server->Open(path)->ReservedBy(), winner);
        annaWins += annaWon ? 1 : 0;
    }
    qInfo("anna won %d of 200, ben %d", annaWins, 200 - annaWins);
}

QTEST_GUILESS_MAIN(ReservationsTest)
#include "tst_reservations.moc"
