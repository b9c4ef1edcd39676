#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <deque>

#include "../tests/support/TestFiles.h"
#include "Bench.h"
#include "BenchDatabases.h"
#include "BenchDocuments.h"
#include "Dialogs.h"
#include "ListView.h"
#include "MirrowDatabase.h"
#include "MirrowDocumentFile.h"
#include "MirrowServer.h"
#include "Win32FileAPI.h"
#include "clsFiles.h"
#include "frmMain.h"

namespace {
// 50 folders under the root with 99 subfolders each: 5,000 folders of 20 files, four of them
// documents.
constexpr int kTopFolders = 50;
constexpr int kSubFolders = 99;
constexpr int kFilesPerFolder = 20;
constexpr int kDocumentsPerFolder = 4;
constexpr int kRounds = 5;

void FillFolder(const QString& folder, int number) {
    QDir().mkpath(folder);
    static const char* const kDocumentKinds[] = {"kpt", "kam", "kdw", "kpt"};
    for (int i = 0; i < kDocumentsPerFolder; ++i) {
        const QString name = QStringLiteral("doc%1_%2").arg(number).arg(i);
        WriteBytes(folder + QStringLiteral("/%1.%2").arg(name, kDocumentKinds[i]),
                   FormatDocumentFile(QStringLiteral("Document %1 %2").arg(number).arg(i),
                                      {QStringLiteral("../shared/part%1.kpt").arg(i)}));
    }
    for (int i = kDocumentsPerFolder; i < kFilesPerFolder; ++i) {
        WriteBytes(folder + QStringLiteral("/notes%1_%2.txt").arg(number).arg(i),
                   QByteArrayLiteral("not a document\n"));
    }
}

int GenerateTree(const QString& root) {
    int folders = 0;
    for (int top = 0; top < kTopFolders; ++top) {
        const QString topFolder = QStringLiteral("%1/group%2").arg(root).arg(top);
        FillFolder(topFolder, folders++);
        for (int sub = 0; sub < kSubFolders; ++sub) {
            FillFolder(QStringLiteral("%1/unit%2").arg(topFolder).arg(sub), folders++);
        }
    }
    return folders;
}

bool HasDocumentEnding(const char* name) {
    const size_t length = std::strlen(name);
    if (length < 3) {
        return false;
    }
    char ending[4] = {};
    std::transform(name + length - 3, name + length, ending,
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    return !std::strcmp(ending, "KPT") || !std::strcmp(ending, "KAM") ||
           !std::strcmp(ending, "KDW");
}

// Breadth-first with the system's listing, dot folders left out; calls `onDocument` with the
// path of every document file.
template <typename OnDocument>
void WalkTree(const QByteArray& root, OnDocument onDocument) {
    std::deque<QByteArray> queue{root};
    while (!queue.empty()) {
        const QByteArray folder = queue.front() + '/';
        queue.pop_front();
        DIR* listing = ::opendir(folder.constData());
        if (!listing) {
            continue;
        }
        while (const dirent* entry = ::readdir(listing)) {
            const QByteArray path = folder + entry->d_name;
            if (entry->d_type == DT_DIR) {
                if (entry->d_name[0] != '.') {
                    queue.push_back(path);
                }
            } else if (HasDocumentEnding(entry->d_name)) {
                onDocument(path);
            }
        }
        ::closedir(listing);
    }
}

// The same tree walked with every document file opened and read: what any search has to do at
// least.
int PlainWalk(const QByteArray& root) {
    int documents = 0;
    char buffer[4096];
    WalkTree(root, [&](const QByteArray& path) {
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
            ::close(fd);
            ++documents;
        }
    });
    return documents;
}

// Only the server's share of a search: every document opened through it, a folder's documents
// together, nothing else.
double ServerOpenMilliseconds(const QByteArray& root) {
    std::vector<QString> paths;
    WalkTree(root, [&](const QByteArray& path) { paths.push_back(QFile::decodeName(path)); });
    QElapsedTimer timer;
    timer.start();
    const auto batch = gServer->OpenTogether();
    QStringView folder;
    for (const QString& path : paths) {
        const QStringView pathFolder = QStringView(path).left(path.lastIndexOf(QLatin1Char('/')));
        if (pathFolder != folder) {
            batch->Take();
            folder = pathFolder;
        }
        batch->Add(path);
    }
    batch->Take();
    return timer.nsecsElapsed() / 1e6;
}

// The system's own programs listing the tree and reading every document, in a process of their
// own; the pattern is '*.k??', split so that the compiler sees no trigraph.
const char* const kFindAndCat =
    "find \"$1\" -name '*.k?"
    "?' -print0 | xargs -0 cat > /dev/null";

double FindAndCatMilliseconds(const QString& root) {
    QProcess process;
    QElapsedTimer timer;
    timer.start();
    process.start(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"), QLatin1String(kFindAndCat), QStringLiteral("sh"), root});
    if (!process.waitForFinished(-1) || process.exitCode() != 0) {
        qFatal("find and cat failed on %s", qPrintable(root));
    }
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

// Edit > Find on the root, answered like a user who does not save the list before.
void Search(frmMain& window, const QString& root) {
    if (gFiles->Count() > 0) {
        DialogScript::AnswerButton(BoxAnswer::No);
    }
    DialogScript::AnswerButton(BoxAnswer::OK);
    DialogScript::Answer(ScriptedAnswer::File(root));
    window.mnuDocumentsSearch->trigger();
}

// The longest time between two yields of a search: a zero timer fires once in every yield.
double LongestTimeBetweenYields(frmMain& window, const QString& root) {
    QElapsedTimer clock;
    qint64 last = -1;
    qint64 longest = 0;
    QTimer everyYield;
    everyYield.setInterval(0);
    QObject::connect(&everyYield, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last >= 0 && window.mnuStopDocumentsSearch->isEnabled()) {  // searching
            longest = std::max(longest, now - last);
        }
        last = now;
    });
    clock.start();
    everyYield.start();
    Search(window, root);
    return longest / 1e6;
}

// The search with the store's shared state in PostgreSQL, its round trips counted on the wire.
void PostgresRoundTrips(const QString& root, int folders) {
    const QString database = BenchDatabase(QStringLiteral("round trips not counted"));
    if (database.isEmpty()) {
        return;
    }
    try {
        const BenchSchema schema(database);
        const RoundTripRelay counter(schema.Setting());
        QTemporaryDir home;
        qputenv(kDatabaseVariable, counter.Setting().toUtf8());
        double roundTrips = 0;
        int documents = 0;
        {
            const ShownWindow window(home.path());
            const long long before = counter.RoundTrips();
            Search(*window, root);
            roundTrips = static_cast<double>(counter.RoundTrips() - before);
            documents = window->ListViewFiles->Count();
        }
        qunsetenv(kDatabaseVariable);
        Figure(QStringLiteral("PostgreSQL: round trips per folder opening its documents"),
               roundTrips / folders, QString(), 2);
        Baseline(QStringLiteral("PostgreSQL: round trips per document listed"),
                 roundTrips / documents, QString());
        if (counter.SawEncryptedConnection()) {
            Note(QStringLiteral("the connection was encrypted: the round trips are void"));
        }
    } catch (const MirrowError& error) {
        qunsetenv(kDatabaseVariable);
        Note(QStringLiteral("PostgreSQL: round trips not counted: ") + error.Description());
    }
}

// The search against its floors, in a window on the home's SQLite store.
void SearchFigures(const QString& root, const QString& home, int folders) {
    const QByteArray encodedRoot = QFile::encodeName(root);
    const ShownWindow window(home);
    const double emptyWindow = ResidentMegabytes();
    ResetPeakResident();

    Rounds walks;
    Rounds finds;
    Rounds searches;
    for (int round = 0; round < kRounds; ++round) {
        walks.push_back(Milliseconds([&] { PlainWalk(encodedRoot); }));
        finds.push_back(FindAndCatMilliseconds(root));
        searches.push_back(Milliseconds([&] { Search(*window, root); }));
    }
    Baseline("documents listed by the search", window->ListViewFiles->Count(), "");
    const QString search = QStringLiteral("search of %1 folders, list filled").arg(folders);
    FigureAgainstFloor(search + QStringLiteral(" / a walk"), searches, walks, "ms", 2);
    FigureAgainstFloor(search + QStringLiteral(" / find | xargs cat"), searches, finds, "ms", 1);
    Baseline("opening the same documents through the server alone, a folder at a time",
             ServerOpenMilliseconds(encodedRoot), "ms");
    Figure("longest time between two yields", LongestTimeBetweenYields(*window, root), "ms", 50);
    Figure("memory of a search above an empty window (peak)", PeakResidentMegabytes() - emptyWindow,
           "MB", 100);
    Figure("memory with the list filled above an empty window", ResidentMegabytes() - emptyWindow,
           "MB", 100);
}

void RunDiscoveryBench() {
    QTemporaryDir home;
    QTemporaryDir tree;
    const QString root = tree.path();
    const int folders = GenerateTree(root);
    Baseline("folders in the generated tree", folders, "");
    // Both floors once before the rounds, to warm the file-system cache.
    Baseline("documents read by the plain walk", PlainWalk(QFile::encodeName(root)), "");
    FindAndCatMilliseconds(root);

    DialogScript::Start();
    SearchFigures(root, home.path(), folders);
    PostgresRoundTrips(root, folders);
    DialogScript::Stop();
}

BenchRegistration registration("discovery", RunDiscoveryBench);
}  // namespace
