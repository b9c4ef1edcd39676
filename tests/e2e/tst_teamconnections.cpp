// The window against a team's PostgreSQL at the limits of its connections: a pooler whose pool is
// full, a database that stops answering when following begins, a listening connection that
// never answers, and a follower (listening, or polling through a pooler) whose session is lost
// and comes back. Each on a PostgreSQL
// server of the test's own, which it stops and freezes.

#include <QApplication>
#include <QElapsedTimer>
#include <QStatusBar>
#include <QTest>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../support/WindowFixtures.h"
#include "E2eSupport.h"
#include "MirrowChanges.h"
#include "MirrowDatabase.h"
#include "MirrowDocumentFile.h"
#include "MirrowStore.h"
#include "PostgresClient.h"
#include "SilentServer.h"
#include "StatusPanel.h"
#include "StoreAdministration.h"
#include "StoreDocuments.h"
#include "StoreSettings.h"
#include "ThrowawayPostgres.h"

namespace {

constexpr int kTimeLimitMs = 2000;
// Past the time limit: what a window that waits longer than it does not do.
constexpr qint64 kMostWaitMs = kTimeLimitMs + 5000;
constexpr int kParts = 6;

// Sets an environment variable (unsets it for a null value) until the end of the scope.
class Variable {
public:
    Variable(const char* name, const QString& value) : name_(name), before_(qgetenv(name)) {
        had_ = qEnvironmentVariableIsSet(name);
        value.isNull() ? qunsetenv(name) : qputenv(name, value.toUtf8());
    }
    ~Variable() { had_ ? qputenv(name_, before_) : qunsetenv(name_); }
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;

private:
    const char* name_;
    QByteArray before_;
    bool had_ = false;
};

// Runs `rescue` on a thread of its own after `seconds`, unless the scope ends first: what lets
// a test of a hang fail instead of hanging.
class Rescue {
public:
    Rescue(int seconds, std::function<void()> rescue)
        : thread_([this, seconds, rescue = std::move(rescue)] {
              std::unique_lock lock(mutex_);
              if (!done_.wait_for(lock, std::chrono::seconds(seconds), [this] { return ended_; })) {
                  rescue();
              }
          }) {}
    ~Rescue() {
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
        }
        done_.notify_all();
        thread_.join();
    }
    Rescue(const Rescue&) = delete;
    Rescue& operator=(const Rescue&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool ended_ = false;
    std::thread thread_;
};

// The texts of the status bar's panels that are shown.
QStringList ShownStatus(const frmMain& window) {
    QStringList texts;
    for (const StatusPanel* panel : window.StatusBar1->findChildren<StatusPanel*>()) {
        if (panel->isVisible()) {
            texts << panel->text();
        }
    }
    return texts;
}

QString PartName(int number) {
    return QStringLiteral("Part %1.kpt").arg(number, 4, 10, QLatin1Char('0'));
}

}  // namespace

class TeamConnectionsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        postgres = std::make_unique<ThrowawayPostgres>();
        REQUIRE_POSTGRES(postgres->Problem());
        qputenv("PGPASSFILE", postgres->PasswordFile().toLocal8Bit());
        StoreAdministration(postgres->Setting()).CreateSchema();
    }

    void init() {
        scratch = std::make_unique<QTemporaryDir>();
        home = scratch->filePath(QStringLiteral("home"));
        designs = scratch->filePath(QStringLiteral("Designs"));
        assembly = e2e::WriteAssemblyOfParts(designs, kParts);
        team = e2e::WriteProject(scratch->filePath(QStringLiteral("Team.kpj")),
                                 QStringLiteral("Shared"), designs);
        MirrowStore::Open(home, postgres->Setting())->Settings().RegisterProjectFile(team);
    }

    void cleanup() {
        if (window) {
            DialogScript::AnswerButton(BoxAnswer::No);  // not saving the list
            window->close();
        }
        window.End();
        scratch.reset();
    }

    void cleanupTestCase() { postgres.reset(); }

    // Through a pooler in session mode whose one server connection another member holds, the
    // window's first statement waits for a connection the pooler cannot give: past the time
    // limit the window says so and does not start.
    void aFullPoolStopsAStartingWindowWithinTheTimeLimit() {
        const QString pooled = postgres->Pooler(QStringLiteral("session"), 1);
        QVERIFY(!pooled.isEmpty());
        std::mutex holding;
        auto holder = std::make_unique<PostgresClient>(pooled);
        QCOMPARE(holder->Exec(QStringLiteral("SELECT 1")), QString());
        const Variable database(kDatabaseVariable, pooled);
        const Variable limit("KORVANE_MIRROW_TIME_LIMIT_MS", QString::number(kTimeLimitMs));
        window.Begin(home);
        QElapsedTimer waited;
        waited.start();
        bool started = false;
        {
            const Rescue letGo(30, [&] {
                const std::lock_guard lock(holding);
                holder.reset();
            });
            started = window.Start();
        }
        const qint64 elapsed = waited.elapsed();
        QVERIFY(!started);
        QVERIFY2(elapsed < kMostWaitMs, qPrintable(QString::number(elapsed)));
        const QStringList messages = e2e::TakeMessages();
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages[0].contains(QStringLiteral("did not answer in time (within 2 s).")),
                 qPrintable(messages[0]));
        const std::lock_guard lock(holding);
        holder.reset();
    }

    // Following begins while the database does not answer (frozen), or with a listening
    // connection of its own that never answers: past the time limit it says so, is not
    // ticked, and the window goes on.
    void aListenerThatNeverAnswersStopsFollowingWithinTheTimeLimit_data() {
        QTest::addColumn<bool>("frozen");
        QTest::addColumn<QString>("follow");  // KORVANE_MIRROW_FOLLOW
        QTest::newRow("the database frozen") << true << QString();
        QTest::newRow(kListenDatabaseVariable) << false << QString();
        QTest::newRow("the database frozen, polling") << true << QStringLiteral("poll");
    }

    void aListenerThatNeverAnswersStopsFollowingWithinTheTimeLimit() {
        QFETCH(bool, frozen);
        QFETCH(QString, follow);
        const SilentServer silent;
        const Variable database(kDatabaseVariable, postgres->Setting());
        const Variable following(kFollowVariable, follow);
        const Variable limit("KORVANE_MIRROW_TIME_LIMIT_MS", QString::number(kTimeLimitMs));
        const Variable listen(kListenDatabaseVariable,
                              frozen ? QString()
                                     : QStringLiteral("host=127.0.0.1 port=%1 dbname=korvane_test "
                                                      "user=korvane_test")
                                           .arg(silent.Port()));
        StartWindow();
        if (frozen) {
            QVERIFY(postgres->Freeze());
        }
        DialogScript::AnswerButton(BoxAnswer::OK);
        QElapsedTimer waited;
        waited.start();
        {
            const Rescue thaw(30, [&] { postgres->Thaw(); });
            window->mnuFollowChanges->trigger();
        }
        const qint64 elapsed = waited.elapsed();
        if (frozen) {
            QVERIFY(postgres->Thaw());
        }
        QVERIFY2(elapsed < kMostWaitMs, qPrintable(QString::number(elapsed)));
        QVERIFY(!window->mnuFollowChanges->isChecked());
        const QStringList messages = e2e::TakeMessages();
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages[0].startsWith(QStringLiteral("The changes of the shared store")) &&
                     messages[0].contains(QStringLiteral("did not answer in time (within 2 s).")),
                 qPrintable(messages[0]));
        // The window goes on with the database.
        OpenAssembly();
        QCOMPARE(e2e::TakeMessages(), QStringList());
    }

    // The database stops while the window follows: the status bar says that the changes are not
    // heard. Once the database is back, a change made before the follower listens again shows
    // all the same (a listening follower reads every row, a polling one asks the log from where
    // it was), and the status bar says nothing more.
    void aFollowerThatLostItsSessionSaysSoAndCatchesUp_data() {
        QTest::addColumn<QString>("follow");  // KORVANE_MIRROW_FOLLOW
        QTest::newRow("listening") << QString();
        QTest::newRow("polling through a pooler in transaction mode") << QStringLiteral("poll");
    }

    void aFollowerThatLostItsSessionSaysSoAndCatchesUp() {
        QFETCH(QString, follow);
        const QString pooled =
            follow.isEmpty() ? QString() : postgres->Pooler(QStringLiteral("transaction"), 2);
        QVERIFY(follow.isEmpty() || !pooled.isEmpty());
        const Variable following(kFollowVariable, follow);
        const Variable database(kDatabaseVariable, follow.isEmpty() ? postgres->Setting() : pooled);
        const Variable limit("KORVANE_MIRROW_TIME_LIMIT_MS", QString::number(kTimeLimitMs));
        StartWindow();
        OpenAssembly();
        window->mnuFollowChanges->trigger();
        QVERIFY(window->mnuFollowChanges->isChecked());
        QCOMPARE(ShownStatus(*window).filter(QStringLiteral("Not following")), QStringList());

        QVERIFY(postgres->Halt());
        QTRY_COMPARE_WITH_TIMEOUT(
            ShownStatus(*window).filter(QStringLiteral("Not following")),
            QStringList{QStringLiteral("Not following changes: the team's database cannot be "
                                       "reached; trying again.")},
            15000);
        QVERIFY(postgres->Control(QStringLiteral("resume")));
        const QString part = designs + QLatin1Char('/') + PartName(2);
        MirrowStore::Open(scratch->filePath(QStringLiteral("colleague")), postgres->Setting())
            ->Documents()
            .Reserve(CanonicalPath(part), QStringLiteral("zoe"), part);

        ListView& list = *window->ListViewFiles;
        QTRY_COMPARE_WITH_TIMEOUT(list.Text(RowOf(list, PartName(2))), QStringLiteral("zoe"),
                                  20000);
        QCOMPARE(ShownStatus(*window).filter(QStringLiteral("Not following")), QStringList());
        QVERIFY(window->mnuFollowChanges->isChecked());
        QCOMPARE(e2e::TakeMessages(), QStringList());
    }

private:
    void StartWindow() {
        window.Begin(home);
        QVERIFY(window.Start());
        QVERIFY(e2e::PickProject(*window, team));
        DialogScript::ClearShown();
    }

    void OpenAssembly() {
        DialogScript::Answer(ScriptedAnswer::File(assembly));
        window->mnuOpen->trigger();
        QCOMPARE(window->ListViewFiles->Count(), kParts + 1);
    }

    std::unique_ptr<ThrowawayPostgres> postgres;
    std::unique_ptr<QTemporaryDir> scratch;
    StartedWindow window;
    QString home;
    QString designs;
    QString assembly;
    QString team;
};

QTEST_MAIN(TeamConnectionsTest)
#include "tst_teamconnections.moc"
