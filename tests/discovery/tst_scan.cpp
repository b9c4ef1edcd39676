#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QTest>
#include <QTimer>
#include <algorithm>

#include "../support/DocumentFixtures.h"
#include "../support/HangWatch.h"
#include "../support/RawNames.h"
#include "../support/TestFiles.h"
#include "Dialogs.h"
#include "FileNames.h"
#include "FileProcessing.h"
#include "Win32Dialogs.h"
#include "Win32FileAPI.h"
#include "clsFiles.h"

namespace {
QString ProgramLog() {
    return QCoreApplication::applicationDirPath() + "/Error.log";
}

QByteArray LogLines(const QStringList& paths) {
    QByteArray lines;
    for (const QString& path : paths) {
        lines += "File has created Error: " + path.toLocal8Bit() + "\r\n";
    }
    return lines;
}

QStringList RecordPaths() {
    QStringList paths;
    for (qint32 position = 1; position <= gFiles->Count(); ++position) {
        paths << gFiles->Item(position)->FilePath() + '/' + gFiles->Item(position)->FileName();
    }
    return paths;
}

// The entries of `folder` that are among `names`, as full paths in listing order.
// The records' full paths as the system's bytes, sorted.
QByteArrayList RecordPathBytes() {
    QByteArrayList paths;
    for (const QString& path : RecordPaths()) {
        paths << FsEncodeName(path);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

QStringList InListingOrder(const QString& folder, const QStringList& names) {
    QStringList paths;
    for (const QString& name : fixtures::ListingOrder(folder)) {
        if (names.contains(name)) {
            paths << folder + '/' + name;
        }
    }
    return paths;
}

QStringList Queue(const FolderQueue& queue) {
    QStringList folders;
    for (const NativePath& folder : queue.Entries()) {
        folders << folder.Text();
    }
    return folders;
}

// A whole search from `root`, as the window runs it; the number of folders taken from the queue.
int SearchTree(const QString& root) {
    FolderQueue queue;
    queue.Start(root);
    int visits = 0;
    while (!queue.IsEmpty()) {
        ++visits;
        ScanDirectory(queue.Front(), "*.*", queue);
        queue.RemoveFront();
    }
    return visits;
}

void RemoveLogs() {
    if (!QFileInfo(ProgramLog()).isSymLink()) {
        QDir(ProgramLog()).removeRecursively();
    }
    QFile::remove(ProgramLog());
}

mode_t ModeOf(const QString& path) {
    struct stat status {};
    ::lstat(QFile::encodeName(path).constData(), &status);
    return status.st_mode & 07777;
}

// A chain of folders "d" inside one another, `depth` deep below `root`, far deeper than the
// longest path the system takes, made and removed relative to each folder's parent, with a
// document "part.kpt" at each of the levels given.
class DeepTree {
public:
    DeepTree(const QString& root, int depth, const QList<int>& documentLevels)
        : root_(QFile::encodeName(root)), depth_(depth) {
        int folder = ::open(root_.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int level = 1; level <= depth && folder >= 0; ++level) {
            ::mkdirat(folder, "d", 0755);
            const int next = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(folder);
            folder = next;
            if (documentLevels.contains(level)) {
                WriteDocumentAt(folder);
            }
        }
        made_ = folder >= 0;
        if (folder >= 0) {
            ::close(folder);
        }
    }
    ~DeepTree() {
        // Down to the bottom, then up again, emptying and removing each folder on the way.
        int folder = ::open(root_.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int level = 1; level <= depth_ && folder >= 0; ++level) {
            const int next = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (next < 0) {
                break;
            }
            ::close(folder);
            folder = next;
        }
        while (folder >= 0) {
            ::unlinkat(folder, "part.kpt", 0);
            const int parent = ::openat(folder, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(folder);
            if (parent < 0 || ::unlinkat(parent, "d", AT_REMOVEDIR) != 0) {
                if (parent >= 0) {
                    ::close(parent);
                }
                return;
            }
            folder = parent;
        }
    }
    DeepTree(const DeepTree&) = delete;
    DeepTree& operator=(const DeepTree&) = delete;

    bool Made() const { return made_; }
    // The path of the folder at `level` (0: the root).
    QString Folder(int level) const {
        QString path = QFile::decodeName(root_);
        for (int i = 0; i < level; ++i) {
            path += QStringLiteral("/d");
        }
        return path;
    }

private:
    static void WriteDocumentAt(int folder) {
        const QByteArray content = FormatDocumentFile(QStringLiteral("Deep part"), {});
        const int file =
            ::openat(folder, "part.kpt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (file < 0 ||
            ::write(file, content.constData(), size_t(content.size())) != content.size()) {
            qFatal("cannot write a deep document");
        }
        ::close(file);
    }

    QByteArray root_;
    int depth_;
    bool made_ = false;
};
}  // namespace

class ScanTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        state = std::make_unique<QTemporaryDir>();
        qputenv("XDG_STATE_HOME", state->path().toLocal8Bit());
        RemoveLogs();
        gStopSearch = false;
    }

    void cleanup() {
        RemoveLogs();
        DialogScript::Stop();
    }

    void documentFiles_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("document");
        QTest::newRow("part") << "/d/a.kpt" << true;
        QTest::newRow("assembly in capitals") << "/d/A.KAM" << true;
        QTest::newRow("drawing in mixed case") << "/d/b.Kdw" << true;
        QTest::newRow("longer extension ending alike") << "/d/notes.xkam" << true;
        QTest::newRow("no dot") << "/d/drawkdw" << true;
        QTest::newRow("hidden part") << "/d/.hidden.kpt" << true;
        QTest::newRow("backup copy") << "/d/a.kpt.bak" << false;
        QTest::newRow("two letters") << "/d/a.kp" << false;
        QTest::newRow("text") << "/d/a.txt" << false;
        QTest::newRow("shorter than an ending") << "pt" << false;
        // Upper-casing leaves the Kelvin sign as it is; only folding cases would make it a K.
        QTest::newRow("Kelvin sign") << QString::fromUtf8("/d/a.\u212Apt") << false;
    }

    void documentFiles() {
        QFETCH(QString, path);
        QFETCH(bool, document);
        QCOMPARE(IsKorvaneDocumentFile(path), document);
    }

    void trimAtNull_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("trimmed");
        QTest::newRow("text and NUL and rest")
            << QString::fromLatin1("/home/a\0junk", 12) << "/home/a";
        QTest::newRow("NUL first") << QString::fromLatin1("\0/home", 6) << "";
        QTest::newRow("two NULs") << QString::fromLatin1("ab\0c\0", 5) << "ab";
        QTest::newRow("no NUL") << "/home/a"
                                << "/home/a";
        QTest::newRow("empty") << ""
                               << "";
    }

    void trimAtNull() {
        QFETCH(QString, text);
        QFETCH(QString, trimmed);
        QCOMPARE(TrimAtNull(text), trimmed);
    }

    void browseForFolder_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("folder");
        QTest::newRow("chosen") << "/work/designs"
                                << "/work/designs";
        QTest::newRow("cancelled") << ""
                                   << "";
    }

    void browseForFolder() {
        QFETCH(QString, answer);
        QFETCH(QString, folder);
        DialogScript::Start();
        DialogScript::Answer(ScriptedAnswer::File(answer));
        QCOMPARE(BrowseForFolder(), folder);
        QCOMPARE(DialogScript::Shown().size(), 1);
        QCOMPARE(DialogScript::Shown()[0].kind, DialogKind::Folder);
        QCOMPARE(DialogScript::Shown()[0].title,
                 QStringLiteral("Select Directory for search Korvane Files:"));
    }

    void oneFolder_data() {
        QTest::addColumn<bool>("trailingSeparator");
        QTest::newRow("folder path as picked") << false;
        QTest::newRow("folder path ending in a separator") << true;
    }

    void oneFolder() {
        QFETCH(bool, trailingSeparator);
        fixtures::Server server;
        QTemporaryDir tree;
        const QString root = tree.path();
        for (const char* name : {"a.kpt", "B.KAM", ".hidden.kpt", "notes.xkam", "drawkdw",
                                 "sub/inner.kpt", ".backup/old.kpt"}) {
            fixtures::WriteDocument(root + '/' + name, QString(name));
        }
        WriteBytes(root + "/readme.txt", "not a document\n");
        fixtures::MakeSymlink(root + "/sub", root + "/linked");
        FolderQueue queue;
        queue.Append(QStringLiteral("earlier"));

        ScanDirectory(trailingSeparator ? root + '/' : root, "*.*", queue);

        // "linked" is "sub" on disk: whichever the listing gives first is queued, once.
        QCOMPARE(Queue(queue),
                 QStringList{"earlier"} + InListingOrder(root, {"sub", "linked"}).mid(0, 1));
        QCOMPARE(RecordPaths(), InListingOrder(root, {"a.kpt", "B.KAM", ".hidden.kpt"}));
        // The server opens only .kpt, .kam and .kdw files; the others end up in the log.
        QCOMPARE(ReadAll(ProgramLog()), LogLines(InListingOrder(root, {"notes.xkam", "drawkdw"})));
    }

    void namesKeepEveryCharacter() {
        fixtures::Server server;
        QTemporaryDir tree;
        // Blanks at the ends and letters outside ASCII are part of a name on this system.
        const QString folder = tree.path() + "/ Entwürfe ";
        fixtures::WriteDocument(folder + "/Gehäuse .kpt", "Housing");
        QVERIFY(QDir().mkpath(folder + "/ Unterbaugruppe "));
        FolderQueue queue;

        ScanDirectory(folder, "*.*", queue);

        QCOMPARE(RecordPaths(), QStringList{folder + "/Gehäuse .kpt"});
        QCOMPARE(Queue(queue), QStringList{folder + "/ Unterbaugruppe "});
    }

    void namesThatAreNotUtf8KeepEveryByte() {
        fixtures::Server server;
        QTemporaryDir tree;
        const rawnames::Tree odd(tree.path().toUtf8() + "/odd");
        const QByteArray& root = odd.Path();
        rawnames::WriteDocument(root + "/caf\xE9.kpt", "Cafe");
        rawnames::WriteDocument(root + "/\xC3\xA9t\xE9.kam", "Summer");
        rawnames::WriteFile(root + "/broken\x80\xBF.kpt", "garbage\n");
        rawnames::WriteDocument(root + "/dir\xFF/inner.kpt", "Inner");
        rawnames::WriteDocument(root + "/dir\xFF/\xE2\x82.kdw", "Cut short");
        FolderQueue queue;

        ScanDirectory(NativePath::FromBytes(root), "*.*", queue);
        QCOMPARE(queue.Entries().size(), size_t(1));
        QCOMPARE(queue.Front().Bytes(), root + "/dir\xFF");
        QCOMPARE(queue.Front().Text(), FsDecodeName(root + "/dir\xFF"));
        ScanDirectory(queue.Front(), "*.*", queue);

        QCOMPARE(RecordPathBytes(),
                 QByteArrayList({root + "/caf\xE9.kpt", root + "/dir\xFF/inner.kpt",
                                 root + "/dir\xFF/\xE2\x82.kdw", root + "/\xC3\xA9t\xE9.kam"}));
        QCOMPARE(ReadAll(ProgramLog()),
                 "File has created Error: " + root + "/broken\x80\xBF.kpt\r\n");
    }

    void twoUnreadableDocumentsGiveTwoLogLines() {
        fixtures::Server server;
        QTemporaryDir tree;
        const QString root = tree.path() + "/Konstruktion Ü";
        WriteBytes(root + "/broken.kpt", "garbage\n");
        WriteBytes(root + "/empty.kam", "");
        fixtures::WriteDocument(root + "/good.kdw", "Sheet");
        WriteBytes(ProgramLog(), "earlier line\r\n");
        FolderQueue queue;

        ScanDirectory(root, "*.*", queue);

        QCOMPARE(RecordPaths(), QStringList{root + "/good.kdw"});
        QCOMPARE(ReadAll(ProgramLog()),
                 "earlier line\r\n" + LogLines(InListingOrder(root, {"broken.kpt", "empty.kam"})));
    }

    void logGoesToTheStateFolderWhenTheProgramFolderCannotTakeIt() {
        fixtures::Server server;
        QTemporaryDir tree;
        WriteBytes(tree.filePath("broken.kpt"), "garbage\n");
        // Root may write anywhere, but nobody can append to a folder.
        QVERIFY(QDir().mkpath(ProgramLog()));
        FolderQueue queue;

        ScanDirectory(tree.path(), "*.*", queue);

        QCOMPARE(ReadAll(state->filePath("korvane-tessaly/Error.log")),
                 LogLines({tree.filePath("broken.kpt")}));
    }

    void aLogThatCannotBeWrittenStopsNothing() {
        fixtures::Server server;
        QTemporaryDir tree;
        WriteBytes(tree.filePath("a-broken.kpt"), "garbage\n");
        WriteBytes(tree.filePath("b-broken.kpt"), "garbage\n");
        fixtures::WriteDocument(tree.filePath("good.kpt"), "Good");
        QVERIFY(QDir().mkpath(ProgramLog()));
        QVERIFY(QDir().mkpath(state->filePath("korvane-tessaly/Error.log")));
        FolderQueue queue;

        ScanDirectory(tree.path(), "*.*", queue);

        QCOMPARE(RecordPaths(), QStringList{tree.filePath("good.kpt")});
    }

    // Error.log is the tool's own name: a link planted under it (to the user's shell start-up,
    // say) is not written through, nor is a named pipe waited for; the line goes to the log in the
    // state folder. A document whose name holds a line break or another control character is
    // logged with each such byte (and the backslash) written as \x and two hex digits, so that
    // each document gives one line and the log reads back as the exact path.
    void theLogFollowsNoLinkAndEscapesControlCharacters_data() {
        QTest::addColumn<QString>("planted");
        QTest::newRow("a link to the user's shell start-up as Error.log") << "link";
        QTest::newRow("a named pipe as Error.log") << "pipe";
    }

    void theLogFollowsNoLinkAndEscapesControlCharacters() {
        QFETCH(QString, planted);
        fixtures::Server server;
        QTemporaryDir tree;
        const QString startup = WriteBytes(tree.filePath("home/.bashrc"), "# start-up\n");
        if (planted == "link") {
            QVERIFY(QFile::link(startup, ProgramLog()));
        } else {
            QCOMPARE(::mkfifo(QFile::encodeName(ProgramLog()).constData(), 0666), 0);
        }
        const QString root = tree.filePath("designs");
        for (const char* name : {"x\ncd; touch PWNED #.kpt", "tab\there\x1B[31m.kpt",
                                 "back\\slash.kpt", "next\xC2\x85line.kpt"}) {
            WriteBytes(root + '/' + QString::fromUtf8(name), "garbage\n");
        }
        FolderQueue queue;

        bool hung = false;
        {
            const HangWatch watch(ProgramLog());
            ScanDirectory(root, "*.*", queue);
            hung = watch.HadToStepIn();
        }

        QVERIFY2(!hung, "the search hung on the named pipe");
        QCOMPARE(ReadAll(startup), QByteArray("# start-up\n"));
        const QByteArray folder = QFile::encodeName(root);
        QCOMPARE(ReadAll(state->filePath("korvane-tessaly/Error.log")),
                 "File has created Error: " + folder +
                     "/back\\x5Cslash.kpt\r\n"
                     "File has created Error: " +
                     folder +
                     "/next\\xC2\\x85line.kpt\r\n"
                     "File has created Error: " +
                     folder +
                     "/tab\\x09here\\x1B[31m.kpt\r\n"
                     "File has created Error: " +
                     folder + "/x\\x0Acd; touch PWNED #.kpt\r\n");
    }

    // The state folder and the log in it are the user's alone, whatever the umask; a folder and
    // a log an earlier version made with the usual modes are closed up.
    void theStateFolderAndItsLogArePrivate_data() {
        QTest::addColumn<bool>("earlier");
        QTest::newRow("made by this search") << false;
        QTest::newRow("made by an earlier version") << true;
    }

    void theStateFolderAndItsLogArePrivate() {
        QFETCH(bool, earlier);
        fixtures::Server server;
        QTemporaryDir tree;
        WriteBytes(tree.filePath("broken.kpt"), "garbage\n");
        QVERIFY(QDir().mkpath(ProgramLog()));  // the program's folder takes no log
        const QString folder = state->filePath("korvane-tessaly");
        const QString log = folder + "/Error.log";
        if (earlier) {
            WriteBytes(log, "earlier line\r\n");
            QCOMPARE(::chmod(QFile::encodeName(log).constData(), 0644), 0);
            QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
        }
        const mode_t umaskBefore = ::umask(0);
        FolderQueue queue;

        ScanDirectory(tree.path(), "*.*", queue);

        ::umask(umaskBefore);
        QCOMPARE(ModeOf(folder), mode_t(0700));
        QCOMPARE(ModeOf(log), mode_t(0600));
        QVERIFY(ReadAll(log).endsWith(LogLines({tree.filePath("broken.kpt")})));
    }

    // A folder's entries are taken in the order of their names without regard to case, as the
    // home platform lists a folder, whatever order the file system keeps them in.
    void aFolderIsTakenInNameOrder() {
        fixtures::Server server;
        QTemporaryDir tree;
        const QString root = tree.path();
        for (const char* name : {"e.kpt", "Bolt.kam", "d.kdw", "c.kpt", "a2.kpt", "_under.kpt",
                                 "A.kpt", "a10.kpt", "bolt.kam", "Zeta/", "alpha/", "beta/"}) {
            const QString path = root + '/' + name;
            if (path.endsWith('/')) {
                QVERIFY(QDir().mkpath(path));
            } else {
                fixtures::WriteDocument(path, QString(name));
            }
        }
        FolderQueue queue;

        ScanDirectory(root, "*.*", queue);

        QStringList documents;
        for (const char* name : {"A.kpt", "a10.kpt", "a2.kpt", "Bolt.kam", "bolt.kam", "c.kpt",
                                 "d.kdw", "e.kpt", "_under.kpt"}) {
            documents << root + '/' + name;
        }
        QCOMPARE(RecordPaths(), documents);
        QCOMPARE(Queue(queue), (QStringList{root + "/alpha", root + "/beta", root + "/Zeta"}));
    }

    // A tree far deeper than the longest path the system takes: each folder is listed relative
    // to its parent, so every level is searched to the bottom; a document whose path is too long
    // for the server to open is logged as any other document that cannot be opened.
    void aTreeDeeperThanThePathLimitIsSearchedToTheBottom() {
        constexpr int kDepth = 10000;
        fixtures::Server server;
        QTemporaryDir tree;
        const QList<int> levels{1, 1500, 3000, kDepth};
        const DeepTree deep(tree.path(), kDepth, levels);
        QVERIFY(deep.Made());
        const auto documentAt = [&](int level) { return deep.Folder(level) + "/part.kpt"; };

        QCOMPARE(SearchTree(tree.path()), kDepth + 1);

        QCOMPARE(RecordPaths(), (QStringList{documentAt(1), documentAt(1500)}));
        QCOMPARE(ReadAll(ProgramLog()), LogLines({documentAt(3000), documentAt(kDepth)}));
    }

    void aFolderThatCannotBeListedIsSkippedSilently_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("missing") << "missing";
        QTest::newRow("a file, not a folder") << "file";
        QTest::newRow("no permission") << "no permission";
    }

    void aFolderThatCannotBeListedIsSkippedSilently() {
        QFETCH(QString, kind);
        fixtures::Server server;
        QTemporaryDir tree;
        const QString folder = tree.filePath("designs");
        if (kind == "file") {
            WriteBytes(folder, "x.kpt\n");
        } else if (kind == "no permission") {
            if (::geteuid() == 0) {
                QSKIP("running as root, which may list any folder");
            }
            fixtures::WriteDocument(folder + "/a.kpt", "A");
            QFile::setPermissions(folder, {});
        }
        FolderQueue queue;

        ScanDirectory(folder, "*.*", queue);

        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(queue.IsEmpty());
        QCOMPARE(gFiles->Count(), qint16(0));
        QVERIFY(!QFile::exists(ProgramLog()));
    }

    void aFolderLinkedBackToItsOwnAncestorIsNotQueued() {
        fixtures::Server server;
        QTemporaryDir tree;
        const QString root = tree.path();
        const QString folder = root + "/a/b";
        QVERIFY(QDir().mkpath(folder + "/real"));
        QVERIFY(QDir().mkpath(root + "/c"));
        fixtures::MakeSymlink("../..", folder + "/up");
        fixtures::MakeSymlink(".", folder + "/self");
        fixtures::MakeSymlink(root + "/a", folder + "/back");
        fixtures::MakeSymlink(root + "/c", folder + "/side");
        FolderQueue queue;
        queue.Start(folder);

        ScanDirectory(queue.Front(), "*.*", queue);

        // "side" reaches a folder that is no ancestor of b: it is searched, like any other.
        QCOMPARE(Queue(queue), QStringList{folder} + InListingOrder(folder, {"real", "side"}));
    }

    // Twelve levels of folders, each with two links to the next level, would make 4,095 folder
    // visits and list the one document 2,048 times.
    void eachFolderOnDiskIsSearchedOncePerSearch() {
        fixtures::Server server;
        QTemporaryDir tree;
        const int levels = 12;
        const auto level = [&](int index) { return tree.filePath("level%1").arg(index); };
        for (int index = 0; index + 1 < levels; ++index) {
            QVERIFY(QDir().mkpath(level(index)));
            fixtures::MakeSymlink(level(index + 1), level(index) + "/left");
            fixtures::MakeSymlink(level(index + 1), level(index) + "/right");
        }
        fixtures::WriteDocument(level(levels - 1) + "/Deep.kpt", "Deep");

        for (int search = 1; search <= 2; ++search) {
            gFiles->Clear();
            QCOMPARE(SearchTree(level(0)), levels);
            QCOMPARE(gFiles->Count(), qint16(1));
        }
    }

    // A document is a file, not a folder: reached through two folders, it is listed twice.
    void aDocumentLinkedIntoTwoFoldersIsListedTwice() {
        fixtures::Server server;
        QTemporaryDir tree;
        fixtures::WriteDocument(tree.filePath("a/Gear.kpt"), "Gear");
        QVERIFY(QDir().mkpath(tree.filePath("b")));
        fixtures::MakeSymlink(tree.filePath("a/Gear.kpt"), tree.filePath("b/Gear.kpt"));
        QVERIFY(QFile::link(tree.filePath("a"), tree.filePath("b/again")));

        QCOMPARE(SearchTree(tree.path()), 3);  // b/again is folder a, searched already
        QStringList listed = RecordPaths();
        listed.sort();
        QCOMPARE(listed, QStringList({tree.filePath("a/Gear.kpt"), tree.filePath("b/Gear.kpt")}));
    }

    void aStopRequestBeforeTheScanEndsItAtOnce() {
        fixtures::Server server;
        QTemporaryDir tree;
        fixtures::WriteDocument(tree.filePath("a.kpt"), "A");
        QVERIFY(QDir().mkpath(tree.filePath("sub")));
        gStopSearch = true;
        FolderQueue queue;

        ScanDirectory(tree.path(), "*.*", queue);

        QVERIFY(queue.IsEmpty());
        QCOMPARE(gFiles->Count(), qint16(0));
    }

    void aStopDuringTheScanEndsItBeforeTheNextDocument() {
        fixtures::Server server;
        QTemporaryDir tree;
        const QString root = tree.path();
        QStringList names;
        for (int i = 0; i < 12; ++i) {
            const QString document = QString("d%1.kpt").arg(i);
            const QString folder = QString(i % 2 == 0 ? "a%1" : "f%1").arg(i);
            fixtures::WriteDocument(root + '/' + document, document);
            QVERIFY(QDir().mkpath(root + '/' + folder));
            names << document << folder;
        }
        const QStringList listing = InListingOrder(root, names);
        // Stop comes in the first yield, after the first entry, ".", which a listing gives first as
        // the home platform's does; the scan goes on until the next document file and queues the
        // folders it meets on the way.
        QTimer::singleShot(0, [] { gStopSearch = true; });
        FolderQueue queue;

        ScanDirectory(root, "*.*", queue);

        QStringList queued;
        for (qsizetype i = 0; i < listing.size() && !listing[i].endsWith(".kpt"); ++i) {
            queued << listing[i];
        }
        QVERIFY(!queued.isEmpty());
        QCOMPARE(RecordPaths(), QStringList());
        QCOMPARE(Queue(queue), queued);
        QVERIFY(gStopSearch);
    }

    void aFullListStopsTheScanAtTheFirstDocumentThatDoesNotFit() {
        fixtures::Server server;
        QTemporaryDir tree;
        for (const char* name : {"a.kpt", "b.kpt", "c.kpt"}) {
            fixtures::WriteDocument(tree.filePath(name), QString(name));
        }
        const QStringList listing = InListingOrder(tree.path(), {"a.kpt", "b.kpt", "c.kpt"});
        fixtures::FillList(clsFiles::kMaxRecords - 1);
        FolderQueue queue;
        try {
            ScanDirectory(tree.path(), "*.*", queue);
            QFAIL("a full list took another record");
        } catch (const CollectingStopped& error) {
            const QString message = QString::fromUtf8(error.what());
            QVERIFY2(message.contains("The list is full"), qPrintable(message));
            QVERIFY2(message.contains("stopped at \"" + listing[1] + '"'), qPrintable(message));
        }
        QCOMPARE(gFiles->Count(), qint16(clsFiles::kMaxRecords));
        QCOMPARE(RecordPaths().constLast(), listing[0]);
        QVERIFY(!QFile::exists(ProgramLog()));
    }

    // A whole search records the documents of several folders together: a list that they fill
    // still stops at the first document that does not fit, and one that cannot be read takes
    // no room.
    void aFullListStopsAWholeSearchAtTheFirstDocumentThatDoesNotFit() {
        fixtures::Server server;
        QTemporaryDir tree;
        const QString root = tree.path();
        fixtures::WriteDocument(root + "/a.kpt", "A");
        WriteBytes(root + "/s/b.kpt", "garbage\n");
        fixtures::WriteDocument(root + "/s/t/c.kpt", "C");
        fixtures::WriteDocument(root + "/s/t/u/d.kpt", "D");
        fixtures::FillList(clsFiles::kMaxRecords - 2);
        try {
            SearchTree(root);
            QFAIL("a full list took another record");
        } catch (const CollectingStopped& error) {
            const QString message = QString::fromUtf8(error.what());
            QVERIFY2(message.contains("stopped at \"" + root + "/s/t/u/d.kpt\""),
                     qPrintable(message));
        }
        QCOMPARE(gFiles->Count(), qint16(clsFiles::kMaxRecords));
        QCOMPARE(RecordPaths().mid(clsFiles::kMaxRecords - 2),
                 QStringList({root + "/a.kpt", root + "/s/t/c.kpt"}));
        QCOMPARE(ReadAll(ProgramLog()), LogLines({root + "/s/b.kpt"}));
    }

private:
    std::unique_ptr<QTemporaryDir> state;
};

QTEST_GUILESS_MAIN(ScanTest)
#include "tst_scan.moc"
