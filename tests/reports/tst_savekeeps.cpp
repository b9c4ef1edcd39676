// Saving over a report that others share: what a save keeps (owner, group, mode, ACL, extended
// attributes, links), where it writes in place because the folder refuses a new file, how a
// failed write in place puts the old bytes back, and that saves killed at random moments leave
// nothing the next save does not remove. Saves run through the tool's writer, in this process or,
// as another user, in a process of their own.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>
#include <algorithm>
#include <csignal>
#include <thread>

#include "../support/FileSizeLimit.h"
#include "../support/LineProcess.h"
#include "../support/RawNames.h"
#include "../support/TestFiles.h"
#include "FileFormats.h"
#include "FileNames.h"
#include "FileSystem.h"
#include "ListView.h"

using lineprocess::LineProcess;
using lineprocess::User;

namespace {
const QByteArray kEarlier = "earlier report\r\n";
constexpr uid_t kOtherUser = 1000;
constexpr gid_t kOtherGroup = 1000;

QByteArray Path8(const QString& path) {
    return QFile::encodeName(path);
}

struct stat StatusOf(const QString& path) {
    struct stat status {};
    ::lstat(Path8(path).constData(), &status);
    return status;
}

// The ACL as getfacl, a reader we did not write, prints it; "" without getfacl.
QString AclOf(const QString& path) {
    QProcess getfacl;
    getfacl.start(QStringLiteral("getfacl"), {QStringLiteral("--omit-header"), path});
    getfacl.waitForFinished();
    return QString::fromUtf8(getfacl.readAllStandardOutput());
}

bool SetAcl(const QString& entry, const QString& path) {
    return QProcess::execute(QStringLiteral("setfacl"), {QStringLiteral("-m"), entry, path}) == 0;
}

// The file's user attributes, name=value, sorted.
QStringList UserAttributes(const QString& path) {
    char names[4096];
    const ssize_t length = ::llistxattr(Path8(path).constData(), names, sizeof names);
    QStringList attributes;
    for (const QByteArray& name : QByteArray(names, qMax<ssize_t>(length, 0)).split('\0')) {
        if (name.startsWith("user.")) {
            char value[4096];
            const ssize_t size =
                ::lgetxattr(Path8(path).constData(), name.constData(), value, sizeof value);
            attributes << QString::fromUtf8(name + '=' + QByteArray(value, qMax<ssize_t>(size, 0)));
        }
    }
    attributes.sort();
    return attributes;
}

// The names in a folder as the system lists them, sorted: names that are not UTF-8 as well,
// which QDir leaves out.
QByteArrayList RawEntryNames(const QByteArray& folder) {
    QByteArrayList names;
    if (DIR* listing = ::opendir(folder.constData())) {
        while (const dirent* entry = ::readdir(listing)) {
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..") {
                names << name;
            }
        }
        ::closedir(listing);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The report's text as the saver writes it: its first field counts the saves.
QByteArray SavedReport(int rows, long save) {
    QByteArray report;
    for (int row = 0; row < rows; ++row) {
        const QByteArray number = QByteArray::number(row);
        report += "save " + QByteArray::number(save) + "|2024-05-06 07:08|part" + number +
                  ".kpt|/designs/a long folder name/for the report/" + number + "|Part " + number +
                  "|7\r\n";
    }
    return report;
}

}  // namespace

class SaveKeepsTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> scratch_;
    QString folder_;
    QString state_;
    std::unique_ptr<QWidget> window_;
    ListView* list_ = nullptr;

    QString PathOf(const QString& name) const { return FsJoin(folder_, name); }

    void Fill(int rows, long save) {
        list_->Clear();
        std::vector<ListItem> items;
        for (int row = 0; row < rows; ++row) {
            ListItem& item = items.emplace_back();
            item.key = QStringLiteral("K%1").arg(row);
            item.text = QStringLiteral("save %1").arg(save);
            item.subItems = {
                QStringLiteral("2024-05-06 07:08"), QStringLiteral("part%1.kpt").arg(row),
                QStringLiteral("/designs/a long folder name/for the report/%1").arg(row),
                QStringLiteral("Part %1").arg(row), QStringLiteral("7")};
        }
        list_->AddItems(std::move(items));
    }

    // Saves a report of `rows` rows in this process; the error, or "".
    QString Save(const NativePath& path, int rows = 3, long save = 1) {
        Fill(rows, save);
        try {
            WriteTextReport(*window_, *list_, path);
        } catch (const std::exception& error) {
            return QString::fromUtf8(error.what());
        }
        return {};
    }

    // The saver's environment, with a state folder of its own for `user`.
    QProcessEnvironment SaverEnvironment(const std::optional<User>& user) const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString own = scratch_->filePath(QStringLiteral("saver"));
        QDir().mkpath(own);
        if (user) {
            QTest::qVerify(::chown(Path8(own).constData(), user->uid, user->gid) == 0, "chown",
                           "the saver's own folder", __FILE__, __LINE__);
        }
        environment.insert(QStringLiteral("HOME"), own);
        environment.insert(QStringLiteral("XDG_STATE_HOME"), own + QStringLiteral("/state"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        return environment;
    }

    // Saves a report of `rows` rows in a process of its own, as `user` when given; its answer.
    QString SaveAs(const QString& path, const std::optional<User>& user, int rows = 3) {
        LineProcess saver(QStringLiteral(REPORT_SAVER),
                          {path, QString::number(rows), QStringLiteral("once")}, user,
                          SaverEnvironment(user));
        saver.Finish();
        return saver.LastLine(QStringLiteral("saved")) + saver.LastLine(QStringLiteral("failed"));
    }

private slots:
    void init() {
        scratch_ = std::make_unique<QTemporaryDir>();
        QVERIFY(scratch_->isValid());
        QCOMPARE(::chmod(Path8(scratch_->path()).constData(), 0755), 0);
        folder_ = scratch_->filePath(QStringLiteral("team"));
        state_ = scratch_->filePath(QStringLiteral("state"));
        QVERIFY(QDir().mkpath(folder_));
        qputenv("XDG_STATE_HOME", Path8(state_));
        window_ = std::make_unique<QWidget>();
        list_ = new ListView(window_.get());
    }

    void cleanup() {
        window_.reset();
        scratch_.reset();
    }

    // The report before the save: its owner, group and mode, an ACL entry or a user attribute;
    // the save by root keeps all of them and leaves nothing else in the folder.
    void aSaveKeepsWhatTheReportHas_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("another owner and group") << "owner";
        QTest::newRow("private report") << "private";
        QTest::newRow("an ACL entry for another user") << "acl";
        QTest::newRow("a user attribute") << "attribute";
    }

    void aSaveKeepsWhatTheReportHas() {
        QFETCH(QString, kind);
        const QString report = WriteBytes(PathOf(QStringLiteral("Report.txt")), kEarlier);
        const QByteArray path = Path8(report);
        QCOMPARE(::chmod(path.constData(), kind == QLatin1String("private") ? 0600 : 0640), 0);
        if (kind == QLatin1String("owner")) {
            if (!lineprocess::TestsRunAsRoot()) {
                QSKIP("only root can give a file to another user");
            }
            QCOMPARE(::chown(path.constData(), kOtherUser, kOtherGroup), 0);
            QCOMPARE(::chmod(path.constData(), 0664), 0);
        } else if (kind == QLatin1String("acl")) {
            if (QStandardPaths::findExecutable(QStringLiteral("setfacl")).isEmpty()) {
                QSKIP("setfacl (Debian package acl) is not installed");
            }
            QVERIFY2(SetAcl(QStringLiteral("u:%1:rw").arg(kOtherUser), report),
                     "the file system takes no ACL");
        } else if (kind == QLatin1String("attribute")) {
            const QByteArray value = "drawing office";
            QCOMPARE(::setxattr(path.constData(), "user.team", value.constData(), value.size(), 0),
                     0);
        }
        const struct stat before = StatusOf(report);
        const QString aclBefore = AclOf(report);
        const QStringList attributesBefore = UserAttributes(report);

        QCOMPARE(Save(report), QString());

        const struct stat after = StatusOf(report);
        QCOMPARE(ReadAll(report), SavedReport(3, 1));
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(after.st_gid, before.st_gid);
        QCOMPARE(after.st_mode, before.st_mode);
        QCOMPARE(AclOf(report), aclBefore);
        QCOMPARE(UserAttributes(report), attributesBefore);
        QCOMPARE(FolderEntryNames(folder_), QStringList{"Report.txt"});
    }

    // A member of the team's group saves over a report of the group's owner in the team folder:
    // the report keeps its owner, group and mode, and the owner can still write it.
    void aGroupMemberKeepsTheReportsOwner() {
        if (!lineprocess::TestsRunAsRoot()) {
            QSKIP("needs root to act as two users");
        }
        QCOMPARE(::chown(Path8(folder_).constData(), kOtherUser, kOtherGroup), 0);
        QCOMPARE(::chmod(Path8(folder_).constData(), 0775), 0);
        const QString report = WriteBytes(PathOf(QStringLiteral("Report.txt")), kEarlier);
        QCOMPARE(::chown(Path8(report).constData(), kOtherUser, kOtherGroup), 0);
        QCOMPARE(::chmod(Path8(report).constData(), 0664), 0);
        const User member{lineprocess::kNobody, lineprocess::kNogroup, {kOtherGroup}};

        QCOMPARE(SaveAs(report, member), QStringLiteral("saved"));

        const struct stat after = StatusOf(report);
        QCOMPARE(ReadAll(report), SavedReport(3, 1));
        QCOMPARE(after.st_uid, kOtherUser);
        QCOMPARE(after.st_gid, kOtherGroup);
        QCOMPARE(after.st_mode & 07777, mode_t(0664));
        QCOMPARE(FolderEntryNames(folder_), QStringList{"Report.txt"});
    }

    // The report's name is a link, or one of the file's two names: the save writes the file the
    // link names, and both names of a file see the new report, as an editor saves.
    void aSaveWritesTheFileALinkNames_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("symbolic link to a report in another folder") << "link";
        QTest::newRow("hard link: the report has a second name") << "hard link";
    }

    void aSaveWritesTheFileALinkNames() {
        QFETCH(QString, kind);
        const QString elsewhere = scratch_->filePath(QStringLiteral("archive/Report.txt"));
        WriteBytes(elsewhere, kEarlier);
        const QString report = PathOf(QStringLiteral("Report.txt"));
        if (kind == QLatin1String("link")) {
            QVERIFY(QFile::link(QStringLiteral("../archive/Report.txt"), report));
        } else {
            QCOMPARE(::link(Path8(elsewhere).constData(), Path8(report).constData()), 0);
        }
        const struct stat before = StatusOf(elsewhere);

        QCOMPARE(Save(report), QString());

        QCOMPARE(ReadAll(elsewhere), SavedReport(3, 1));
        QCOMPARE(ReadAll(report), SavedReport(3, 1));
        if (kind == QLatin1String("link")) {
            QCOMPARE(QFileInfo(report).symLinkTarget(), QFileInfo(elsewhere).absoluteFilePath());
        } else {
            QCOMPARE(StatusOf(report).st_ino, before.st_ino);
            QCOMPARE(StatusOf(elsewhere).st_ino, before.st_ino);
            QCOMPARE(StatusOf(report).st_nlink, nlink_t(2));
        }
        QCOMPARE(FolderEntryNames(folder_), QStringList{"Report.txt"});
        QCOMPARE(FolderEntryNames(QFileInfo(elsewhere).absolutePath()), QStringList{"Report.txt"});
        QCOMPARE(FolderEntryNames(state_ + QStringLiteral("/korvane-tessaly")), QStringList());
    }

    // A report whose folder and name are not UTF-8 is saved under their bytes whichever way the
    // save goes: a new file, over an earlier one, through the user's link to another such name,
    // in place over a file with a second name. The caption, and the message of a save that
    // fails, name it by a text that gives those bytes back.
    void aNameThatIsNotUtf8IsSavedUnderItsBytes_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("new report") << "new";
        QTest::newRow("earlier report replaced") << "replaced";
        QTest::newRow("link to a report in another odd folder") << "link";
        QTest::newRow("report with a second name, written in place") << "hard link";
        QTest::newRow("folder that does not exist") << "no folder";
    }

    void aNameThatIsNotUtf8IsSavedUnderItsBytes() {
        QFETCH(QString, kind);
        const rawnames::Tree odd(Path8(folder_) + "/dir\xFF");
        const QByteArray folder = kind == "no folder" ? odd.Path() + "/gone\xE9" : odd.Path();
        const QByteArray report = folder + "/list\xE9 \x80.txt";
        const QByteArray target = odd.Path() + "/archive\xFE/r\xE9port.txt";
        const QByteArray second = odd.Path() + "/second\xE8.txt";
        if (kind == "replaced" || kind == "hard link") {
            rawnames::WriteFile(report, kEarlier);
        }
        if (kind == "hard link") {
            QCOMPARE(::link(report.constData(), second.constData()), 0);
        }
        if (kind == "link") {
            rawnames::WriteFile(target, kEarlier);
            QCOMPARE(::symlink("archive\xFE/r\xE9port.txt", report.constData()), 0);
        }

        const QString error = Save(NativePath::FromBytes(report));

        if (kind == "no folder") {
            QVERIFY2(FsEncodeName(error).startsWith("Cannot write \"" + report + "\": "),
                     qPrintable(error));
            return;
        }
        QCOMPARE(error, QString());
        QCOMPARE(rawnames::ReadFile(kind == "link" ? target : report), SavedReport(3, 1));
        QCOMPARE(FsEncodeName(window_->windowTitle()), FsEncodeName(kReportTitlePrefix) + report);
        struct stat status {};
        QCOMPARE(::lstat(report.constData(), &status), 0);
        QCOMPARE(S_ISLNK(status.st_mode), kind == "link");
        if (kind == "hard link") {
            QCOMPARE(rawnames::ReadFile(second), SavedReport(3, 1));
            QCOMPARE(status.st_nlink, nlink_t(2));
        }
        QByteArrayList expected = {"list\xE9 \x80.txt"};
        if (kind == "link") {
            expected << "archive\xFE";
        } else if (kind == "hard link") {
            expected << "second\xE8.txt";
        }
        std::sort(expected.begin(), expected.end());
        QCOMPARE(RawEntryNames(odd.Path()), expected);
        QCOMPARE(FolderEntryNames(state_ + QStringLiteral("/korvane-tessaly")), QStringList());
    }

    // A link that another user put under the report's name is not followed: the report would
    // land in whatever file of the user's it names. The save is refused and both stay.
    void aLinkAnotherUserMadeIsNotFollowed() {
        if (!lineprocess::TestsRunAsRoot()) {
            QSKIP("needs root to make a link of another user");
        }
        const QString privateFile =
            WriteBytes(scratch_->filePath(QStringLiteral("own/notes")), "the user's own notes\n");
        const QString report = PathOf(QStringLiteral("Report.txt"));
        QVERIFY(QFile::link(privateFile, report));
        QCOMPARE(::lchown(Path8(report).constData(), lineprocess::kNobody, lineprocess::kNogroup),
                 0);

        const QString error = Save(report);

        QVERIFY2(error.contains(QStringLiteral("it is a link that another user made")),
                 qPrintable(error));
        QCOMPARE(ReadAll(privateFile), QByteArray("the user's own notes\n"));
        QVERIFY(QFileInfo(report).isSymLink());
    }

    // Where the folder takes no new file the report is written in place, after a backup copy
    // that lies beside it or, where the folder refuses that too, in the user's state folder; a
    // name too long for the hidden name of a new file is written in place as well. Each save
    // leaves just the report.
    void aSaveWritesInPlaceWhereTheFolderRefusesANewFile_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("writable report in a folder the user cannot write") << "closed folder";
        QTest::newRow("world-writable report in a sticky folder") << "sticky folder";
        QTest::newRow("existing report with a name of 250 bytes") << "long name";
        QTest::newRow("new report with a name of 255 bytes") << "longest new name";
    }

    void aSaveWritesInPlaceWhereTheFolderRefusesANewFile() {
        QFETCH(QString, kind);
        const bool asOtherUser = kind.endsWith(QLatin1String("folder"));
        if (asOtherUser && !lineprocess::TestsRunAsRoot()) {
            QSKIP("needs root to act as another user");
        }
        const int nameLength = kind == QLatin1String("longest new name") ? 255 : 250;
        const QString name = asOtherUser ? QStringLiteral("Report.txt")
                                         : QString(nameLength - 4, QLatin1Char('r')) + ".txt";
        const QString report = PathOf(name);
        if (kind != QLatin1String("longest new name")) {
            WriteBytes(report, kEarlier);
            QCOMPARE(::chmod(Path8(report).constData(), 0666), 0);
        }
        QCOMPARE(::chmod(Path8(folder_).constData(),
                         kind == QLatin1String("sticky folder") ? 01777 : 0755),
                 0);

        const QString error = asOtherUser ? QString() : Save(report);
        const QString answer =
            asOtherUser ? SaveAs(report, User{lineprocess::kNobody, lineprocess::kNogroup, {}})
                        : (error.isEmpty() ? QStringLiteral("saved") : error);

        QCOMPARE(answer, QStringLiteral("saved"));
        QCOMPARE(ReadAll(report), SavedReport(3, 1));
        QCOMPARE(FolderEntryNames(folder_), QStringList{name});
        QCOMPARE(StatusOf(report).st_uid, ::geteuid());
        const QString stateFolder =
            asOtherUser ? scratch_->filePath(QStringLiteral("saver/state")) : state_;
        QCOMPARE(FolderEntryNames(stateFolder + QStringLiteral("/korvane-tessaly")), QStringList());
    }

    // A write in place that fails half-way (the file may not grow past its size limit) puts the
    // report's old bytes back and says so; the backup goes.
    void aFailedWriteInPlacePutsTheOldBytesBack() {
        const QString report = WriteBytes(PathOf(QStringLiteral("Report.txt")), kEarlier);
        const QString second = PathOf(QStringLiteral("Second name.txt"));
        QCOMPARE(::link(Path8(report).constData(), Path8(second).constData()), 0);

        QString error;
        {
            const FileSizeLimit limit(4096);
            error = Save(report, 1000);
        }

        QVERIFY2(error.contains(QStringLiteral("File too large")), qPrintable(error));
        QVERIFY2(error.contains(QStringLiteral("the earlier content of the file was put back")),
                 qPrintable(error));
        QCOMPARE(ReadAll(report), kEarlier);
        QCOMPARE(StatusOf(report).st_nlink, nlink_t(2));
        QCOMPARE(FolderEntryNames(folder_), (QStringList{"Report.txt", "Second name.txt"}));
    }

    // What saves that were cut off left goes with the next save of that report: the user's own
    // files under its hidden names beside it and backups in the state folder, made before this
    // save and held by no process. A file made since, another report's and other names stay.
    void leftoversOfSavesThatWereCutOffGoWithTheNextSave() {
        const QString report = WriteBytes(PathOf(QStringLiteral("Report.txt")), kEarlier);
        const QString backups = state_ + QStringLiteral("/korvane-tessaly");
        const auto plant = [](const QString& path) {
            WriteBytes(path, "left behind\n");
            QVERIFY(SetTimesAnHourBack(path));
        };
        plant(PathOf(QStringLiteral(".Report.txt.Aa1Bb2")));
        plant(PathOf(QStringLiteral(".Report.txt.Zz9Yy8")));
        plant(FsJoin(backups, QStringLiteral(".backup.Qq4Rr5")));
        WriteBytes(PathOf(QStringLiteral(".Report.txt.Gg7Hh8")), "new\n");
        plant(PathOf(QStringLiteral(".Other.txt.Ii9Jj0")));
        plant(PathOf(QStringLiteral(".Report.txt.longer1")));

        QCOMPARE(Save(report), QString());

        QCOMPARE(FolderEntryNames(folder_), (QStringList{".Other.txt.Ii9Jj0", ".Report.txt.Gg7Hh8",
                                                         ".Report.txt.longer1", "Report.txt"}));
        QCOMPARE(FolderEntryNames(backups), QStringList());
    }

    // Saves of another instance of the tool, of a report of some megabytes, each killed with
    // SIGKILL at a random moment, 50 times: the next save leaves the folder and the state folder
    // with the report alone. The report is replaced by a new file, or, while it has a second
    // name, written in place after a backup copy.
    void savesKilledAtAnyMomentLeaveNothingTheNextSaveDoesNotRemove_data() {
        QTest::addColumn<bool>("inPlace");
        QTest::newRow("replaced by a new file") << false;
        QTest::newRow("written in place") << true;
    }

    void savesKilledAtAnyMomentLeaveNothingTheNextSaveDoesNotRemove() {
        QFETCH(bool, inPlace);
        constexpr int kKills = 50;
        constexpr int kRows = 60000;
        const QString report = WriteBytes(PathOf(QStringLiteral("Report.txt")), kEarlier);
        QStringList names{"Report.txt"};
        if (inPlace) {
            QCOMPARE(
                ::link(Path8(report).constData(), Path8(PathOf("Report copy.txt")).constData()), 0);
            names.prepend(QStringLiteral("Report copy.txt"));
        }
        const quint32 seed = QRandomGenerator::global()->generate();
        qInfo("seed %u", seed);
        QRandomGenerator random(seed);
        for (int kill = 0; kill < kKills; ++kill) {
            LineProcess saver(QStringLiteral(REPORT_SAVER),
                              {report, QString::number(kRows), QStringLiteral("loop")},
                              std::nullopt, SaverEnvironment(std::nullopt));
            QVERIFY2(saver.WaitForLine(QStringLiteral("saved ")), qPrintable(saver.Said()));
            std::this_thread::sleep_for(std::chrono::microseconds(random.bounded(60000)));
            saver.Kill();
        }

        // A save that starts after those, as the next save of the tool does.
        QCOMPARE(SaveAs(report, std::nullopt, kRows), QStringLiteral("saved"));

        QCOMPARE(ReadAll(report), SavedReport(kRows, 1));
        QCOMPARE(FolderEntryNames(folder_), names);
        QCOMPARE(
            FolderEntryNames(scratch_->filePath(QStringLiteral("saver/state/korvane-tessaly"))),
            QStringList());
    }
};

QTEST_MAIN(SaveKeepsTest)
#include "tst_savekeeps.moc"
