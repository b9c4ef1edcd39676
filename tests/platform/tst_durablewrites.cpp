// Whether every write of the tool is on the disk before it counts: the new file's own content is
// synced before the file takes its name, the folder after, and a file written in place is synced
// with its new content, its backup copy before the file is touched. Every fsync goes through the
// file layer's one sync call, which the test watches.

#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <optional>
#include <vector>

#include "../support/TestFiles.h"
#include "FilePlacing.h"
#include "FileSystem.h"

namespace {

// What one sync made durable, and what the watched name named at that moment.
struct Sync {
    dev_t device = 0;
    ino_t inode = 0;
    bool folder = false;
    QByteArray content;               // of a file, as it was synced
    std::optional<ino_t> namedThen;   // the file the watched name named, if any
    QByteArray contentUnderNameThen;  // and its content
};

QString watchedName;
std::vector<Sync> syncs;

QByteArray ContentOf(int fd) {
    QByteArray content;
    char piece[4096];
    for (off_t at = 0;;) {
        const ssize_t count = ::pread(fd, piece, sizeof piece, at);
        if (count <= 0) {
            return content;
        }
        content.append(piece, count);
        at += count;
    }
}

int WatchedSync(int fd) {
    Sync seen;
    struct stat status {};
    if (::fstat(fd, &status) == 0) {
        seen.device = status.st_dev;
        seen.inode = status.st_ino;
        seen.folder = S_ISDIR(status.st_mode);
    }
    if (!seen.folder) {
        seen.content = ContentOf(fd);
    }
    struct stat named {};
    if (::lstat(QFile::encodeName(watchedName).constData(), &named) == 0) {
        seen.namedThen = named.st_ino;
        seen.contentUnderNameThen = ReadAll(watchedName);
    }
    syncs.push_back(seen);
    return ::fsync(fd);
}

ino_t InodeOf(const QString& path) {
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

// The first sync of a file with this content; -1 when none.
qsizetype FirstSyncOf(const QByteArray& content) {
    for (size_t i = 0; i < syncs.size(); ++i) {
        if (!syncs[i].folder && syncs[i].content == content) {
            return qsizetype(i);
        }
    }
    return -1;
}

const QByteArray kEarlier = "earlier content\n";
const QByteArray kNew = "the new content, longer than the earlier one\n";

}  // namespace

class DurableWritesTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        QVERIFY(folder_.isValid());
        syncs.clear();
        FsSetSyncCall(WatchedSync);
    }
    void cleanup() { FsSetSyncCall(nullptr); }

    // Each way the tool puts a new file in place: its own files, a report the user chose (new,
    // or replacing one by a rename that keeps everything), and the run's held copy.
    void aNewFileIsSyncedBeforeItTakesItsNameAndTheFolderAfter_data() {
        QTest::addColumn<QString>("way");
        QTest::addColumn<bool>("earlier");  // a file has the name already
        QTest::newRow("own file, new") << "own" << false;
        QTest::newRow("own file, replacing one") << "own" << true;
        QTest::newRow("report, new") << "report" << false;
        QTest::newRow("report, replacing one") << "report" << true;
        QTest::newRow("held copy, new") << "held" << false;
        QTest::newRow("held copy, replacing one") << "held" << true;
    }

    void aNewFileIsSyncedBeforeItTakesItsNameAndTheFolderAfter() {
        QFETCH(QString, way);
        QFETCH(bool, earlier);
        watchedName = folder_.filePath(QStringLiteral("written.kpj"));
        if (earlier) {
            WriteBytes(watchedName, kEarlier);
        }
        syncs.clear();

        QVERIFY(Write(way, watchedName));

        const ino_t placed = InodeOf(watchedName);
        QCOMPARE(ReadAll(watchedName), kNew);
        const qsizetype fileSynced = FirstSyncOf(kNew);
        QVERIFY2(fileSynced >= 0, "the new file's content was never synced");
        const Sync& file = syncs[size_t(fileSynced)];
        QCOMPARE(file.inode, placed);
        QVERIFY2(file.namedThen != placed, "the file was synced only after it took its name");
        const ino_t folder = InodeOf(folder_.path());
        bool folderSyncedAfterNaming = false;
        for (size_t i = size_t(fileSynced) + 1; i < syncs.size(); ++i) {
            folderSyncedAfterNaming =
                folderSyncedAfterNaming ||
                (syncs[i].folder && syncs[i].inode == folder && syncs[i].namedThen == placed);
        }
        QVERIFY2(folderSyncedAfterNaming, "the folder was not synced once the name was given");
        if (way == QLatin1String("held")) {
            FsDeleteUnheldFile(watchedName, [](const QByteArray&) { return true; });
        }
    }

    // A report with another name (a hard link) is written into the file itself: its backup copy
    // is on the disk before the file is emptied, and the file is synced with its new content.
    void aFileWrittenInPlaceIsSyncedAfterItsBackup() {
        watchedName = folder_.filePath(QStringLiteral("linked report.txt"));
        WriteBytes(watchedName, kEarlier);
        QVERIFY(::link(QFile::encodeName(watchedName).constData(),
                       QFile::encodeName(folder_.filePath(QStringLiteral("other name.txt")))
                           .constData()) == 0);
        const ino_t report = InodeOf(watchedName);
        syncs.clear();

        QVERIFY(Write(QStringLiteral("report"), watchedName));

        QCOMPARE(InodeOf(watchedName), report);
        QCOMPARE(ReadAll(watchedName), kNew);
        const qsizetype backupSynced = FirstSyncOf(kEarlier);
        QVERIFY2(backupSynced >= 0, "no backup copy was synced");
        QVERIFY(syncs[size_t(backupSynced)].inode != report);
        QCOMPARE(syncs[size_t(backupSynced)].contentUnderNameThen, kEarlier);
        const qsizetype reportSynced = FirstSyncOf(kNew);
        QVERIFY2(reportSynced > backupSynced, "the new content was not synced after the backup");
        QCOMPARE(syncs[size_t(reportSynced)].inode, report);
    }

private:
    static bool Write(const QString& way, const QString& path) {
        if (way == QLatin1String("own")) {
            return bool(FsWriteFileAtomically(path, kNew));
        }
        if (way == QLatin1String("report")) {
            return bool(FsSaveFile(
                path, [](int fd) { return FsWriteAll(fd, kNew.constData(), kNew.size()); }));
        }
        const FsPlacement placed = FsPlaceHeldFile(
            path, kNew, 0600, [](const QByteArray&) { return true; }, std::chrono::milliseconds(0));
        return placed.outcome == FsPlacement::Outcome::Placed;
    }

    QTemporaryDir folder_;
};

QTEST_GUILESS_MAIN(DurableWritesTest)
#include "tst_durablewrites.moc"
