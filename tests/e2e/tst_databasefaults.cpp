// The tool checking out a list of several batches while the team's PostgreSQL database goes away
// for two seconds or for longer, stops answering, or its answers are lost on the way: each on a
// PostgreSQL server of the test's own. Afterwards every row shows what the database holds, or
// its line says that this is not known; a run that met a database that does not answer ends
// soon after the time limit, and its window paints meanwhile.

#include <QTest>

#include "../support/RoundTripRelay.h"
#include "E2eSupport.h"
#include "MirrowDatabase.h"
#include "MirrowDocumentFile.h"
#include "PostgresClient.h"
#include "StoreAdministration.h"
#include "StoreDocuments.h"
#include "StoreSettings.h"
#include "StoreShareRoots.h"
#include "ThrowawayPostgres.h"

namespace {
// With the assembly 9,001 rows: a run sends them in batches of 4,096, 4,096 and 809.
constexpr int kParts = 9000;
constexpr int kRowsOfABatch = 4096;
constexpr int kRowsOfTheLastBatch = 809;
// A part of the second batch.
const QString kPartOfTheSecondBatch = QStringLiteral("Part 5000.kpt");
const QString kNotKnown = QStringLiteral(
    " Whether the document was checked out is not known: the database did not answer. Refresh "
    "the list (View > Refresh, F5) once it answers.");
const QString kNotKnownOfMany = QStringLiteral(
    "Whether these were checked out is not known: the database did not answer. Refresh the list "
    "(View > Refresh, F5) once it answers.");
const QString kNotTried =
    QStringLiteral(" Nothing more was tried after that, so 809 documents were not checked out.");

// A box's text and its details, each a list of lines.
struct Box {
    QStringList text;
    QStringList details;
};

Box Split(const QString& box) {
    return {box.section(QStringLiteral("\rdetails\r"), 0, 0).split('\r'),
            box.section(QStringLiteral("\rdetails\r"), 1).split('\r', Qt::SkipEmptyParts)};
}

// "Part 0001.kpt in /folder: reason" -> "Part 0001.kpt".
QString FileNameOfLine(const QString& line) {
    return line.section(QStringLiteral(" in "), 0, 0);
}
}  // namespace

class DatabaseFaultsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        postgres = std::make_unique<ThrowawayPostgres>();
        REQUIRE_POSTGRES(postgres->Problem());
        qputenv("PGPASSFILE", postgres->PasswordFile().toLocal8Bit());
        StoreAdministration(postgres->Setting()).CreateSchema();
        database = std::make_unique<PostgresClient>(postgres->Setting());
        QVERIFY2(database->Problem().isEmpty(), qPrintable(database->Problem()));
    }

    void init() {
        QCOMPARE(Query(QStringLiteral("UPDATE mirrow_documents SET reserved_by = NULL, "
                                      "reserved_at = NULL WHERE reserved_by IS NOT NULL"))
                     .error,
                 QString());
        scratch = std::make_unique<QTemporaryDir>();
        home = scratch->filePath(QStringLiteral("home"));
        designs = scratch->filePath(QStringLiteral("Designs"));
        project = e2e::WriteProject(scratch->filePath(QStringLiteral("Workbench.kpj")),
                                    QStringLiteral("Single User"), designs);
        assembly = e2e::WriteAssemblyOfParts(designs, kParts);
        MirrowStore::Open(home, postgres->Setting())->Settings().RegisterProjectFile(project);
    }

    void cleanup() { holder.reset(); }

    void cleanupTestCase() {
        database.reset();
        postgres.reset();
    }

    // Stopped for two seconds once the first batch is reserved: the run waits for it, takes
    // every document, and reports nothing.
    void aCheckOutRidesOutADatabaseStoppedForTwoSeconds() {
        const auto run = CheckOutThroughAFault("15000", {"halt", "resume", 2});
        if (QTest::currentTestFailed()) {
            return;
        }
        QCOMPARE(run->Boxes(), QStringList());
        const QMap<QString, QString> holders = Holders();
        QCOMPARE(holders.size(), kParts + 1);
        QCOMPARE(QSet<QString>(holders.cbegin(), holders.cend()), QSet<QString>{"alice"});
        VerifyRowsShowTheDatabase(run->Rows(), holders);
    }

    // The second batch's reservations wait for a document that the test holds, and the
    // database stops under them, for longer than the time limit: the run cannot know whether
    // they were made, and sends nothing more. At its end it waits for the database once more,
    // within the time limit: back meanwhile, each row of that batch shows what it holds, and
    // says so; still away, the rows keep what they showed, and their lines say that the outcome
    // is not known. The last batch was not tried, which one line says.
    void aCheckOutEndedDuringAStopShowsWhatTheDatabaseHolds_data() {
        QTest::addColumn<bool>("backDuringTheLastWait");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("back during the last wait")
            << true
            << QStringLiteral(
                   " Read again once the database answered, the document is not reserved.");
        QTest::newRow("still away at the end") << false << kNotKnown;
    }
    void aCheckOutEndedDuringAStopShowsWhatTheDatabaseHolds() {
        QFETCH(bool, backDuringTheLastWait);
        QFETCH(QString, outcome);
        // Back after the batch failed (one time limit), while the run waits for it at the end
        // (another one), or once the run is over.
        const auto run = CheckOutThroughAFault(
            "4000", {"halt", "resume", 6, !backDuringTheLastWait}, HeldBatch::Second);
        if (QTest::currentTestFailed()) {
            return;
        }
        const QStringList boxes = run->Boxes();
        QCOMPARE(boxes.size(), 1);
        const Box box = Split(boxes[0]);
        qInfo() << box.text;
        QCOMPARE(box.details.size(), kRowsOfABatch + 1);
        const QStringList inDoubt = box.details.mid(1);
        QCOMPARE(inDoubt.filter(outcome).size(), kRowsOfABatch);
        QVERIFY2(inDoubt.first().endsWith(outcome), qPrintable(inDoubt.first()));
        QCOMPARE(box.text.filter(kNotKnownOfMany).size(), backDuringTheLastWait ? 0 : 1);
        QVERIFY2(box.text.last().endsWith(kNotTried), qPrintable(box.text.last()));
        const QMap<QString, QString> holders = Holders();
        QCOMPARE(holders.size(), kRowsOfABatch);
        QVERIFY(!holders.contains(FileNameOfLine(inDoubt.first())));
        VerifyRowsShowTheDatabase(run->Rows(), holders);
    }

    // Frozen while the second batch's reservations wait, with a time limit of two seconds: the
    // run sends nothing more after they did not answer, looks at the database once more for a
    // second, and ends within the time limit and that second. Its rows in doubt say that the
    // outcome is not known, one line says that the last batch was not tried, and the window
    // painted under the hourglass all the while.
    void aFrozenDatabaseEndsTheRunWithinTheTimeLimitAndASecond() {
        const auto run =
            CheckOutThroughAFault("2000", {"freeze", "thaw", 0, true}, HeldBatch::Second);
        if (QTest::currentTestFailed()) {
            return;
        }
        const qint64 lasted = run->Lines().contains(QStringLiteral("done")) ? doneAfterMs : -1;
        qInfo("the run ended %lld ms after the freeze", lasted);
        // The time limit and a second, and half a second for a loaded machine.
        QVERIFY2(lasted >= 0 && lasted <= 2000 + 1000 + 500, qPrintable(QString::number(lasted)));
        const QStringList boxes = run->Boxes();
        QCOMPARE(boxes.size(), 1);
        const Box box = Split(boxes[0]);
        qInfo() << box.text;
        const QString didNotAnswer =
            QStringLiteral(
                "The document server's shared store \"%1\" did not answer in time "
                "(within 2 s).")
                .arg(ParseDatabaseSetting(postgres->Setting()).Description());
        QCOMPARE(box.text.value(0), QStringLiteral("4096 documents could not be checked out."));
        QCOMPARE(box.text.value(1), QStringLiteral("4096 of them: ") + didNotAnswer);
        QCOMPARE(box.text.filter(kNotKnownOfMany).size(), 1);
        QCOMPARE(box.text.last(), didNotAnswer + kNotTried);
        QCOMPARE(box.details.mid(1).filter(didNotAnswer + kNotKnown).size(), kRowsOfABatch);

        const QStringList seen = run->Lines().filter(QStringLiteral("during the run\t"));
        QCOMPARE(seen.size(), 1);
        const QStringList counts = seen[0].split('\t');
        const int ticks = counts.value(1).section(' ', 0, 0).toInt();
        const int busy = counts.value(2).section(' ', 0, 0).toInt();
        const int painted = counts.value(3).section(' ', 0, 0).toInt();
        qInfo() << seen[0];
        // Ten a second for at least the two seconds of the wait.
        QVERIFY2(ticks >= 15, qPrintable(seen[0]));
        QVERIFY2(busy >= ticks - 1, qPrintable(seen[0]));
        QVERIFY2(painted >= ticks - 2, qPrintable(seen[0]));

        const QMap<QString, QString> rows = run->Rows();
        const QMap<QString, QString> holders = Holders();
        for (int part = 1; part <= kParts; ++part) {
            const QString name = QStringLiteral("Part %1.kpt").arg(part, 4, 10, QLatin1Char('0'));
            // The first batch reserved; the others as the run found them.
            const QString shown = part < kRowsOfABatch ? QStringLiteral("alice|ticked")
                                                       : QStringLiteral("available|clear");
            QVERIFY2(rows.value(name) == shown, qPrintable(name + " shows " + rows.value(name)));
            QVERIFY2(part < 2 * kRowsOfABatch || !holders.contains(name), qPrintable(name));
        }
    }

    // The answer to the second batch's reservations is lost on the way, while the database
    // makes them: past the time limit the run reads the rows in doubt again before it reports
    // them. The rows show what the database holds, and only the two that another member took
    // meanwhile are failures, each saying who holds it.
    void aRowInDoubtIsReadAgainBeforeItIsReported() {
        RoundTripRelay relay(postgres->Setting());
        auto tool = std::make_unique<e2e::ToolProcess>(
            E2E_TOOL, ToolEnvironment(QStringLiteral("2000"), relay.Setting()),
            QStringList{"check-out", project, assembly, "alice"});
        QVERIFY2(tool->WaitForLine("ready"), qPrintable(tool->Lines().join('\n')));
        // bob takes two of the second batch once alice's list shows them free.
        const QStringList taken{QStringLiteral("Part 6000.kpt"), QStringLiteral("Part 6001.kpt")};
        {
            const auto bob =
                MirrowStore::Open(scratch->filePath(QStringLiteral("bob")), postgres->Setting());
            for (const QString& name : taken) {
                const QString path = designs + '/' + name;
                bob->Documents().Reserve(bob->Roots().DocumentKey(CanonicalPath(path)),
                                         QStringLiteral("bob"), path);
            }
        }
        QVERIFY(HoldAPartOfTheSecondBatch());
        tool->Go();
        QVERIFY(WaitForReservations(kRowsOfABatch));
        QVERIFY(WaitUntilTheToolWaitsForTheHeldPart());
        relay.StallOpenConnections();
        QCOMPARE(holder->Exec(QStringLiteral("ROLLBACK")), QString());
        QVERIFY2(tool->WaitForLine("done"), qPrintable(tool->Errors()));
        QVERIFY(tool->Finish());

        const QMap<QString, QString> holders = Holders();
        const QStringList boxes = tool->Boxes();
        QCOMPARE(boxes.size(), 1);
        const Box box = Split(boxes[0]);
        // No line says that a document could not be checked out which the database and its row
        // both hold checked out by alice.
        const QMap<QString, QString> rows = tool->Rows();
        for (const QString& line : box.details.isEmpty() ? box.text : box.details) {
            const QString name = FileNameOfLine(line);
            QVERIFY2(!(rows.value(name) == QLatin1String("alice|ticked") &&
                       holders.value(name) == QLatin1String("alice")),
                     qPrintable(line));
        }
        QCOMPARE(holders.size(), 2 * kRowsOfABatch);
        QCOMPARE(holders.value(taken[0]), QStringLiteral("bob"));
        VerifyRowsShowTheDatabase(rows, holders);
        const QString didNotAnswer =
            QStringLiteral(
                "The document server's shared store \"%1\" did not answer in time "
                "(within 2 s).")
                .arg(ParseDatabaseSetting(relay.Setting()).Description());
        QCOMPARE(box.text.value(0), QStringLiteral("These documents could not be checked out:"));
        QCOMPARE(box.text.mid(1, 2),
                 QStringList({taken[0] + QStringLiteral(" in ") + CanonicalPath(designs) +
                                  QStringLiteral(": ") + didNotAnswer +
                                  QStringLiteral(" Read again once the database answered, the "
                                                 "document is reserved by bob."),
                              taken[1] + QStringLiteral(" in ") + CanonicalPath(designs) +
                                  QStringLiteral(": ") + didNotAnswer +
                                  QStringLiteral(" Read again once the database answered, the "
                                                 "document is reserved by bob.")}));
        QCOMPARE(box.text.last(), didNotAnswer + kNotTried);
    }

private:
    struct Fault {
        const char* start;  // a command of scripts/start-test-postgres.sh
        const char* end;
        int seconds;                    // from its start to its end
        bool endedAfterTheRun = false;  // rather than after `seconds`
    };
    enum class HeldBatch { None, Second };

    // alice checks out the assembly in a tool process with the time limit `timeLimitMs`, to the
    // run's end; the fault starts once the first batch is reserved (and, with `held`, once the
    // second batch's reservations wait for a document the test holds), and a process of its own
    // ends it, whatever the run waits for meanwhile. doneAfterMs is then how long after the
    // fault's start the run said it ended.
    std::unique_ptr<e2e::ToolProcess> CheckOutThroughAFault(const char* timeLimitMs,
                                                            const Fault& fault,
                                                            HeldBatch held = HeldBatch::None) {
        auto tool = std::make_unique<e2e::ToolProcess>(
            E2E_TOOL, ToolEnvironment(QString::fromLatin1(timeLimitMs), postgres->Setting()),
            QStringList{"check-out", project, assembly, "alice"});
        [&] {
            QVERIFY2(tool->WaitForLine("ready"), qPrintable(tool->Lines().join('\n')));
            QVERIFY(held == HeldBatch::None || HoldAPartOfTheSecondBatch());
            tool->Go();
            QVERIFY(WaitForReservations(kRowsOfABatch));
            QVERIFY(held == HeldBatch::None || WaitUntilTheToolWaitsForTheHeldPart());
            QElapsedTimer since;
            since.start();
            QVERIFY(postgres->Control(QString::fromLatin1(fault.start)));
            QProcess ending;
            if (!fault.endedAfterTheRun) {
                ending.start(QStringLiteral("sh"),
                             postgres->Later(fault.seconds, QString::fromLatin1(fault.end)));
            }
            const bool done = tool->WaitForLine("done");
            doneAfterMs = since.elapsed();
            QVERIFY(fault.endedAfterTheRun ? postgres->Control(QString::fromLatin1(fault.end))
                                           : ending.waitForFinished(60000));
            QVERIFY2(done, qPrintable(tool->Errors()));
            if (holder) {
                holder->Exec(QStringLiteral("ROLLBACK"));  // a stopped server undid it already
            }
            QVERIFY(tool->Finish());
        }();
        return tool;
    }

    QProcessEnvironment ToolEnvironment(const QString& timeLimitMs, const QString& setting) const {
        QProcessEnvironment environment = e2e::ToolEnvironment(home, runtime.path());
        environment.insert(QString::fromLatin1(kDatabaseVariable), setting);
        environment.insert(QStringLiteral("PGPASSFILE"), postgres->PasswordFile());
        environment.insert(QStringLiteral("KORVANE_MIRROW_TIME_LIMIT_MS"), timeLimitMs);
        return environment;
    }

    // The test's own connection, opened again when the server was stopped under it.
    struct Answer {
        QList<QStringList> rows;
        QString error;  // "" when it ran
        int Number() const { return rows.isEmpty() ? -1 : rows.first().value(0).toInt(); }
    };
    Answer Query(const QString& sql) const {
        Answer answer;
        answer.rows = database->Rows(sql, {}, &answer.error);
        if (!answer.error.isEmpty()) {
            qWarning() << answer.error;
        }
        return answer;
    }

    bool WaitForReservations(int count) const {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 120000) {
            if (Query(QStringLiteral(
                          "SELECT count(*) FROM mirrow_documents WHERE reserved_by IS NOT NULL"))
                    .Number() >= count) {
                return true;
            }
            QTest::qWait(2);
        }
        return false;
    }

    // A transaction of a second connection of the test's that adds the row of a part of the
    // second batch and stays open: the batch's reservations wait for it.
    bool HoldAPartOfTheSecondBatch() {
        holder = std::make_unique<PostgresClient>(postgres->Setting());
        return holder->Problem().isEmpty() && holder->Exec(QStringLiteral("BEGIN")).isEmpty() &&
               holder
                   ->Exec(QStringLiteral("INSERT INTO mirrow_documents (path, version) VALUES "
                                         "($1, 1)"),
                          {CanonicalPath(designs) + '/' + kPartOfTheSecondBatch})
                   .isEmpty();
    }

    bool WaitUntilTheToolWaitsForTheHeldPart() const {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 60000) {
            if (Query(QStringLiteral("SELECT count(*) FROM pg_locks WHERE NOT granted")).Number() >
                0) {
                return true;
            }
            QTest::qWait(2);
        }
        return false;
    }

    // File name -> holder of every reserved document under `designs`, as the database holds it.
    QMap<QString, QString> Holders() const {
        const Answer answer = Query(QStringLiteral(
            "SELECT path, reserved_by FROM mirrow_documents WHERE reserved_by IS NOT NULL"));
        QMap<QString, QString> holders;
        const QString folder = CanonicalPath(designs) + '/';
        for (const QStringList& row : answer.rows) {
            if (row.value(0).startsWith(folder)) {
                holders.insert(row.value(0).mid(folder.size()), row.value(1));
            }
        }
        return holders;
    }

    static void VerifyRowsShowTheDatabase(const QMap<QString, QString>& rows,
                                          const QMap<QString, QString>& holders) {
        QCOMPARE(rows.size(), kParts + 1);
        for (auto row = rows.cbegin(); row != rows.cend(); ++row) {
            const QString expected = holders.contains(row.key())
                                         ? holders.value(row.key()) + QStringLiteral("|ticked")
                                         : QStringLiteral("available|clear");
            QVERIFY2(row.value() == expected,
                     qPrintable(row.key() + " shows " + row.value() + ", the database " +
                                holders.value(row.key(), "nobody")));
        }
    }

    std::unique_ptr<ThrowawayPostgres> postgres;
    std::unique_ptr<PostgresClient> database;  // the test's own
    std::unique_ptr<PostgresClient> holder;    // holding a document of the second batch
    std::unique_ptr<QTemporaryDir> scratch;
    QTemporaryDir runtime;
    QString home;
    QString designs;
    QString project;
    QString assembly;
    qint64 doneAfterMs = -1;
};

QTEST_MAIN(DatabaseFaultsTest)
#include "tst_databasefaults.moc"
