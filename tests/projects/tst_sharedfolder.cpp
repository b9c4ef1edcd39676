// The temporary project in a folder that teammates can write: a teammate's process that plants
// links over every new entry, pipes and devices planted where a run reads, runs killed at random
// moments, and two members' runs in one semi-isolated Library folder.

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDirIterator>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTest>
#include <thread>

#include "../support/HangWatch.h"
#include "../support/LineProcess.h"
#include "../support/ProjectFixtures.h"
#include "Dialogs.h"
#include "FileNames.h"
#include "FileSystem.h"
#include "ProjectFiles.h"
#include "Tools.h"

using lineprocess::LineProcess;
using lineprocess::User;
using projectfixtures::ProjectHome;

namespace {
const QByteArray kSingleUser = "[Project Defaults]\nMultiUser=Single User\n";
// What a run that was cut off leaves: a copy with the tool's mark.
const QByteArray kMarkedLeftover =
    "[Project Defaults]\nMultiUser=Shared\n[Korvane Tessaly]\nTemporary Copy Of=/earlier/run.kpj\n";

// A project file of about `bytes` bytes: the entries the run changes, then notes.
QByteArray LargeProject(const QByteArray& head, qsizetype bytes) {
    QByteArray project = head + "[Workspace]\nWorkspace=/data/work\n[Notes]\n";
    for (int line = 0; project.size() < bytes; ++line) {
        project += "Note" + QByteArray::number(line) + "=" + QByteArray(60, 'n') + '\n';
    }
    return project;
}

QByteArray SemiIsolatedIncluding(const QString& included) {
    return "[Project Defaults]\nMultiUser=Semi-Isolated\n[Included Path File]\nIncluded Pathfile=" +
           included.toUtf8() + '\n';
}

// The teammate: another user where the tests run as root.
std::optional<User> Teammate() {
    if (!lineprocess::TestsRunAsRoot()) {
        return std::nullopt;
    }
    return User{lineprocess::kNobody, lineprocess::kNogroup, {}};
}

// Lets the teammate reach a folder under the test's root and write it, as a team share is.
void ShareWithTeammate(const ProjectHome& home, const QString& share) {
    QVERIFY(QDir().mkpath(share));
    QCOMPARE(::chmod(QFile::encodeName(home.Root()).constData(), 0711), 0);
    QCOMPARE(::chmod(QFile::encodeName(share).constData(), 0777), 0);
}

// Every regular file under the folder, links not followed, that holds `secret`.
QStringList FilesHolding(const QString& folder, const QByteArray& secret) {
    QStringList holding;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat status {};
        if (::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode) &&
            ReadAll(path).contains(secret)) {
            holding << path;
        }
    }
    return holding;
}

// The error of a run's start steps, or "" when they went through.
QString StartError() {
    try {
        StartProjectRun();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

void MakePipe(const QString& path) {
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0666), 0);
}

QProcessEnvironment ServerEnvironment(const QString& home) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KORVANE_MIRROW_HOME"), home);
    environment.insert(QStringLiteral("HOME"), home);
    environment.remove(QStringLiteral("KORVANE_MIRROW_DATABASE"));
    return environment;
}
}  // namespace

class SharedFolderTest : public QObject {
    Q_OBJECT

private slots:
    void init() { DialogScript::Start(); }
    void cleanup() { DialogScript::Stop(); }

    // A teammate's process watches the share and renames a link to the user's private key over
    // every entry that appears there, or over each that has the name of a hidden copy. Whatever
    // the race gives, the run works with its own copy or stops with a message, and the key never
    // lands in a file of the share.
    void aPlantedLinkNeverBringsAPrivateFileIntoTheShare_data() {
        QTest::addColumn<bool>("semiIsolated");
        QTest::addColumn<QString>("attacked");
        for (const auto& [semiIsolated, project] :
             {std::pair{false, "single-user project in the share"},
              std::pair{true, "semi-isolated project including the share's Library.kpj"}}) {
            QTest::addRow("%s, every new entry", project) << semiIsolated << "*";
            QTest::addRow("%s, hidden copies", project) << semiIsolated << ".Temp$$$00.kpj.??????";
        }
    }

    void aPlantedLinkNeverBringsAPrivateFileIntoTheShare() {
        QFETCH(bool, semiIsolated);
        QFETCH(QString, attacked);
        constexpr int kRuns = 10;
        ProjectHome home;
        const QString share = home.Path(QStringLiteral("share"));
        ShareWithTeammate(home, share);
        const QByteArray secret = "-----BEGIN PRIVATE KEY----- " +
                                  QByteArray::number(QRandomGenerator::global()->generate64());
        const QString key = home.Write(QStringLiteral("victim/id"), secret + '\n');
        QCOMPARE(::chmod(QFile::encodeName(key).constData(), 0600), 0);
        QCOMPARE(::chmod(QFile::encodeName(home.Path(QStringLiteral("victim"))).constData(), 0700),
                 0);
        const QByteArray project = LargeProject(kSingleUser, 1024 * 1024);
        if (semiIsolated) {
            const QString library = home.Write(QStringLiteral("share/Library.kpj"), project);
            gSelectedProject =
                home.Register(QStringLiteral("own/Semi.kpj"), SemiIsolatedIncluding(library));
        } else {
            gSelectedProject = home.Register(QStringLiteral("share/Workbench.kpj"), project);
        }
        LineProcess teammate(QStringLiteral(LINK_PLANTER), {share, key, attacked}, Teammate());
        QVERIFY2(teammate.WaitForLine(QStringLiteral("watching")), qPrintable(teammate.Said()));

        // Each run finds the copy that an earlier instance's run, which was cut off, left, so
        // that it takes the copy's name under a hidden name first.
        const QString leftover = FsJoin(share, kTempProjectName);
        int refused = 0;
        for (int run = 0; run < kRuns; ++run) {
            QFile::remove(leftover);
            WriteBytes(leftover, kMarkedLeftover);
            gTempProject.clear();
            const QString error = StartError();
            if (!error.isEmpty()) {
                ++refused;
                QVERIFY2(error.contains(share), qPrintable(error));
            }
            QCOMPARE(FilesHolding(share, secret), QStringList());
            EndProjectRun();
            QCOMPARE(FilesHolding(share, secret), QStringList());
        }

        QVERIFY(teammate.Finish());
        const QString planted = teammate.LastLine(QStringLiteral("planted "));
        QVERIFY2(planted.mid(8).toInt() > 0, qPrintable(teammate.Said()));
        qInfo("%d of %d runs stopped; the teammate %s links", refused, kRuns, qPrintable(planted));
        QCOMPARE(ReadAll(key), secret + '\n');
        struct stat keyStatus {};
        QCOMPARE(::stat(QFile::encodeName(key).constData(), &keyStatus), 0);
        QCOMPARE(keyStatus.st_mode & 07777, mode_t(0600));
    }

    // A named pipe, a device or an oversized file where a run reads stops the run at once with a
    // message naming the file, instead of hanging it or reading without end.
    void aPipeOrDeviceWhereARunReadsStopsTheRun_data() {
        QTest::addColumn<QString>("planted");
        QTest::addColumn<QString>("named");
        QTest::addColumn<QString>("reason");
        QTest::newRow("named pipe under the copy's name")
            << "pipe as copy"
            << "share/Temp$$$00.kpj"
            << "a file of that name that is not a regular file is in the way";
        QTest::newRow("shared project replaced by a named pipe") << "pipe as project"
                                                                 << "share/Team.kpj"
                                                                 << "it is not a regular file";
        QTest::newRow("included project file is a named pipe") << "pipe as included"
                                                               << "share/Library.kpj"
                                                               << "it is not a regular file";
        QTest::newRow("included project file is a link to a device") << "device as included"
                                                                     << "share/Library.kpj"
                                                                     << "it is not a regular file";
        QTest::newRow("included project file of 17 MB")
            << "large included"
            << "share/Library.kpj"
            << "the file has 17825792 bytes, more than 16 MB";
    }

    void aPipeOrDeviceWhereARunReadsStopsTheRun() {
        QFETCH(QString, planted);
        QFETCH(QString, named);
        QFETCH(QString, reason);
        ProjectHome home;
        const QString library = home.Path(QStringLiteral("share/Library.kpj"));
        const QString pipe = home.Path(named);
        if (planted == QLatin1String("pipe as copy")) {
            gSelectedProject = home.Register(QStringLiteral("share/Workbench.kpj"), kSingleUser);
            MakePipe(pipe);
        } else if (planted == QLatin1String("pipe as project")) {
            gSelectedProject = home.Register(QStringLiteral("share/Team.kpj"),
                                             "[Project Defaults]\nMultiUser=Shared\n");
            QVERIFY(QFile::remove(gSelectedProject));
            MakePipe(gSelectedProject);
        } else {
            gSelectedProject =
                home.Register(QStringLiteral("own/Semi.kpj"), SemiIsolatedIncluding(library));
            if (planted == QLatin1String("pipe as included")) {
                MakePipe(library);
            } else if (planted == QLatin1String("device as included")) {
                QVERIFY(QDir().mkpath(home.Path(QStringLiteral("share"))));
                QVERIFY(QFile::link(QStringLiteral("/dev/zero"), library));
            } else {
                home.Write(QStringLiteral("share/Library.kpj"),
                           LargeProject(kSingleUser, 17 * 1024 * 1024).left(17 * 1024 * 1024));
            }
        }
        QString error;
        bool steppedIn = false;
        {
            const HangWatch watch(pipe);
            error = StartError();
            steppedIn = watch.HadToStepIn();
        }

        QVERIFY2(!steppedIn, "the run hung on the named pipe");
        QVERIFY2(error.contains(QLatin1Char('"') + pipe + QLatin1Char('"')), qPrintable(error));
        QVERIFY2(error.contains(reason), qPrintable(error));
        QVERIFY(gTempProject.isEmpty());
        // The end steps put the selected project back; a pipe is refused there too, and the
        // server stays on the project it falls back to.
        const bool pipeSelected = planted == QLatin1String("pipe as project");
        bool endRefused = false;
        try {
            EndProjectRun();
        } catch (const MirrowError& refusal) {
            endRefused = refusal.Description().contains(reason);
        }
        QCOMPARE(endRefused, pipeSelected);
        QCOMPARE(QFileInfo(home.Path(QStringLiteral("share/Temp$$$00.kpj"))).isFile(), false);
        QCOMPARE(ProjectHome::Active(), pipeSelected ? home.FallbackProject() : gSelectedProject);
    }

    // What runs that were cut off left under the copy's hidden names goes with the next run in
    // that folder: the user's own files of such a name, made before this run and held by no
    // process. Another user's, one a live run holds, one made since this run started and other
    // names stay.
    void leftoversOfRunsThatWereCutOffGoWithTheNextRun() {
        ProjectHome home;
        gSelectedProject = home.Register(QStringLiteral("a/Workbench.kpj"), kSingleUser);
        const auto plant = [&](const QString& name) {
            const QString path = home.Write(QStringLiteral("a/") + name, "left behind\n");
            QTest::qVerify(SetTimesAnHourBack(path), "SetTimesAnHourBack(path)", "", __FILE__,
                           __LINE__);
            return path;
        };
        plant(QStringLiteral(".Temp$$$00.kpj.Aa1Bb2"));
        plant(QStringLiteral(".Temp$$$00.kpj.Zz9Yy8"));
        const QString held = plant(QStringLiteral(".Temp$$$00.kpj.Cc3Dd4"));
        const QString recent = home.Write(QStringLiteral("a/.Temp$$$00.kpj.Gg7Hh8"), "new\n");
        plant(QStringLiteral(".Temp$$$00.kpj.longer1"));
        plant(QStringLiteral(".Other.kpj.Ii9Jj0"));
        QStringList kept{
            QStringLiteral(".Other.kpj.Ii9Jj0"), QStringLiteral(".Temp$$$00.kpj.Cc3Dd4"),
            QStringLiteral(".Temp$$$00.kpj.Gg7Hh8"), QStringLiteral(".Temp$$$00.kpj.longer1")};
        if (lineprocess::TestsRunAsRoot()) {
            const QString others = plant(QStringLiteral(".Temp$$$00.kpj.Ee5Ff6"));
            QCOMPARE(::lchown(QFile::encodeName(others).constData(), lineprocess::kNobody,
                              lineprocess::kNogroup),
                     0);
            kept << QStringLiteral(".Temp$$$00.kpj.Ee5Ff6");
        }
        const int holder = ::open(QFile::encodeName(held).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(holder >= 0);
        const auto release = qScopeGuard([holder] { ::close(holder); });
        QCOMPARE(::flock(holder, LOCK_EX), 0);
        Q_UNUSED(recent);

        StartProjectRun();
        EndProjectRun();

        kept << QStringLiteral("Workbench.kpj");
        kept.sort();
        QCOMPARE(FolderEntryNames(home.Path(QStringLiteral("a"))), kept);
    }

    // Runs of another instance of the tool, each killed with SIGKILL at a random moment while it
    // makes and removes copies of a project of a megabyte, 50 times: the next run leaves the
    // folder with the user's files alone.
    void runsKilledAtAnyMomentLeaveNothingTheNextRunDoesNotRemove() {
        constexpr int kKills = 50;
        ProjectHome home;
        const QByteArray project = LargeProject(kSingleUser, 1024 * 1024);
        gSelectedProject = home.Register(QStringLiteral("share/Workbench.kpj"), project);
        const quint32 seed = QRandomGenerator::global()->generate();
        qInfo("seed %u", seed);
        QRandomGenerator random(seed);
        int killedAfterRuns = 0;
        for (int kill = 0; kill < kKills; ++kill) {
            LineProcess other(QStringLiteral(RUN_HOLDER),
                              {QStringLiteral("loop"), gSelectedProject}, std::nullopt,
                              ServerEnvironment(home.HomeFolder()));
            QVERIFY2(other.WaitForLine(QStringLiteral("run ")), qPrintable(other.Said()));
            std::this_thread::sleep_for(std::chrono::microseconds(random.bounded(20000)));
            other.Kill();
            killedAfterRuns += other.Lines().size();
        }
        qInfo("killed 50 times, after %d runs in all", killedAfterRuns);

        // A run that starts after those, as the next run of the tool does.
        LineProcess next(QStringLiteral(RUN_HOLDER), {QStringLiteral("hold"), gSelectedProject},
                         std::nullopt, ServerEnvironment(home.HomeFolder()));
        QVERIFY2(next.WaitForLine(QStringLiteral("ready")), qPrintable(next.Said()));
        next.Send("go");
        QVERIFY2(next.WaitForLine(QStringLiteral("done")), qPrintable(next.Said()));
        QVERIFY(next.Finish());

        QCOMPARE(FolderEntryNames(home.Path(QStringLiteral("share"))),
                 QStringList{"Workbench.kpj"});
        QCOMPARE(ReadAll(gSelectedProject), project);
    }

    // Two members work in one semi-isolated Library folder. While one member's run lasts, the
    // other's run waits a moment, then stops, naming who holds the folder, and leaves that
    // run's copy as it is; once that run has ended, the other member's run goes through.
    void aRunInAnotherProcessHoldsItsFolderUntilItEnds() {
        ProjectHome home;
        const QString share = home.Path(QStringLiteral("Library"));
        ShareWithTeammate(home, share);
        const QString library = home.Write(QStringLiteral("Library/Library.kpj"), kSingleUser);
        const QString otherHome = home.Path(QStringLiteral("member"));
        QVERIFY(QDir().mkpath(otherHome));
        const QString otherProject =
            home.Write(QStringLiteral("member/Semi.kpj"), SemiIsolatedIncluding(library));
        const std::optional<User> member = Teammate();
        if (member) {
            QCOMPARE(::chown(QFile::encodeName(otherHome).constData(), member->uid, member->gid),
                     0);
        }
        gSelectedProject =
            home.Register(QStringLiteral("own/Semi.kpj"), SemiIsolatedIncluding(library));
        const QString copy = home.Path(QStringLiteral("Library/Temp$$$00.kpj"));

        LineProcess other(QStringLiteral(RUN_HOLDER), {QStringLiteral("hold"), otherProject},
                          member, ServerEnvironment(otherHome));
        QVERIFY2(other.WaitForLine(QStringLiteral("ready")), qPrintable(other.Said()));
        const QByteArray othersCopy = ReadAll(copy);
        QVERIFY(othersCopy.contains(FsEncodeName(library)));

        const QString error = StartError();
        QVERIFY2(error.contains(QLatin1Char('"') + copy + QLatin1Char('"')), qPrintable(error));
        const QString holder =
            QString::fromLocal8Bit(::getpwuid(member ? member->uid : ::geteuid())->pw_name);
        QVERIFY2(error.contains(QStringLiteral("a check-out or check-in run of ") + holder),
                 qPrintable(error));
        QVERIFY(gTempProject.isEmpty());
        EndProjectRun();
        QCOMPARE(ReadAll(copy), othersCopy);

        other.Send("go");
        QVERIFY2(other.WaitForLine(QStringLiteral("done")), qPrintable(other.Said()));
        QVERIFY(other.Finish());
        QVERIFY(!QFileInfo::exists(copy));

        StartProjectRun();
        QCOMPARE(gTempProject, copy);
        QCOMPARE(gServer->ProjectType(), kProjectShared);
        EndProjectRun();
        QCOMPARE(FolderEntryNames(share), QStringList{"Library.kpj"});
    }
};

QTEST_GUILESS_MAIN(SharedFolderTest)
#include "tst_sharedfolder.moc"
