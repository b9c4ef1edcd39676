// The store's connection to a team's PostgreSQL through libpq: how its statements are written
// for the server, the settings each transaction states for itself (as a pooler in transaction
// mode needs), statements sent together as one transaction, the wait hook, and a time limit that
// holds while connecting too.

#include "HostFixture.h"
#include "PostgresConnection.h"
#include "SilentServer.h"
#include "StoreConnection.h"
#include "StoreWait.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTest>

namespace {

std::unique_ptr<StoreConnection> Connect(const QString& setting, int timeLimitMs = 15000,
                                         int busyTimeoutMs = 5000) {
    auto connection = std::make_unique<StoreConnection>(NewConnectionName(), QString(),
                                                        busyTimeoutMs, timeLimitMs);
    connection->UsePostgres(setting);
    connection->OpenPostgres();
    return connection;
}

QString FirstValue(StoreRows rows) {
    return rows.next() ? rows.value(0).toString() : QStringLiteral("<no row>");
}

}  // namespace

class PostgresConnectionTest : public QObject {
    Q_OBJECT

private slots:
    void placesAreNumberedOutsideTexts_data() {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("numbered");
        QTest::newRow("plain") << "SELECT ?, ?"
                               << "SELECT $1, $2";
        QTest::newRow("in a text") << "SELECT '?', 'it''s ?', ?"
                                   << "SELECT '?', 'it''s ?', $1";
        QTest::newRow("in an escaped text") << "SELECT E'\\'?', e'?\\\\', ?"
                                            << "SELECT E'\\'?', e'?\\\\', $1";
        QTest::newRow("in a quoted name") << "SELECT 1 AS \"a?\"\"b\", ?"
                                          << "SELECT 1 AS \"a?\"\"b\", $1";
        QTest::newRow("in dollar quotes") << "SELECT $$?$$, $body$ ? $ ? $body$, ?"
                                          << "SELECT $$?$$, $body$ ? $ ? $body$, $1";
        QTest::newRow("in comments") << "SELECT ? -- a ?\n, /* ? /* ? */ ? */ ?"
                                     << "SELECT $1 -- a ?\n, /* ? /* ? */ ? */ $2";
        QTest::newRow("a place and a cast") << "SELECT CAST(? AS text)::json, a$b, ?"
                                            << "SELECT CAST($1 AS text)::json, a$b, $2";
        QTest::newRow("an open text") << "SELECT ?, 'no end ?"
                                      << "SELECT $1, 'no end ?";
    }

    void placesAreNumberedOutsideTexts() {
        QFETCH(QString, sql);
        QFETCH(QString, numbered);
        QCOMPARE(NumberedPlaces(sql), numbered);
    }

    void optionsGiveTheirSettings_data() {
        QTest::addColumn<QString>("options");
        QTest::addColumn<QString>("settings");  // name=value, separated by "|"
        QTest::addColumn<QString>("rest");
        QTest::newRow("one") << "-c search_path=team"
                             << "search_path=team"
                             << "";
        QTest::newRow("the long and the short forms") << "-csearch_path=team --lock-timeout=5s"
                                                      << "search_path=team|lock_timeout=5s"
                                                      << "";
        QTest::newRow("an escaped blank") << "-c application_name=a\\ b  -c x=1"
                                          << "application_name=a b|x=1"
                                          << "";
        QTest::newRow("switches that are no settings") << "-d 1 -c x=y -B\\ 8"
                                                       << "x=y"
                                                       << "-d 1 -B\\ 8";
    }

    void optionsGiveTheirSettings() {
        QFETCH(QString, options);
        QFETCH(QString, settings);
        QFETCH(QString, rest);
        const PostgresOptions split = SplitPostgresOptions(options);
        QStringList found;
        for (const auto& [name, value] : split.settings) {
            found << name + QLatin1Char('=') + value;
        }
        QCOMPARE(found.join(QLatin1Char('|')), settings);
        QCOMPARE(split.rest, rest);
    }

    // The busy timeout, the search path of the connection string and the session's name for the
    // notices hold for every statement, and are stated by its transaction: a connection that
    // states them no more has the server's own.
    void settingsAreStatedByEachTransaction() {
        REQUIRE_TEST_DATABASE();
        const TestSchema schema(true);
        const auto connection = Connect(schema.Setting(), 15000, 1234);
        const QString settings = QStringLiteral(
            "SELECT current_setting('lock_timeout') || ' ' || current_setting('search_path') || "
            "' ' || current_setting('mirrow.session', true)");
        QCOMPARE(FirstValue(connection->Query(settings)),
                 QStringLiteral("1234ms %1 %2").arg(schema.Name(), connection->noticeSession));
        // Within one transaction, as stated at its start.
        std::vector<StoreRows> together = connection->QueryTogether(
            {{QStringLiteral("BEGIN"), {}}, {settings, {}}, {QStringLiteral("COMMIT"), {}}});
        QCOMPARE(FirstValue(std::move(together[1])),
                 QStringLiteral("1234ms %1 %2").arg(schema.Name(), connection->noticeSession));
        // A statement that needs none of them states none, and the next states them again.
        QCOMPARE(FirstValue(connection->QueryWithoutSettings(
                     QStringLiteral("SELECT current_setting('lock_timeout') || ' ' || "
                                    "coalesce(current_setting('mirrow.session', true), '')"))),
                 QStringLiteral("0 "));
        QCOMPARE(FirstValue(connection->Query(settings)),
                 QStringLiteral("1234ms %1 %2").arg(schema.Name(), connection->noticeSession));

        connection->Postgres()->SetTransactionSettings({});
        QCOMPARE(FirstValue(connection->Query(
                     QStringLiteral("SELECT current_setting('lock_timeout') || ' ' || "
                                    "coalesce(current_setting('mirrow.session', true), '')"))),
                 QStringLiteral("0 "));
    }

    // Statements sent together are one transaction: the first failure undoes them all, and
    // each later one sees what the earlier ones did.
    void statementsSentTogetherAreOneTransaction() {
        REQUIRE_TEST_DATABASE();
        const TestSchema schema(true);
        const auto connection = Connect(schema.Setting());
        connection->RunSql(QStringLiteral("CREATE TABLE pairs (n int PRIMARY KEY)"));
        const QString insert = QStringLiteral("INSERT INTO pairs VALUES (?)");
        QVERIFY(ErrorOf([&] {
                    connection->QueryTogether({{insert, {1}}, {insert, {2}}, {insert, {1}}});
                }).contains(QStringLiteral("duplicate key")));
        QCOMPARE(FirstValue(connection->Query(QStringLiteral("SELECT count(*) FROM pairs"))),
                 QStringLiteral("0"));

        std::vector<StoreRows> rows = connection->QueryTogether(
            {{insert, {3}},
             {insert, {4}},
             {QStringLiteral("SELECT string_agg(n::text, ',' ORDER BY n) FROM pairs"), {}}});
        QCOMPARE(rows.size(), size_t(3));
        QCOMPARE(rows[0].numRowsAffected(), 1);
        QCOMPARE(FirstValue(std::move(rows[2])), QStringLiteral("3,4"));
    }

    // While a statement waits for its answer the hook runs, again and again, never inside
    // itself; a statement answered at once never runs it.
    void theWaitHookRunsWhileAStatementWaits() {
        REQUIRE_TEST_DATABASE();
        const auto connection = Connect(TestDatabaseSetting());
        int runs = 0;
        bool nested = false;
        SetStoreWaitHook([&] {
            ++runs;
            nested = nested || !StoreWaitHookRunning();
            QTest::qSleep(1);
        });
        const auto unhook = qScopeGuard([] { SetStoreWaitHook({}); });
        // A quick answer does not wait long enough for the hook; on a loaded machine the pooler
        // may hold even this one back past that.
        QElapsedTimer quick;
        quick.start();
        connection->Query(QStringLiteral("SELECT 1"));
        if (quick.elapsed() < 25) {
            QCOMPARE(runs, 0);
        }
        runs = 0;
        connection->Query(QStringLiteral("SELECT pg_sleep(0.4)"));
        QVERIFY2(runs >= 5, qPrintable(QString::number(runs)));
        QVERIFY(!nested);
        QVERIFY(!StoreWaitHookRunning());
    }

    // A server that takes the connection and never answers (a frozen database, a pooler with a
    // full pool) fails the connection within the time limit, saying so.
    void connectingEndsWithinTheTimeLimit() {
        const SilentServer silent;
        QVERIFY(silent.Port() > 0);
        const QString setting =
            QStringLiteral("host=127.0.0.1 port=%1 dbname=team user=alice").arg(silent.Port());
        QElapsedTimer waited;
        waited.start();
        const QString error = ErrorOf([&] { Connect(setting, 1500); });
        const qint64 elapsed = waited.elapsed();
        QCOMPARE(error,
                 QStringLiteral("The document server's shared store \"%1\" cannot be opened: it "
                                "did not answer in time (within 1.5 s).")
                     .arg(ParseDatabaseSetting(setting).Description()));
        QVERIFY2(elapsed >= 1400 && elapsed < 5000, qPrintable(QString::number(elapsed)));
    }
};

QTEST_GUILESS_MAIN(PostgresConnectionTest)
#include "tst_postgresconnection.moc"
