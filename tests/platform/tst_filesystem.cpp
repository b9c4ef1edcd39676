#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <stdexcept>

#include "FileSystem.h"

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
                                 FsWriteFileAtomically(path, [](int fd) -> QString {
                                     FsWriteAll(fd, "half", 4);
                                     throw std::runtime_error("cannot encode it");
                                 }));
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"report.txt"});
        QVERIFY(earlier.open(QIODevice::ReadOnly));
        QCOMPARE(earlier.readAll(), QByteArray("earlier"));
    }
};

QTEST_GUILESS_MAIN(FileSystemTest)
#include "tst_filesystem.moc"
