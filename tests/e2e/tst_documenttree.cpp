// Edit > Find in the real window on folder trees that hold trouble: link loops, a huge file, a
// pipe, dangling links, files and folders that cannot be read, names with blanks and letters
// beyond ASCII. The search ends, searches each folder once, lists every good document once per
// folder that holds it, and logs each bad one.

#include <sys/stat.h>
#include <unistd.h>
#include <QTest>

#include "E2eSupport.h"
#include "FileSystem.h"
#include "Reservation.h"
#include "Win32FileAPI.h"
#include "clsFiles.h"

namespace {
const QString kNotice = QStringLiteral(
    "The search of Korvane files should be done in the scope of your active project file.");
constexpr qint64 kBigFileBytes = 100LL * 1024 * 1024;

// The error log in the program's folder, else in the state folder (where the program's folder
// cannot be written).
QByteArray ErrorLog() {
    return ReadAll(FsJoin(FsProgramFolder(), kErrorLogName)) +
           ReadAll(qEnvironmentVariable("XDG_STATE_HOME") + "/korvane-tessaly/" + kErrorLogName);
}

// The documents of the error log below `root`, relative to it; other tests share the log.
QStringList LoggedUnder(const QString& root) {
    const QString prefix = QStringLiteral("File has created Error: ");
    QStringList logged;
    for (const QString& line : QString::fromLocal8Bit(ErrorLog()).split("\r\n")) {
        if (line.startsWith(prefix + root + '/')) {
            logged << QDir(root).relativeFilePath(line.mid(prefix.size()));
        }
    }
    logged.sort();
    return logged;
}

// Each row's document relative to `root`, with its browser name: "path=name".
QStringList ListedUnder(const ListView& list, const QString& root) {
    QStringList listed;
    for (int row = 1; row <= list.Count(); ++row) {
        listed << QDir(root).relativeFilePath(FsJoin(list.SubItem(row, 3), list.SubItem(row, 2))) +
                      '=' + list.SubItem(row, 4);
    }
    listed.sort();
    return listed;
}

void Link(const QString& target, const QString& link) {
    QDir().mkpath(QFileInfo(link).path());
    fixtures::MakeSymlink(target, link);
}

// A document whose display name is its path below the tree, so a row shows where it came from.
void Document(const QString& root, const QString& relative) {
    fixtures::WriteDocument(root + '/' + relative, relative);
}

bool RunsAsRoot() {
    return ::geteuid() == 0;
}
}  // namespace

class DocumentTreeTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        scratch = std::make_unique<QTemporaryDir>();
        QVERIFY(scratch->isValid());
        qputenv("XDG_STATE_HOME", scratch->filePath("state").toLocal8Bit());
        window.Begin(scratch->filePath("home"));
        QVERIFY(window.Start());
        DialogScript::ClearShown();
    }

    void cleanup() {
        // A folder made unreadable must not keep the scratch folder from going.
        ::chmod(QFile::encodeName(scratch->path() + "/Tree/Locked").constData(), 0755);
        window.End();
    }

    void findOnATroubledTree_data() {
        QTest::addColumn<QString>("trouble");
        QTest::addColumn<QStringList>("listed");  // besides Good.kpt
        QTest::addColumn<QStringList>("logged");
        QTest::newRow("a link back to an ancestor folder")
            << "ancestor loop" << QStringList{"sub/Deep.kpt=sub/Deep.kpt"} << QStringList{};
        QTest::newRow("two folders linking to each other")
            << "mutual links" << QStringList{"a/A.kpt=a/A.kpt", "b/B.kpt=b/B.kpt"} << QStringList{};
        QTest::newRow("a part linked into a second folder")
            << "linked part" << QStringList{"a/A.kpt=a/A.kpt", "b/A.kpt=a/A.kpt"} << QStringList{};
        QTest::newRow("a 100 MB file named big.kpt")
            << "big file" << QStringList{} << QStringList{"big.kpt"};
        QTest::newRow("a link to a part that is gone")
            << "dangling link" << QStringList{} << QStringList{"gone.kpt"};
        QTest::newRow("a named pipe with a part's name")
            << "pipe" << QStringList{} << QStringList{"pipe.kpt"};
        QTest::newRow("blanks and letters beyond ASCII")
            << "names"
            << QStringList{"Gehäuse Ø20/Welle mit Nut.kpt=Gehäuse Ø20/Welle mit Nut.kpt",
                           "Ünïcödé Baugruppe.kam=Ünïcödé Baugruppe.kam",
                           "日本/部品 一.kdw=日本/部品 一.kdw"}
            << QStringList{};
        QTest::newRow("a file without read permission")
            << "unreadable file" << QStringList{} << QStringList{"Secret.kpt"};
        QTest::newRow("a folder without permission")
            << "unreadable folder" << QStringList{} << QStringList{};
    }

    void findOnATroubledTree() {
        QFETCH(QString, trouble);
        QFETCH(QStringList, listed);
        QFETCH(QStringList, logged);
        if (trouble.startsWith("unreadable") && RunsAsRoot()) {
            QSKIP("running as root, which reads every file and folder whatever its permissions");
        }
        const QString root = scratch->filePath("Tree");
        Document(root, "Good.kpt");
        MakeTrouble(root, trouble);

        DialogScript::AnswerButton(BoxAnswer::OK);  // the notice
        DialogScript::Answer(ScriptedAnswer::File(root));
        window->mnuDocumentsSearch->trigger();

        listed << "Good.kpt=Good.kpt";
        listed.sort();
        QCOMPARE(ListedUnder(*window->ListViewFiles, root), listed);
        QCOMPARE(gFiles->Count(), qint16(listed.size()));
        QCOMPARE(LoggedUnder(root), logged);
        QCOMPARE(e2e::TakeMessages(), QStringList{kNotice});
        QVERIFY(window->ListBoxDirs.IsEmpty());
        QVERIFY(!window->mnuStopDocumentsSearch->isEnabled());
        QVERIFY(window->mnuDocumentsSearch->isEnabled());
        QVERIFY(window->mnuSave->isEnabled());
        QCOMPARE(window->StatusPanel1->text(), "User name: " + gCheckOutUser);
    }

private:
    static void MakeTrouble(const QString& root, const QString& trouble) {
        if (trouble == "ancestor loop") {
            Document(root, "sub/Deep.kpt");
            Link("..", root + "/sub/loop");
            Link(root, root + "/sub/again/top");
        } else if (trouble == "mutual links") {
            Document(root, "a/A.kpt");
            Document(root, "b/B.kpt");
            Link("../b", root + "/a/x");
            Link("../a", root + "/b/y");
        } else if (trouble == "linked part") {
            Document(root, "a/A.kpt");
            Link("../a/A.kpt", root + "/b/A.kpt");
        } else if (trouble == "big file") {
            QFile big(root + "/big.kpt");
            QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(kBigFileBytes));
        } else if (trouble == "dangling link") {
            Link("missing.kpt", root + "/gone.kpt");
        } else if (trouble == "pipe") {
            QCOMPARE(::mkfifo(QFile::encodeName(root + "/pipe.kpt").constData(), 0644), 0);
        } else if (trouble == "names") {
            for (const QString name :
                 {"Gehäuse Ø20/Welle mit Nut.kpt", "Ünïcödé Baugruppe.kam", "日本/部品 一.kdw"}) {
                Document(root, name);
            }
        } else if (trouble == "unreadable file") {
            Document(root, "Secret.kpt");
            QVERIFY(QFile::setPermissions(root + "/Secret.kpt", QFileDevice::WriteOwner));
        } else if (trouble == "unreadable folder") {
            Document(root, "Locked/Hidden.kpt");
            QCOMPARE(::chmod(QFile::encodeName(root + "/Locked").constData(), 0), 0);
        }
    }

    std::unique_ptr<QTemporaryDir> scratch;
    StartedWindow window;
};

QTEST_MAIN(DocumentTreeTest)
#include "tst_documenttree.moc"
