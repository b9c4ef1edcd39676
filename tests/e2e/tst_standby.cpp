// A team's database with a standby that takes over: two PostgreSQL servers of the test's own,
// the second streaming the first's write-ahead log, and the window's setting naming both as
// libpq reads it (host=db1,db2 target_session_attrs=read-write: the hosts in turn, the one that
// takes writes). The primary stops and the standby is promoted while a check-out run waits for
// the primary; the run goes on with the new primary, every row shows what it holds, and the next
// run of the same window works on it.

#include <QTest>
#include <QTimer>

#include "../host/HostFixture.h"
#include "../support/WindowFixtures.h"
#include "E2eSupport.h"
#include "PostgresClient.h"
#include "ThrowawayPostgres.h"

namespace {
// With the assembly 9,001 rows, in three batches; a part of the second.
constexpr int kParts = 9000;
const QString kPartOfTheSecondBatch = QStringLiteral("Part 5000.kpt");
}  // namespace

class StandbyTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        primary = std::make_unique<ThrowawayPostgres>();
        REQUIRE_POSTGRES(primary->Problem());
        standby = ThrowawayPostgres::StandbyOf(*primary);
        REQUIRE_POSTGRES(standby->Problem());
        qputenv("PGPASSFILE", primary->PasswordFile().toLocal8Bit());
        MirrowStore::CreateDatabaseSchema(primary->Setting());
    }

    void cleanup() {
        if (window) {
            DialogScript::AnswerButton(BoxAnswer::No);  // not saving the list
            window->close();
        }
        window.End();
    }

    void cleanupTestCase() {
        standby.reset();
        primary.reset();
    }

    void aStandbyTakesOverDuringACheckOut() {
        const QString team = QStringLiteral(
                                 "host=127.0.0.1,127.0.0.1 port=%1,%2 dbname=korvane_test "
                                 "user=korvane_test target_session_attrs=read-write")
                                 .arg(primary->Port(), standby->Port());
        const ScopedVariable database(kDatabaseVariable, team);
        const QString home = scratch.filePath(QStringLiteral("home"));
        const QString designs = scratch.filePath(QStringLiteral("Designs"));
        const QString assembly = e2e::WriteAssemblyOfParts(designs, kParts);
        const QString project = e2e::WriteProject(scratch.filePath(QStringLiteral("Work.kpj")),
                                                  QStringLiteral("Single User"), designs);
        MirrowStore::Open(home)->RegisterProjectFile(project);
        window.Begin(home);
        QVERIFY(window.Start());
        QVERIFY(e2e::PickProject(*window, project));
        DialogScript::Answer(ScriptedAnswer::Text(QStringLiteral("alice")));
        window->mnuReserveForUser->trigger();
        DialogScript::Answer(ScriptedAnswer::File(assembly));
        window->mnuOpen->trigger();
        QCOMPARE(window->ListViewFiles->Count(), kParts + 1);
        window->mnuSelectAll->trigger();
        DialogScript::ClearShown();

        // The second batch's reservations wait for a document held on the primary; once they
        // do, the primary stops and the standby is promoted, while the run waits.
        const PostgresClient holder(primary->Setting());
        QCOMPARE(holder.Exec(QStringLiteral("BEGIN")), QString());
        QCOMPARE(holder.Exec(QStringLiteral("INSERT INTO mirrow_documents (path, version) VALUES "
                                            "($1, 1)"),
                             {CanonicalPath(designs) + '/' + kPartOfTheSecondBatch}),
                 QString());
        const PostgresClient watcher(primary->Setting());
        bool tookOver = false;
        QTimer failOver;
        failOver.setInterval(10);
        connect(&failOver, &QTimer::timeout, this, [&] {
            if (watcher.Value(QStringLiteral("SELECT count(*) FROM pg_locks WHERE NOT granted")) ==
                QLatin1String("0")) {
                return;
            }
            failOver.stop();
            tookOver = primary->Halt() && standby->Promote();
        });
        failOver.start();
        window->mnuReserveSelectedFiles->trigger();
        failOver.stop();
        QVERIFY(tookOver);
        QCOMPARE(e2e::TakeMessages(), QStringList());

        const PostgresClient newPrimary(standby->Setting());
        const QMap<QString, QString> holders = Holders(newPrimary, designs);
        QCOMPARE(holders.size(), kParts + 1);
        QCOMPARE(QSet<QString>(holders.cbegin(), holders.cend()), QSet<QString>{"alice"});
        VerifyRowsShow(holders);

        // The next run of the window, on the new primary.
        window->mnuUnreserveSelectedFiles->trigger();
        QCOMPARE(e2e::TakeMessages(), QStringList());
        QCOMPARE(Holders(newPrimary, designs), (QMap<QString, QString>()));
        VerifyRowsShow({});
    }

private:
    // File name -> holder of every reserved document under `designs`, as `database` holds it.
    static QMap<QString, QString> Holders(const PostgresClient& database, const QString& designs) {
        QString error;
        const QList<QStringList> rows = database.Rows(
            QStringLiteral(
                "SELECT path, reserved_by FROM mirrow_documents WHERE reserved_by IS NOT NULL"),
            {}, &error);
        if (!error.isEmpty()) {
            qWarning() << error;
        }
        QMap<QString, QString> holders;
        const QString folder = CanonicalPath(designs) + '/';
        for (const QStringList& row : rows) {
            if (row.value(0).startsWith(folder)) {
                holders.insert(row.value(0).mid(folder.size()), row.value(1));
            }
        }
        return holders;
    }

    void VerifyRowsShow(const QMap<QString, QString>& holders) const {
        const ListView& list = *window->ListViewFiles;
        for (int row = 1; row <= list.Count(); ++row) {
            const QString name = list.SubItem(row, 2);
            const QString expected = holders.value(name, kFreeDocumentMark);
            QVERIFY2(list.Text(row) == expected && list.Checked(row) == holders.contains(name),
                     qPrintable(name + " shows " + list.Text(row) + ", the database " + expected));
        }
    }

    std::unique_ptr<ThrowawayPostgres> primary;
    std::unique_ptr<ThrowawayPostgres> standby;
    QTemporaryDir scratch;  // outlives the window, whose end writes its home
    StartedWindow window;
};

QTEST_MAIN(StandbyTest)
#include "tst_standby.moc"
