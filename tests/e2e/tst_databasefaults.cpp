// The tool checking out a large list while the team's PostgreSQL database goes away for two
// seconds, or stops answering: each on a PostgreSQL server of the test's own. Afterwards every
// row shows what the database holds.

#include <QTest>

#include "E2eSupport.h"
#include "MirrowDatabase.h"
#include "MirrowDocumentFile.h"
#include "PostgresClient.h"
#include "ThrowawayPostgres.h"

namespace {
const QString kLostHeader = QStringLiteral("These documents could not be checked out:");
}  // namespace

class DatabaseFaultsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        postgres = std::make_unique<ThrowawayPostgres>();
        REQUIRE_POSTGRES(postgres->Problem());
        qputenv("PGPASSFILE", postgres->PasswordFile().toLocal8Bit());
        MirrowStore::CreateDatabaseSchema(postgres->Setting());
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
        MirrowStore::Open(home, postgres->Setting())->RegisterProjectFile(project);
    }

    void cleanupTestCase() {
        database.reset();
        postgres.reset();
    }

    // Stopped for two seconds some hundred rows into a check-out of 2,001: the run waits for it,
    // takes every document, and reports nothing.
    void aCheckOutRidesOutADatabaseStoppedForTwoSeconds() {
        const auto run = CheckOutThroughAFault(2000, "15000", 300, {"halt", "resume", 2});
        if (QTest::currentTestFailed()) {
            return;
        }
        const e2e::ToolProcess& tool = *run;

        QCOMPARE(tool.Boxes(), QStringList());
        const QMap<QString, QString> holders = Holders();
        QCOMPARE(holders.size(), 2001);
        QCOMPARE(QSet<QString>(holders.cbegin(), holders.cend()), QSet<QString>{"alice"});
        VerifyRowsShowTheDatabase(tool.Rows(), holders);
    }

    // The test holds the reservation in flight back with a lock and stops the database under
    // it, so the tool cannot know whether it was made. The row in doubt is read again at the end
    // of the run, the database waited for within the time limit once more; when it is still
    // away, the row keeps what it showed and its line says that the outcome is not known.
    void aCheckOutEndedDuringAStopShowsWhatTheDatabaseHolds_data() {
        QTest::addColumn<bool>("backDuringTheLastWait");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("unsettled");
        QTest::newRow("back during the last wait")
            << true
            << QStringLiteral(
                   " Read again once the database answered, the document is "
                   "not reserved.")
            << QString();
        QTest::newRow("still away at the end")
            << false
            << QStringLiteral(
                   " Whether the document was checked out is not known: the database "
                   "did not answer. Refresh the list (View > Refresh, F5) once it "
                   "answers.")
            << QStringLiteral(
                   "Whether these were checked out is not known: the database did "
                   "not answer. Refresh the list (View > Refresh, F5) once it "
                   "answers.");
    }
    void aCheckOutEndedDuringAStopShowsWhatTheDatabaseHolds() {
        QFETCH(bool, backDuringTheLastWait);
        QFETCH(QString, outcome);
        QFETCH(QString, unsettled);
        // Back after the run's rows failed (one time limit), while the run waits for it at the
        // end (another one), or once the run is over.
        const auto run = CheckOutThroughAFault(2000, "4000", 300,
                                               {"halt", "resume", 6, true, !backDuringTheLastWait});
        if (QTest::currentTestFailed()) {
            return;
        }
        const e2e::ToolProcess& tool = *run;

        const QStringList boxes = tool.Boxes();
        QCOMPARE(boxes.size(), 1);
        const QStringList text = boxes[0].section(QStringLiteral("\rdetails\r"), 0, 0).split('\r');
        const QStringList details = boxes[0].section(QStringLiteral("\rdetails\r"), 1).split('\r');
        qInfo() << text;
        const QStringList inDoubt = details.filter(outcome);
        QCOMPARE(inDoubt.size(), 1);
        QVERIFY2(inDoubt[0].endsWith(outcome), qPrintable(inDoubt[0]));
        const QString row = inDoubt[0].section(QStringLiteral(": "), 0, 0);
        if (unsettled.isEmpty()) {
            QCOMPARE(text.filter(QStringLiteral("is not known")), QStringList());
        } else {
            const qsizetype at = text.indexOf(unsettled);
            QVERIFY2(at > 0 && text.value(at + 1) == row, qPrintable(text.join('\n')));
        }
        const QMap<QString, QString> holders = Holders();
        QCOMPARE(tool.Rows().value(row.section(QStringLiteral(" in "), 0, 0)),
                 QStringLiteral("available|clear"));
        VerifyRowsShowTheDatabase(tool.Rows(), holders);
    }

    // Frozen for six seconds with a time limit of one: the step in flight fails saying that the
    // database did not answer in time, its state cannot be read back either (connecting again
    // takes the time limit too, and says that the database cannot be opened), the run goes on,
    // and the row that was in doubt shows what the database holds once it answers again.
    void aCheckOutGoesOnPastAFrozenDatabase() {
        const auto run = CheckOutThroughAFault(400, "1000", 100, {"freeze", "thaw", 6});
        if (QTest::currentTestFailed()) {
            return;
        }
        const e2e::ToolProcess& tool = *run;

        const QStringList boxes = tool.Boxes();
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes[0].startsWith(kLostHeader), qPrintable(boxes[0]));
        const QStringList lines = boxes[0].split('\r').mid(1);
        const QStringList timedOut =
            lines.filter(QStringLiteral("\" did not answer in time (within 1 s)."));
        QCOMPARE(timedOut.size(), 1);
        qInfo() << boxes[0];
        const QMap<QString, QString> holders = Holders();
        // The frozen step may have been a reading, which changes nothing, or the reservation,
        // which the database may have made once it went on: then the run read the row again.
        const QString frozenRow = timedOut[0].section(QStringLiteral(" in "), 0, 0);
        if (holders.contains(frozenRow)) {
            QVERIFY2(timedOut[0].endsWith(" Read again once the database answered, the document "
                                          "is reserved by alice."),
                     qPrintable(timedOut[0]));
        }
        QVERIFY(holders.size() > 400 - lines.size());
        VerifyRowsShowTheDatabase(tool.Rows(), holders);
    }

private:
    struct Fault {
        const char* start;  // a command of scripts/start-test-postgres.sh
        const char* end;
        int seconds;                      // from its start to its end
        bool duringAReservation = false;  // started while a reservation of the run waits
        bool endedAfterTheRun = false;    // rather than after `seconds`
    };

    // alice checks out an assembly of `parts` parts in a tool process with the time limit
    // `timeLimitMs`, to the run's end; the fault starts once `reservedFirst` documents are
    // reserved, and a process of its own ends it, whatever the run waits for meanwhile.
    std::unique_ptr<e2e::ToolProcess> CheckOutThroughAFault(int parts, const char* timeLimitMs,
                                                            int reservedFirst, const Fault& fault) {
        const QString assembly = e2e::WriteAssemblyOfParts(designs, parts);
        auto tool = std::make_unique<e2e::ToolProcess>(
            E2E_TOOL, ToolEnvironment(QString::fromLatin1(timeLimitMs)),
            QStringList{"check-out", project, assembly, "alice"});
        [&] {
            QVERIFY2(tool->WaitForLine("ready"), qPrintable(tool->Lines().join('\n')));
            tool->Go();
            QVERIFY(WaitForReservations(reservedFirst));
            QVERIFY(!fault.duringAReservation || HoldUpTheNextReservation());
            QVERIFY(postgres->Control(QString::fromLatin1(fault.start)));
            QProcess ending;
            if (!fault.endedAfterTheRun) {
                ending.start(QStringLiteral("sh"),
                             postgres->Later(fault.seconds, QString::fromLatin1(fault.end)));
            }
            QVERIFY2(tool->WaitForLine("done"), qPrintable(tool->Errors()));
            QVERIFY(fault.endedAfterTheRun ? postgres->Control(QString::fromLatin1(fault.end))
                                           : ending.waitForFinished(60000));
            QVERIFY(tool->Finish());
        }();
        return tool;
    }

    QProcessEnvironment ToolEnvironment(const QString& timeLimitMs) const {
        QProcessEnvironment environment = e2e::ToolEnvironment(home, runtime.path());
        environment.insert(QString::fromLatin1(kDatabaseVariable), postgres->Setting());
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
        while (waited.elapsed() < 60000) {
            if (Query(QStringLiteral(
                          "SELECT count(*) FROM mirrow_documents WHERE reserved_by IS NOT NULL"))
                    .Number() >= count) {
                return true;
            }
            QTest::qWait(2);
        }
        return false;
    }

    // A lock on the documents' table that lets the tool read but not reserve, until a
    // reservation of the tool waits for it: the step in flight is then a reservation.
    bool HoldUpTheNextReservation() const {
        if (!Query(QStringLiteral("BEGIN")).error.isEmpty() ||
            !Query(QStringLiteral("LOCK TABLE mirrow_documents IN SHARE MODE")).error.isEmpty()) {
            return false;
        }
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 60000) {
            if (Query(QStringLiteral("SELECT count(*) FROM pg_locks WHERE NOT granted")).Number() >
                0) {
                return true;
            }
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
    std::unique_ptr<QTemporaryDir> scratch;
    QTemporaryDir runtime;
    QString home;
    QString designs;
    QString project;
};

QTEST_MAIN(DatabaseFaultsTest)
#include "tst_databasefaults.moc"
