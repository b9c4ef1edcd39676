#include <sys/stat.h>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <stdexcept>

#include "../support/RawNames.h"
#include "FileSystem.h"
#include "FolderListing.h"

class FileSystemTest : public QObject {
    Q_OBJECT
private slots:
    // A content writer that raises, as the text report does when one of its encoding threads
    // fails, passes the exception on and leaves the earlier file as it was, with nothing beside.
    void aWriterThatRaisesLeavesNothingBehind() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath("report.txt");
        QFile earlier(path);
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("earlier");
        earlier.close();

        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 FsWriteFileAtomically(path, [](int fd) -> FsResult<> {
                                     static_cast<void>(FsWriteAll(fd, "half", 4));
                                     throw std::runtime_error("cannot encode it");
                                 }));
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"report.txt"});
        QVERIFY(earlier.open(QIODevice::ReadOnly));
        QCOMPARE(earlier.readAll(), QByteArray("earlier"));
    }

    // The user's state folder comes from the variables' bytes: a home or state folder whose
    // name is not UTF-8 is the folder made, private, and the one the tool's files go into.
    void theStateFolderKeepsTheBytesOfItsVariables_data() {
        QTest::addColumn<QByteArray>("stateHome");
        QTest::addColumn<QByteArray>("home");
        QTest::addColumn<QByteArray>("expected");  // below the scratch folder
        QTest::newRow("XDG_STATE_HOME") << QByteArray("/st\xE9te") << QByteArray("/unused")
                                        << QByteArray("/st\xE9te/korvane-tessaly");
        QTest::newRow("HOME, with a separator at its end")
            << QByteArray() << QByteArray("/h\xFFme/")
            << QByteArray("/h\xFFme/.local/state/korvane-tessaly");
        QTest::newRow("HOME, where XDG_STATE_HOME is not absolute")
            << QByteArray("relative") << QByteArray("/h\xFFme")
            << QByteArray("/h\xFFme/.local/state/korvane-tessaly");
    }

    void theStateFolderKeepsTheBytesOfItsVariables() {
        QFETCH(QByteArray, stateHome);
        QFETCH(QByteArray, home);
        QFETCH(QByteArray, expected);
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const rawnames::Tree tree(QFile::encodeName(scratch.path()) + "/tree");
        const QByteArray savedState = qgetenv("XDG_STATE_HOME");
        const QByteArray savedHome = qgetenv("HOME");
        const auto restore = qScopeGuard([&] {
            for (const auto& [name, value] :
                 {std::pair{"XDG_STATE_HOME", savedState}, std::pair{"HOME", savedHome}}) {
                value.isNull() ? qunsetenv(name) : qputenv(name, value);
            }
        });
        qputenv("XDG_STATE_HOME", stateHome.startsWith('/') ? tree.Path() + stateHome : stateHome);
        qputenv("HOME", tree.Path() + home);

        const NativePath state = FsStateFolder();

        QCOMPARE(state.Bytes(), tree.Path() + expected);
        struct stat status {};
        QCOMPARE(::stat(state.Data(), &status), 0);
        QVERIFY(S_ISDIR(status.st_mode));
        QCOMPARE(status.st_mode & 07777, mode_t(0700));
        QVERIFY(FsAppendToFile(state.Joined(QStringLiteral("Error.log")), "a line\n"));
        QCOMPARE(rawnames::ReadFile(tree.Path() + expected + "/Error.log"), QByteArray("a line\n"));
    }

    // The file dialogs list a folder by the listing the search takes: in the order of the names
    // without regard to case (names alike but for case by their bytes), whatever order the file
    // system keeps them in.
    void aFolderIsListedInNameOrder() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        for (const char* name : {"e.kpt", "Bolt.kam", "d.kdw", "c.kpt", "a2.kpt", "_under.kpt",
                                 "A.kpt", "a10.kpt", "bolt.kam", "Zeta/", "alpha/", "beta/"}) {
            const QString path = folder.filePath(QString::fromUtf8(name));
            if (path.endsWith('/')) {
                QVERIFY(QDir().mkpath(path));
            } else {
                QFile file(path);
                QVERIFY(file.open(QIODevice::WriteOnly));
            }
        }

        const FolderContents contents = FsListFolder(folder.path());

        QVERIFY(contents.listed);
        QStringList names;
        for (const FolderEntry& entry : contents.entries) {
            names << entry.name + (entry.isFolder ? "/" : "");
        }
        QCOMPARE(names,
                 (QStringList{"A.kpt", "a10.kpt", "a2.kpt", "alpha/", "beta/", "Bolt.kam",
                              "bolt.kam", "c.kpt", "d.kdw", "e.kpt", "Zeta/", "_under.kpt"}));
    }

    // A folder that cannot be listed gives the system's reason, which the file dialog shows.
    void aFolderThatCannotBeListedSaysWhy_data() {
        QTest::addColumn<QString>("relativePath");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << "gone"
                                 << "No such file or directory";
        QTest::newRow("a file") << "plain.kpt"
                                << "Not a directory";
        QTest::newRow("below a file") << "plain.kpt/inner"
                                      << "Not a directory";
    }

    void aFolderThatCannotBeListedSaysWhy() {
        QFETCH(QString, relativePath);
        QFETCH(QString, reason);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QFile plain(folder.filePath("plain.kpt"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();

        const FolderContents contents = FsListFolder(folder.filePath(relativePath));

        QVERIFY(!contents.listed);
        QCOMPARE(contents.error, reason);
        QVERIFY(contents.entries.empty());
    }
};

QTEST_GUILESS_MAIN(FileSystemTest)
#include "tst_filesystem.moc"
