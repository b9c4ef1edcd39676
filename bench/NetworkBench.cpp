// The window's commands on a list when the team's database is across a network: File > Open of
// an assembly, a check-out of every row, Edit > Find Reserved Documents of them, a check-in of
// every row, and View > Refresh, of 1,000 and 32,767 rows, with the shared state in PostgreSQL
// (KORVANE_BENCH_PG, else the tests' KORVANE_TEST_PG) reached through a relay that holds each
// answer 0 ms (this machine) and 10 ms (a VPN). The relay counts the round trips the window waits
// for; the goals are round trips per 1,000 rows, and what 10 ms a round trip adds to a check-out of
// 32,767 rows. The floor of a check-out is libpq alone through the same relay: one UPDATE a batch
// of 4,096 keys, each committed.

#include <QAction>
#include <QComboBox>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>

#include "../tests/support/TestFiles.h"
#include "Bench.h"
#include "BenchDatabases.h"
#include "BenchDocuments.h"
#include "Dialogs.h"
#include "FileSystem.h"
#include "ListView.h"
#include "MirrowDatabase.h"
#include "MirrowDocumentFile.h"
#include "MirrowStore.h"
#include "RecordRows.h"
#include "clsFiles.h"
#include "frmMain.h"

namespace {

constexpr int kDelaysMs[] = {0, 10};
constexpr int kRounds = 3;
constexpr qsizetype kKeysAStatement = 4096;

struct Step {
    const char* name;
    double roundTripsGoal;  // per 1,000 rows
};
const Step kSteps[] = {{"File > Open", 2},
                       {"check-out", 3},
                       {"Edit > Find Reserved Documents", 1},
                       {"check-in", 3},
                       {"View > Refresh", 2}};

// What one round of a step cost at one delay.
struct Cost {
    Rounds roundTrips;
    Rounds seconds;
};

// The list in the window: the assembly opened again, every row selected.
void OpenAndSelect(frmMain& window, const QString& assembly) {
    if (window.ListViewFiles->Count() > 0) {
        DialogScript::AnswerButton(BoxAnswer::No);  // not saving the list
        window.mnuNew->trigger();
        DialogScript::ClearShown();
    }
    DialogScript::Answer(ScriptedAnswer::File(assembly));
    window.mnuOpen->trigger();
    window.mnuSelectAll->trigger();
}

// The store's keys of the rows' documents.
QStringList KeysOfRows(const ListView& list) {
    QStringList keys;
    for (int position = 1; position <= list.Count(); ++position) {
        keys << CanonicalPath(FsJoin(list.SubItem(position, kFilePathSubItem),
                                     list.SubItem(position, kFileNameSubItem)));
    }
    return keys;
}

// The round trips and the time of `command`.
void Measure(const RoundTripRelay& relay, Cost& cost, const std::function<void()>& command) {
    const long long before = relay.RoundTrips();
    cost.seconds.push_back(Milliseconds(command) / 1000.0);
    cost.roundTrips.push_back(static_cast<double>(relay.RoundTrips() - before));
}

// The floor of a check-out: the same keys reserved through libpq alone, a statement of 4,096
// each committed, in a table like the store's, through the relay.
double FloorSeconds(FloorDatabase& floor, const QStringList& keys, int round) {
    return Milliseconds([&] {
               for (qsizetype first = 0; first < keys.size(); first += kKeysAStatement) {
                   floor.Run(
                       "reserve",
                       {QStringLiteral("bench %1").arg(round).toUtf8(),
                        QByteArray::number(QDateTime::currentMSecsSinceEpoch()),
                        ("{\"" + keys.mid(first, kKeysAStatement).join("\",\"") + "\"}").toUtf8()});
               }
           }) /
           1000.0;
}

void PrepareFloor(FloorDatabase& floor, const QStringList& keys) {
    floor.Exec(
        QStringLiteral("CREATE TABLE bench_floor (path TEXT PRIMARY KEY, version BIGINT NOT NULL, "
                       "reserved_by TEXT, reserved_at BIGINT)"));
    floor.Prepare("add", QStringLiteral("INSERT INTO bench_floor (path, version) SELECT k, 1 "
                                        "FROM unnest($1::text[]) AS k"));
    floor.Run("add", {("{\"" + keys.join("\",\"") + "\"}").toUtf8()});
    floor.Prepare("reserve",
                  QStringLiteral("UPDATE bench_floor SET reserved_by = $1, reserved_at = $2 "
                                 "WHERE path = ANY ($3::text[])"));
}

void MeasureRows(const QString& database, int rows) {
    QTemporaryDir dir;
    const QString designs = dir.filePath(QStringLiteral("designs"));
    const QString assembly = LayOutAssemblyOfParts(designs, rows - 1);
    const BenchSchema schema(database);
    RoundTripRelay relay(schema.Setting());
    const QString home = dir.filePath(QStringLiteral("home"));
    const QString team = dir.filePath(QStringLiteral("Team.kpj"));
    WriteBytes(team, "[Project Defaults]\nMultiUser=Shared\n");
    MirrowStore::Open(home, schema.Setting())->RegisterProjectFile(team);
    qputenv(kDatabaseVariable, relay.Setting().toUtf8());
    std::map<int, std::vector<Cost>> costs;  // by delay, one a step
    std::map<int, Rounds> floors;
    {
        const ShownWindow window(home);
        window->Combo1->setCurrentIndex(window->Combo1->findText(team));
        DialogScript::Answer(ScriptedAnswer::Text(QStringLiteral("designer")));
        window->mnuReserveForUser->trigger();
        OpenAndSelect(*window, assembly);
        const QStringList keys = KeysOfRows(*window->ListViewFiles);
        const auto floor = FloorDatabase::Postgres(relay.Setting());
        PrepareFloor(*floor, keys);
        qsizetype messages = 0;
        for (int round = 0; round < kRounds; ++round) {
            for (const int delay : kDelaysMs) {
                relay.SetReplyDelay(std::chrono::milliseconds(delay));
                std::vector<Cost>& cost = costs[delay];
                cost.resize(std::size(kSteps));
                Measure(relay, cost[0], [&] { OpenAndSelect(*window, assembly); });
                Measure(relay, cost[1], [&] { window->mnuReserveSelectedFiles->trigger(); });
                const int reserved =
                    RowsShowing(*window->ListViewFiles, QStringLiteral("designer"));
                // The list is the one just read: no question before the search.
                window->ListSaved = true;
                Measure(relay, cost[2], [&] { window->mnuFindReservedDocuments->trigger(); });
                const int found = RowsShowing(*window->ListViewFiles, QStringLiteral("designer"));
                window->mnuSelectAll->trigger();
                Measure(relay, cost[3], [&] { window->mnuUnreserveSelectedFiles->trigger(); });
                const int released = RowsShowing(*window->ListViewFiles, kFreeDocumentMark);
                Measure(relay, cost[4], [&] { window->mnuRefresh->trigger(); });
                floors[delay].push_back(FloorSeconds(*floor, keys, round));
                if (reserved != rows || found != rows || released != rows) {
                    Note(QStringLiteral("%1 rows reserved, %2 found reserved, %3 released of %4: "
                                        "the round is void")
                             .arg(reserved)
                             .arg(found)
                             .arg(released)
                             .arg(rows));
                }
                messages += std::count_if(
                    DialogScript::Shown().cbegin(), DialogScript::Shown().cend(),
                    [](const ShownDialog& dialog) { return dialog.kind == DialogKind::Message; });
                DialogScript::ClearShown();
            }
        }
        if (messages > 0) {
            Note(QStringLiteral("%1 messages were shown: the figures are void").arg(messages));
        }
    }
    qunsetenv(kDatabaseVariable);
    if (relay.SawEncryptedConnection()) {
        Note(QStringLiteral("the connection was encrypted: the round trips are void"));
    }
    const double thousands = rows / 1000.0;
    for (size_t step = 0; step < std::size(kSteps); ++step) {
        const QString name =
            QStringLiteral("%1 of %2 rows").arg(QLatin1String(kSteps[step].name)).arg(rows);
        Rounds perThousand;
        for (const double trips : costs[10][step].roundTrips) {
            perThousand.push_back(trips / thousands);
        }
        Figure(name + QStringLiteral(": round trips per 1,000 rows"), perThousand, QString(),
               kSteps[step].roundTripsGoal);
        for (const int delay : kDelaysMs) {
            Baseline(name + QStringLiteral(" at %1 ms a round trip").arg(delay),
                     costs[delay][step].seconds, QStringLiteral("s"));
        }
        if (step == 1 && rows == clsFiles::kMaxRecords) {
            FigureAboveFloor(name + QStringLiteral(" at 10 ms a round trip, above 0 ms"),
                             costs[10][step].seconds, costs[0][step].seconds, QStringLiteral("s"),
                             2.0);
        }
    }
    for (const int delay : kDelaysMs) {
        Baseline(QStringLiteral("floor of a check-out of %1 rows at %2 ms a round trip (libpq, an "
                                "UPDATE of 4,096 keys a statement)")
                     .arg(rows)
                     .arg(delay),
                 floors[delay], QStringLiteral("s"));
    }
}

void RunNetworkBench() {
    const QString database = BenchDatabase(QStringLiteral("not measured"));
    if (database.isEmpty()) {
        return;
    }
    DialogScript::Start();
    try {
        for (const int rows : {1000, clsFiles::kMaxRecords}) {
            MeasureRows(database, rows);
        }
    } catch (const MirrowError& error) {
        Note(QStringLiteral("PostgreSQL: not measured: ") + error.Description());
    }
    DialogScript::Stop();
}

const BenchRegistration registration("network", RunNetworkBench);

}  // namespace
