// Followers of a team's PostgreSQL against its connections and its processor: lightweight
// members, each the server's store and the follow code of the window without a window, each
// showing the same 1,001 documents, with the shared state through PgBouncer in transaction mode,
// as the README sets a team up; following by asking the log of changes through the pooler
// (KORVANE_MIRROW_FOLLOW=poll), then by listening on a connection of its own to the database
// (KORVANE_MIRROW_LISTEN_DATABASE). A colleague changes one document at a time, then checks
// documents out and in in runs.
//
// The database: KORVANE_BENCH_PG (else the tests' KORVANE_TEST_PG) and the same through PgBouncer,
// KORVANE_BENCH_PG_POOLED (else KORVANE_TEST_PG_POOLED); its processor time is read from the
// processes of the server whose data folder KORVANE_BENCH_PG_DATA names (else the one of the
// tests' env file, KORVANE_TEST_PG_ENV), on this machine.

#include "../tests/support/SearchPath.h"
#include "Bench.h"
#include "BenchDatabases.h"
#include "MirrowChanges.h"
#include "MirrowDatabase.h"
#include "MirrowDocumentFile.h"
#include "MirrowServer.h"
#include "MirrowStore.h"
#include "StoreDocuments.h"
#include "StoreSettings.h"

#include <sys/resource.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr int kDocuments = 1001;
// Documents of the store that no member shows, as in a team's store that has lived a while: the
// database reads the members' rows by its index.
constexpr int kOtherDocuments = 30000;
constexpr int kChangesPerRound = 20;
constexpr int kRounds = 3;
constexpr int kChangeEveryMs = 250;
constexpr int kReachWithinMs = 10000;  // past it, a member counts as never reached
const QList<int> kMemberCounts = {100, 400};
constexpr int kRuns = 6;              // check-out and check-in runs, alternating
constexpr int kDocumentsPerRun = 50;  // of the colleague's, while the members follow

// How the members follow.
enum class Following { Polling, Listening };

QString Env(const char* bench, const char* tests) {
    const QString value = qEnvironmentVariable(bench);
    return value.isEmpty() ? qEnvironmentVariable(tests) : value;
}

// The processes of the database server: its postmaster and every process it started.
class ServerProcessor {
public:
    explicit ServerProcessor(const QString& dataFolder) {
        QFile pidFile(dataFolder + QStringLiteral("/postmaster.pid"));
        if (pidFile.open(QIODevice::ReadOnly)) {
            postmaster_ = QString::fromLatin1(pidFile.readLine()).trimmed().toLongLong();
        }
    }
    bool Known() const { return postmaster_ > 0; }

    // Nanoseconds on a processor so far, of each process that lives now.
    using Times = QHash<qint64, double>;
    Times Now() const {
        Times times;
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            const qint64 pid = entry.toLongLong();
            if (pid > 0 && (pid == postmaster_ || ParentOf(entry) == postmaster_)) {
                times.insert(pid, OnProcessor(entry));
            }
        }
        return times;
    }

    // The processor time from `before` to now of the processes that live now (a process that
    // ended meanwhile took its time with it: a round lets none end).
    double NanosecondsSince(const Times& before) const {
        double total = 0;
        const Times now = Now();
        for (auto process = now.cbegin(); process != now.cend(); ++process) {
            total += process.value() - before.value(process.key(), 0);
        }
        return total;
    }

private:
    static qint64 ParentOf(const QString& pid) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) {
            return -1;
        }
        const QByteArray text = stat.readAll();
        // After the name in parentheses: state, then the parent's pid.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        return fields.size() > 1 ? fields[1].toLongLong() : -1;
    }
    static double OnProcessor(const QString& pid) {
        QFile schedstat(QStringLiteral("/proc/%1/schedstat").arg(pid));
        if (!schedstat.open(QIODevice::ReadOnly)) {
            return 0;
        }
        return schedstat.readAll().split(' ').value(0).toDouble();
    }

    qint64 postmaster_ = -1;
};

// One member: its own home, its store through the pooler, its watch, and what it shows.
struct Member {
    std::shared_ptr<MirrowStore> store;
    std::unique_ptr<MirrowChangeWatch> watch;
};

// The documents every member shows, their keys, and a colleague who changes them.
struct Team {
    QTemporaryDir scratch;
    QStringList paths;
    QStringList keys;
    QSet<QString> shown;  // the keys
    std::shared_ptr<MirrowStore> colleague;
};

// The states of `keys`, by key, as a member reads them.
QHash<QString, DocumentState> Read(Member& member, const QStringList& keys) {
    QHash<QString, DocumentState> read;
    const QList<DocumentState> states = member.store->Documents().ReadDocuments(keys);
    for (qsizetype at = 0; at < keys.size(); ++at) {
        read.insert(keys[at], states.value(at));
    }
    return read;
}

// As the window follows: takes the states of the documents it shows that a change gives, reads
// again those that a change names without one, or all of them when the change does not say
// which.
QHash<QString, DocumentState> Follow(Member& member, const Team& team) {
    const StoreChanges changes = member.watch->TakeChanges();
    if (!changes.any) {
        return {};
    }
    if (changes.everything) {
        return Read(member, team.keys);
    }
    QHash<QString, DocumentState> given;
    QStringList named;
    for (const QString& key : changes.keys) {
        if (!team.shown.contains(key)) {
            continue;
        }
        if (const auto state = changes.states.constFind(key); state != changes.states.cend()) {
            given.insert(key, state.value());
        } else {
            named << key;
        }
    }
    if (!named.isEmpty()) {
        given.insert(Read(member, named));
    }
    return given;
}

// What a round of changes came to.
struct Round {
    double slowestMs = 0;  // the member the change reached last, of the slowest change
    int neverReached = 0;  // members a change did not reach within kReachWithinMs
    double serverNs = 0;   // the database's processor time over the round
};

// kChangesPerRound changes, each of one document that every member shows; with `following`,
// each member follows them, else each reads the changed document once per change (the floor).
Round RunChanges(Team& team, std::vector<Member>& members, const ServerProcessor& server,
                 bool following, int round) {
    Round result;
    const ServerProcessor::Times serverBefore = server.Now();
    for (int change = 0; change < kChangesPerRound; ++change) {
        const int document = (round * kChangesPerRound + change) % kDocuments;
        const QString& key = team.keys[document];
        const bool reserving = !team.colleague->Documents().ReadDocument(key).reserved;
        QElapsedTimer since;
        since.start();
        if (reserving) {
            team.colleague->Documents().Reserve(key, QStringLiteral("zoe"), team.paths[document]);
        } else {
            team.colleague->Documents().Release(key, QStringLiteral("zoe"), team.paths[document]);
        }
        std::vector<bool> reached(members.size(), false);
        size_t left = members.size();
        while (left > 0 && !since.hasExpired(kReachWithinMs)) {
            for (size_t index = 0; index < members.size(); ++index) {
                if (reached[index]) {
                    continue;
                }
                const QHash<QString, DocumentState> states =
                    following ? Follow(members[index], team) : Read(members[index], {key});
                if (states.contains(key) && states.value(key).reserved == reserving) {
                    reached[index] = true;
                    --left;
                }
            }
            if (left > 0) {
                QThread::msleep(2);
            }
        }
        result.slowestMs = std::max(result.slowestMs, since.nsecsElapsed() / 1e6);
        result.neverReached += static_cast<int>(left);
        while (!since.hasExpired(kChangeEveryMs)) {
            QThread::msleep(5);
        }
    }
    result.serverNs = server.NanosecondsSince(serverBefore);
    return result;
}

// The benchmark's own connection, which it keeps from the start: a database full of members
// would take no more. It counts the database's sessions but its own.
class Counter {
public:
    explicit Counter(const QString& database) : database_(FloorDatabase::Postgres(database)) {
        database_->Prepare("sessions", QStringLiteral("SELECT count(*) - 1 FROM pg_stat_activity "
                                                      "WHERE backend_type = 'client backend'"));
        database_->Prepare("limit", QStringLiteral("SELECT current_setting('max_connections')"));
    }
    int Sessions() { return database_->Run("sessions", {}).toInt(); }
    int MaxConnections() { return database_->Run("limit", {}).toInt(); }
    // Waits, up to 10 s, until the database has no more than `most` sessions.
    void WaitForSessions(int most) {
        QElapsedTimer waited;
        waited.start();
        while (Sessions() > most && !waited.hasExpired(10000)) {
            QThread::msleep(20);
        }
    }

private:
    std::unique_ptr<FloorDatabase> database_;
};

// Members enough for a run of changes: their stores and their watches; the members whose watch
// the database refused do not count as followers.
std::vector<Member> StartMembers(int count, const QString& pooled, const QString& home,
                                 int& refused) {
    std::vector<Member> members;
    refused = 0;
    for (int index = 0; index < count; ++index) {
        Member member;
        member.store = MirrowStore::Open(home + QStringLiteral("/member-%1").arg(index), pooled);
        try {
            member.watch = std::make_unique<MirrowChangeWatch>(member.store);
            member.watch->TakeChanges();  // the first look, which answers everything
        } catch (const MirrowError&) {
            ++refused;
            continue;
        }
        members.push_back(std::move(member));
    }
    return members;
}

// What the colleague's runs came to while the members followed.
struct Runs {
    Rounds runMs;          // a run, as the colleague's store makes it
    Rounds reachedMs;      // from a run's start until the last member shows all of it
    int failed = 0;        // documents of the runs not changed as asked
    int neverReached = 0;  // members that did not show a run within kReachWithinMs
};

// Check-out and check-in runs of kDocumentsPerRun documents, alternating, each followed until
// every member shows it.
Runs RunCheckOutsAndIns(Team& team, std::vector<Member>& members) {
    Runs runs;
    for (int run = 0; run < kRuns; ++run) {
        const bool reserving = run % 2 == 0;
        QList<StoreDocuments::ReservationChange> changes;
        QStringList keys;
        for (int index = 0; index < kDocumentsPerRun; ++index) {
            const int document = kDocuments - 1 - index;
            changes.append({team.keys[document], QStringLiteral("zoe"), team.paths[document]});
            keys << team.keys[document];
        }
        QElapsedTimer since;
        since.start();
        try {
            const QList<StoreDocuments::ChangeResult> results =
                reserving ? team.colleague->Documents().ReserveEach(changes)
                          : team.colleague->Documents().ReleaseEach(changes);
            for (const StoreDocuments::ChangeResult& result : results) {
                runs.failed += result.sent && result.refusal.isEmpty() &&
                                       result.outcome == StoreDocuments::Outcome::Changed
                                   ? 0
                                   : 1;
            }
        } catch (const MirrowError& error) {
            runs.failed += kDocumentsPerRun;
            Note(QStringLiteral("followers: a run failed: %1").arg(error.Description()));
        }
        runs.runMs.push_back(since.nsecsElapsed() / 1e6);
        // Each member, until it shows every document of the run as the run left it.
        std::vector<QSet<QString>> left(members.size(), QSet<QString>(keys.cbegin(), keys.cend()));
        size_t membersLeft = members.size();
        while (membersLeft > 0 && !since.hasExpired(kReachWithinMs)) {
            for (size_t index = 0; index < members.size(); ++index) {
                if (left[index].isEmpty()) {
                    continue;
                }
                const QHash<QString, DocumentState> states = Follow(members[index], team);
                for (auto state = states.cbegin(); state != states.cend(); ++state) {
                    if (state.value().reserved == reserving) {
                        left[index].remove(state.key());
                    }
                }
                if (left[index].isEmpty()) {
                    --membersLeft;
                }
            }
            if (membersLeft > 0) {
                QThread::msleep(2);
            }
        }
        runs.reachedMs.push_back(since.nsecsElapsed() / 1e6);
        runs.neverReached += static_cast<int>(membersLeft);
    }
    return runs;
}

void MeasureMembers(Team& team, int count, Counter& database, const QString& pooled,
                    const QString& direct, const ServerProcessor& server, Following following) {
    const bool polling = following == Following::Polling;
    const QString label =
        QStringLiteral("followers %1, %2 members: ")
            .arg(polling ? QStringLiteral("polling") : QStringLiteral("listening"))
            .arg(count);
    qputenv(kFollowVariable, polling ? "poll" : "listen");
    if (polling) {
        qunsetenv(kListenDatabaseVariable);
    } else {
        qputenv(kListenDatabaseVariable, direct.toUtf8());
    }
    int refused = 0;
    std::vector<Member> members =
        StartMembers(count, pooled, team.scratch.filePath(QStringLiteral("homes")), refused);
    Figure(label + QStringLiteral("members that cannot follow"), refused, QString(), 0);
    Figure(label + QStringLiteral("database connections"), database.Sessions(), QString(), 100);
    if (members.empty()) {
        return;
    }
    const ServerProcessor::Times idleBefore = server.Now();
    QElapsedTimer idle;
    idle.start();
    while (!idle.hasExpired(2000)) {
        for (Member& member : members) {
            Follow(member, team);
        }
        QThread::msleep(kChangeEveryMs);
    }
    Baseline(label + QStringLiteral("database processor a second, nothing changing"),
             server.NanosecondsSince(idleBefore) / 1e6 / (idle.elapsed() / 1000.0),
             QStringLiteral("ms"));

    const Runs runs = RunCheckOutsAndIns(team, members);
    Baseline(label + QStringLiteral("a check-out or check-in run of %1 documents while they follow")
                         .arg(kDocumentsPerRun),
             runs.runMs, QStringLiteral("ms"));
    Figure(label + QStringLiteral("documents of the runs not changed as asked"), runs.failed,
           QString(), 0);
    Figure(label + QStringLiteral("a run reaches the last member"), runs.reachedMs,
           QStringLiteral("ms"), 1000);
    Figure(label + QStringLiteral("member reached by no run in 10 s"), runs.neverReached, QString(),
           0);

    Rounds slowest;
    Rounds perMember;
    Rounds floor;
    int neverReached = 0;
    for (int round = 0; round < kRounds; ++round) {
        const Round followed = RunChanges(team, members, server, true, round * 2);
        slowest.push_back(followed.slowestMs);
        neverReached += followed.neverReached;
        perMember.push_back(followed.serverNs / 1000.0 / kChangesPerRound /
                            static_cast<double>(members.size()));
        // The same changes read by each member without following: its watch polls or listens
        // no more, and the sessions that listened have ended before the round.
        const int sessions = database.Sessions();
        for (Member& member : members) {
            member.watch.reset();
        }
        if (!polling) {
            database.WaitForSessions(sessions - static_cast<int>(members.size()));
        }
        const Round read = RunChanges(team, members, server, false, round * 2 + 1);
        floor.push_back(read.serverNs / 1000.0 / kChangesPerRound /
                        static_cast<double>(members.size()));
        for (Member& member : members) {
            member.watch = std::make_unique<MirrowChangeWatch>(member.store);
            member.watch->TakeChanges();
        }
    }
    Figure(label + QStringLiteral("a change reaches the last member"), slowest,
           QStringLiteral("ms"), 1000);
    Figure(label + QStringLiteral("member reached by no change in 10 s"), neverReached, QString(),
           0);
    if (server.Known()) {
        FigureAgainstFloor(
            label + QStringLiteral("database processor per change and member / re-reading it"),
            perMember, floor, QStringLiteral("us"), 1.0);
        const ServerProcessor::Times wholeBefore = server.Now();
        for (Member& member : members) {
            member.store->Documents().ReadDocuments(team.keys);
        }
        Baseline(
            label + QStringLiteral("database processor per member re-reading all 1,001 rows"),
            server.NanosecondsSince(wholeBefore) / 1000.0 / static_cast<double>(members.size()),
            QStringLiteral("us"));
    }
}

void RunFollowersBench() {
    const QString database = BenchDatabase(QStringLiteral("followers are not measured"));
    if (database.isEmpty()) {
        return;
    }
    const QString pooled = Env("KORVANE_BENCH_PG_POOLED", "KORVANE_TEST_PG_POOLED");
    if (pooled.isEmpty()) {
        Note(
            QStringLiteral("followers are not measured: KORVANE_BENCH_PG_POOLED names the "
                           "database through PgBouncer in transaction mode "
                           "(scripts/start-test-postgres.sh --pooler starts one)"));
        return;
    }
    QString data = qEnvironmentVariable("KORVANE_BENCH_PG_DATA");
    if (data.isEmpty() && qEnvironmentVariableIsSet("KORVANE_TEST_PG_ENV")) {
        data =
            QFileInfo(qEnvironmentVariable("KORVANE_TEST_PG_ENV")).path() + QStringLiteral("/data");
    }
    const ServerProcessor server(data);
    if (!server.Known()) {
        Note(
            QStringLiteral("followers: the database's processor is not measured: "
                           "KORVANE_BENCH_PG_DATA names its data folder on this machine"));
    }
    // Each member holds a store file of its own and two connections.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    const BenchSchema schema(database);
    Counter counter(database);
    const QString pooledStore = WithSearchPath(pooled, schema.Name());
    Team team;
    for (int index = 0; index < kDocuments; ++index) {
        const QString path = team.scratch.filePath(QStringLiteral("Part %1.kpt").arg(index));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(FormatDocumentFile(QStringLiteral("Part %1").arg(index), {})) < 0) {
            qFatal("cannot write %s", qPrintable(path));
        }
        team.paths << path;
        team.keys << CanonicalPath(path);
        team.shown.insert(team.keys.back());
    }
    team.colleague =
        MirrowStore::Open(team.scratch.filePath(QStringLiteral("colleague")), pooledStore);
    team.colleague->Settings().SetSessionUserName(QStringLiteral("zoe"));
    FloorDatabase::Postgres(schema.Setting())
        ->Exec(
            QStringLiteral("INSERT INTO mirrow_documents (path, version) SELECT '/elsewhere/Part "
                           "' || n || '.kpt', 1 FROM generate_series(1, %1) AS n")
                .arg(kOtherDocuments));
    // Every document has its row, as in a team's store that has lived a while.
    for (int index = 0; index < kDocuments; ++index) {
        team.colleague->Documents().Reserve(team.keys[index], QStringLiteral("zoe"),
                                            team.paths[index]);
        team.colleague->Documents().Release(team.keys[index], QStringLiteral("zoe"),
                                            team.paths[index]);
    }
    // What autovacuum would do after the rows came in, done before anything is measured.
    FloorDatabase::Postgres(schema.Setting())
        ->Exec(QStringLiteral("VACUUM ANALYZE mirrow_documents, mirrow_changes, mirrow_history"));
    Note(QStringLiteral("followers: %1 documents shown by each member of %2 in the store; the "
                        "database's max_connections is %3; the members' stores go through "
                        "PgBouncer in transaction mode; polling, each asks the log through it "
                        "every %4 ms; listening, each listens on a connection of its own")
             .arg(kDocuments)
             .arg(kDocuments + kOtherDocuments)
             .arg(counter.MaxConnections())
             .arg(kPollIntervalMs));
    for (const Following following : {Following::Polling, Following::Listening}) {
        for (const int count : kMemberCounts) {
            MeasureMembers(team, count, counter, pooledStore, database, server, following);
        }
    }
    qunsetenv(kListenDatabaseVariable);
    qunsetenv(kFollowVariable);
}

const BenchRegistration registration("followers", RunFollowersBench);

}  // namespace
