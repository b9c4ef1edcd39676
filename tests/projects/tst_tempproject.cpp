/*
 * Drives project runs against throw-away project trees and checks the copy's bytes, the active
 * project and the user's files before, during and after. A test builds a ProjectHome, puts a path
 * into gSelectedProject and calls StartProjectRun, which leaves the path of the project in use in
 * gTempProject. EndProjectRun then makes the selected project active again and removes the copy,
 * also being called after a failed start. The exit tests skip the run, set gStartProject and
 * gTempProject themselves and call ApplyExitRule. Since all of this goes through globals, the
 * order of set-up, start, checks and end matters in each test.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTest>

#include "../support/ProjectFixtures.h"
#include "../support/RawNames.h"
#include "../support/SmallDisk.h"
#include "Dialogs.h"
#include "FileNames.h"
#include "FileSystem.h"
#include "ProjectFiles.h"
#include "Tools.h"

using projectfixtures::ProjectHome;

namespace {
// Compared word for word with the dialog's text in MessagesShown, so a changed wording in the tool
// has to be changed here too.
const QString kIncludeMissing = QStringLiteral("Include file missing for semi-isolated mode.");
// What a cut-off run leaves behind: a copy with the tool's mark.
const QByteArray kMarkedLeftover =
    "[Project Defaults]\nMultiUser=Shared\n[Korvane Tessaly]\nTemporary Copy Of=/earlier/run.kpj\n";
// A user's own project that merely has the copy's name.
const QByteArray kUsersOwnProject = "[Project Defaults]\nMultiUser=Shared\nName=Mine\n";

// The copy as the run leaves it: its mark appended as a section of its own, after a blank line.
QByteArray WithCopyMark(const QByteArray& copy, const QString& source) {
    // CRLF is looked for first because such a text also contains a CR; testing for CR first would
    // give a CRLF project lone CR line ends in its mark.
    const QByteArray lineEnd = copy.contains("\r\n") ? "\r\n" : copy.contains('\r') ? "\r" : "\n";
    // `copy` has to end with a line end of its own, so that the one added here makes the blank
    // line: "x=1\r\n" becomes "x=1\r\n\r\n[Korvane Tessaly]\r\n" and so on.
    return copy + lineEnd + "[Korvane Tessaly]" + lineEnd + "Temporary Copy Of=" + source.toUtf8() +
           lineEnd;
}

// Takes its own copy of the project because replace() changes the array in place. A project
// without the placeholder comes back unchanged, so rows without an included file can pass through
// here too.
QByteArray WithIncluded(QByteArray project, const QString& included) {
    return project.replace("%INCLUDED%", included.toUtf8());
}

// Why StartProjectRun failed; "" when it did not.
QString StartRunFailure() {
    // Only a ProjectError becomes text. An exception of another type leaves this function and
    // fails the test, as a run should refuse a project with nothing but that type.
    try {
        StartProjectRun();
    } catch (const ProjectError& failure) {
        return failure.Description();
    }
    return {};
}

// Counts only dialogs that match in text, icon, buttons and title. A dialog with the right text
// but another icon is left out, which the caller notices by also comparing the total number of
// dialogs.
int MessagesShown(const QString& text) {
    int count = 0;
    for (const ShownDialog& dialog : DialogScript::Shown()) {
        if (dialog.text == text && dialog.icon == BoxIcon::Information &&
            dialog.buttons == BoxButtons::OK && dialog.title == kBoxTitle) {
            ++count;
        }
    }
    return count;
}
}  // namespace

// Qt Test runs each private slot as a test; one with a partner ending in _data runs once for each
// row which that partner adds.
class tst_TempProject : public QObject {
    Q_OBJECT

private slots:
    // Called before every row, not just once for each test function. The tests compare absolute
    // numbers of shown dialogs, so each row relies on starting with a fresh record.
    void init() { DialogScript::Start(); }
    // Qt Test calls this after a failed row as well, so the script is stopped whichever check
    // ended the row.
    void cleanup() { DialogScript::Stop(); }

    void runOnEveryProjectType_data();
    void runOnEveryProjectType();
    void failedRunLeavesSelectedProjectActive_data();
    void failedRunLeavesSelectedProjectActive();
    void aSourceWhosePathHoldsALineBreakGetsNoCopy();
    void aUtf16ProjectIsCopiedInUtf16_data();
    void aUtf16ProjectIsCopiedInUtf16();
    void aProjectWhoseNameIsNotUtf8IsCopiedBesideIt();
    void copyTakesTheProjectsMode_data();
    void copyTakesTheProjectsMode();
    void fullDiskWhileTheCopyIsMade();
    void exitRule_data();
    void exitRule();
    void exitRuleDeletesCopyWhenStartProjectIsGone();
    void deleteTempProject_data();
    void deleteTempProject();
};

// The selected project lies in folder a, the file it may include in folder b ("%INCLUDED%" in
// the project stands for that file's path). `copyIn` is the folder where the run's copy must be,
// empty when the run uses the project itself.
void tst_TempProject::runOnEveryProjectType_data() {
    QTest::addColumn<QByteArray>("project");
    QTest::addColumn<QByteArray>("included");
    QTest::addColumn<QString>("leftover");
    QTest::addColumn<QString>("copyIn");
    QTest::addColumn<QByteArray>("copy");
    QTest::addColumn<int>("messages");

    // A null array, not merely an empty one: the test asks isNull() to decide whether to write the
    // included file, so an empty but non-null value would create an empty file in folder b.
    const QByteArray none;
    // The workspace section stands between two others, so the expected copy shows both that it is
    // cut out with its blank line and that the sections around it stay.
    const QByteArray singleWithWorkspace =
        "[Project Defaults]\r\nMultiUser=Single User\r\nName=P\r\n\r\n[Workspace]\r\n"
        "Workspace=/data/work\r\n\r\n[Other]\r\nx=1\r\n";
    // The multi-user entry is not the first one here, so its value must be changed where it stands
    // without moving the entry.
    const QByteArray singleWithoutWorkspace =
        "[Project Defaults]\nName=P\nMultiUser=Single User\n[Other]\nx=1\n";
    const QByteArray sharedCopyWithoutWorkspace =
        "[Project Defaults]\nName=P\nMultiUser=Shared\n[Other]\nx=1\n";
    const QByteArray semiIncluding =
        "[Project Defaults]\nMultiUser=Semi-Isolated\n[Included Path File]\n"
        "Included Pathfile=%INCLUDED%\n";
    const QByteArray includedWithWorkspace =
        "[Project Defaults]\nMultiUser=Single User\n[Workspace]\nWorkspace=/w\n";

    // Three changes are expected: the multi-user value becomes Shared in place, the workspace
    // section goes, and its path comes back as a workgroup search path in a new section at the
    // end, after a blank line and with the file's own CRLF.
    QTest::newRow("single user with workspace")
        << singleWithWorkspace << none << ""
        << "a"
        << QByteArray(
               "[Project Defaults]\r\nMultiUser=Shared\r\nName=P\r\n\r\n[Other]\r\nx=1\r\n\r\n"
               "[Workgroup Search Paths]\r\nWorkgroup=/data/work\r\n")
        << 0;
    // Without a workspace there is nothing to carry over, so the copy gets no search path section,
    // not even an empty one.
    QTest::newRow("single user without workspace") << singleWithoutWorkspace << none << ""
                                                   << "a" << sharedCopyWithoutWorkspace << 0;
    // A project that lacks the entry counts as single user. The new entry goes directly after the
    // last entry of its section, before the blank line; placed after that line it would stand
    // apart from its section's entries.
    QTest::newRow("single user without multi-user entry")
        << QByteArray("[Project Defaults]\nName=P\n\n[Workspace]\nWorkspace=/w\n") << none << ""
        << "a"
        << QByteArray(
               "[Project Defaults]\nName=P\nMultiUser=Shared\n\n[Workgroup Search Paths]\n"
               "Workgroup=/w\n")
        << 0;
    // With CR as the only line end, a reader that splits at LF would take the whole project for
    // one line and find neither section.
    QTest::newRow("single user with lone CR line ends")
        << QByteArray(
               "[Project Defaults]\rMultiUser=Single User\rName=P\r\r[Workspace]\r"
               "Workspace=/data/work\r\r[Other]\rx=1\r")
        << none << ""
        << "a"
        << QByteArray(
               "[Project Defaults]\rMultiUser=Shared\rName=P\r\r[Other]\rx=1\r\r"
               "[Workgroup Search Paths]\rWorkgroup=/data/work\r")
        << 0;
    // The byte FC is not valid UTF-8. Decoding the project as UTF-8 and encoding it again would
    // replace it, so the row checks that it survives both in a line left alone and in the path
    // that moves.
    QTest::newRow("single user with a Latin-1 workspace")
        << QByteArray(
               "[Project Defaults]\nMultiUser=Single User\nOwner=J\xFCrgen\n[Workspace]\n"
               "Workspace=/data/J\xFCrgen\n")
        << none << ""
        << "a"
        << QByteArray(
               "[Project Defaults]\nMultiUser=Shared\nOwner=J\xFCrgen\n\n"
               "[Workgroup Search Paths]\nWorkgroup=/data/J\xFCrgen\n")
        << 0;
    QTest::newRow("marked leftover copy replaced") << singleWithoutWorkspace << none << "file"
                                                   << "a" << sharedCopyWithoutWorkspace << 0;
    // Writing through the link would put the copy's text into victim.kpj. The link itself has to
    // be replaced by a real file, and the comparison of user files is there to show that its
    // target was not touched.
    QTest::newRow("link planted under the copy's name replaced")
        << singleWithoutWorkspace << none << "link"
        << "a" << sharedCopyWithoutWorkspace << 0;
    // The project already has the type the run needs, so it is used directly. With `copyIn` empty
    // the `copy` column is not compared.
    QTest::newRow("shared") << QByteArray("[Project Defaults]\nMultiUser=Shared\n") << none << ""
                            << "" << none << 0;
    // The included file is the one copied, so the copy lies beside it in folder b. Unlike a
    // single-user project's copy, it keeps the workspace section and changes only the multi-user
    // value.
    QTest::newRow("semi-isolated including a file in another folder")
        << semiIncluding << includedWithWorkspace << ""
        << "b" << QByteArray("[Project Defaults]\nMultiUser=Shared\n[Workspace]\nWorkspace=/w\n")
        << 0;
    // A missing or empty entry is only reported: one dialog appears and the run goes on with the
    // project itself. An entry that names a file which does not exist makes the run fail instead,
    // as a row of the next test shows.
    QTest::newRow("semi-isolated without included file")
        << QByteArray("[Project Defaults]\nMultiUser=Semi-Isolated\n") << none << ""
        << "" << none << 1;
    QTest::newRow("semi-isolated with empty included file entry")
        << QByteArray(
               "[Project Defaults]\nMultiUser=Semi-Isolated\n[Included Path File]\n"
               "Included Pathfile=\n")
        << none << ""
        << "" << none << 1;
    // The value begins like plain Semi-Isolated but means another mode. Matching only the
    // beginning would bring up the dialog about the include file, and this row expects none.
    QTest::newRow("semi-isolated no checkout")
        << QByteArray("[Project Defaults]\nMultiUser=Semi-Isolated no checkout\n") << none << ""
        << "" << none << 0;
    QTest::newRow("Cendra") << QByteArray("[Project Defaults]\nMultiUser=Cendra\n") << none << ""
                            << "" << none << 0;
}

void tst_TempProject::runOnEveryProjectType() {
    QFETCH(QByteArray, project);
    QFETCH(QByteArray, included);
    QFETCH(QString, leftover);
    QFETCH(QString, copyIn);
    QFETCH(QByteArray, copy);
    QFETCH(int, messages);

    ProjectHome home;
    const QString includedPath = home.Path(QStringLiteral("b/included.kpj"));
    if (!included.isNull()) {
        home.Write(QStringLiteral("b/included.kpj"), included);
    }
    // The included file's path depends on where this row's tree lies, so the placeholder can only
    // be filled in now and not in the data table.
    const QString projectPath =
        home.Register(QStringLiteral("a/project.kpj"), WithIncluded(project, includedPath));
    const QString victim = home.Write(QStringLiteral("victim.kpj"), "[Project Defaults]\n");
    const QString besideProject = home.Path(QStringLiteral("a/Temp$$$00.kpj"));
    if (leftover == QLatin1String("file")) {
        home.Write(QStringLiteral("a/Temp$$$00.kpj"), kMarkedLeftover);
    } else if (leftover == QLatin1String("link")) {
        QVERIFY(QFile::link(victim, besideProject));
    }
    // Taken after the leftover is in place and before the run. The comparison made while the copy
    // exists can only hold if UserFiles leaves out files of the copy's name.
    const auto userFiles = home.UserFiles();
    gSelectedProject = projectPath;

    StartProjectRun();

    const QString expectedRunProject =
        copyIn.isEmpty() ? projectPath : home.Path(copyIn + QStringLiteral("/Temp$$$00.kpj"));
    QCOMPARE(gTempProject, expectedRunProject);
    QCOMPARE(ProjectHome::Active(), expectedRunProject);
    if (!copyIn.isEmpty()) {
        // Reading follows links, so the byte comparison below could succeed through a link to
        // another file; this check rules that out first.
        QVERIFY(!QFileInfo(gTempProject).isSymLink());
        // The mark names the file the copy was made from, which is the included file in folder b
        // and not the selected project when the copy lies there.
        const QString source = copyIn == QLatin1String("b") ? includedPath : projectPath;
        QCOMPARE(ReadAll(gTempProject), WithCopyMark(copy, source));
        QVERIFY(IsTemporaryCopy(gTempProject));
        QCOMPARE(gServer->ProjectType(), kProjectShared);
    } else {
        QVERIFY(!QFileInfo::exists(besideProject));
        QVERIFY(!QFileInfo::exists(home.Path(QStringLiteral("b/Temp$$$00.kpj"))));
    }
    QCOMPARE(MessagesShown(kIncludeMissing), messages);
    // The total is compared as well, so a dialog with any other text, icon or title also fails the
    // row.
    QCOMPARE(DialogScript::Shown().size(), messages);
    QCOMPARE(home.UserFiles(), userFiles);

    EndProjectRun();

    QVERIFY(!QFileInfo::exists(besideProject));
    QVERIFY(!QFileInfo::exists(home.Path(QStringLiteral("b/Temp$$$00.kpj"))));
    QVERIFY(QFileInfo::exists(projectPath));
    QCOMPARE(ProjectHome::Active(), projectPath);
    // Ending the run removes the file but leaves its path in gTempProject, so code that runs
    // afterwards must not take a filled gTempProject to mean that the file exists.
    QCOMPARE(gTempProject, expectedRunProject);
    QCOMPARE(home.UserFiles(), userFiles);
}

// `obstacle` is set up in folder a before the run: a read-only folder a, a read-only leftover
// copy, a user's own project or a folder under the copy's name. Every row's run must fail with an
// error naming `named` (a path relative to the root) and `reason`.
void tst_TempProject::failedRunLeavesSelectedProjectActive_data() {
    QTest::addColumn<QString>("projectName");
    QTest::addColumn<QByteArray>("project");
    QTest::addColumn<QString>("includedName");
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<QString>("named");
    QTest::addColumn<QString>("reason");

    const QByteArray single = "[Project Defaults]\nMultiUser=Single User\n";
    const QByteArray semi =
        "[Project Defaults]\nMultiUser=Semi-Isolated\n[Included Path File]\n"
        "Included Pathfile=%INCLUDED%\n";

    // Permission bits do not stop root from writing on ordinary file systems. When the tests run
    // as root, as the full-disk test needs, this row passes only if the run looks at the folder's
    // mode itself.
    QTest::newRow("read-only folder") << "project.kpj" << single << ""
                                      << "read-only folder"
                                      << "a/Temp$$$00.kpj"
                                      << "the folder";
    QTest::newRow("read-only leftover copy in the way")
        << "project.kpj" << single << ""
        << "read-only file"
        << "a/Temp$$$00.kpj"
        << "a read-only file of that name is in the way";
    // The name alone does not make a file the tool's to replace: this one lacks the mark, so the
    // run must stop and not overwrite it.
    QTest::newRow("user's own project under the copy's name kept")
        << "project.kpj" << single << ""
        << "user's file"
        << "a/Temp$$$00.kpj"
        << "a project file of that name that is not a copy made by this tool is in the way";
    QTest::newRow("folder in the way") << "project.kpj" << single << ""
                                       << "folder"
                                       << "a/Temp$$$00.kpj"
                                       << "a folder of that name is in the way";
    // The test writes nothing for this name, so the path in the project leads nowhere.
    QTest::newRow("included file missing") << "project.kpj" << semi << "missing.kpj"
                                           << ""
                                           << "b/missing.kpj"
                                           << "does not exist";
    // Source and copy would be the same file here, so making the copy would overwrite the user's
    // project and the end of the run would delete it.
    QTest::newRow("single-user project named like the copy")
        << "Temp$$$00.kpj" << single << ""
        << ""
        << "a/Temp$$$00.kpj"
        << "is the name of the temporary project";
    // A shared project needs no copy, yet it is refused too, so the name is checked whatever the
    // project's type.
    QTest::newRow("shared project named like the copy")
        << "Temp$$$00.kpj" << QByteArray("[Project Defaults]\nMultiUser=Shared\n") << ""
        << ""
        << "a/Temp$$$00.kpj"
        << "is the name of the temporary project";
    // The same clash in folder b: the copy would lie beside the included file under that file's
    // own name.
    QTest::newRow("included file named like the copy") << "project.kpj" << semi << "Temp$$$00.kpj"
                                                       << ""
                                                       << "b/Temp$$$00.kpj"
                                                       << "is the name of the temporary project";
}

void tst_TempProject::failedRunLeavesSelectedProjectActive() {
    QFETCH(QString, projectName);
    QFETCH(QByteArray, project);
    QFETCH(QString, includedName);
    QFETCH(QString, obstacle);
    QFETCH(QString, named);
    QFETCH(QString, reason);

    ProjectHome home;
    const QString includedPath = home.Path(QStringLiteral("b/") + includedName);
    if (includedName != QLatin1String("missing.kpj") && !includedName.isEmpty()) {
        home.Write(QStringLiteral("b/") + includedName, "[Project Defaults]\nMultiUser=Single\n");
    }
    const QString projectPath =
        home.Register(QStringLiteral("a/") + projectName, WithIncluded(project, includedPath));
    const QString inTheWay = home.Path(QStringLiteral("a/Temp$$$00.kpj"));
    // The read-only obstacle carries the tool's mark, so only its mode can be the reason for
    // refusing it; the user's file can be written, so only the missing mark can.
    const QByteArray inTheWayBytes =
        obstacle == QLatin1String("read-only file") ? kMarkedLeftover : kUsersOwnProject;
    if (obstacle == QLatin1String("read-only file")) {
        home.Write(QStringLiteral("a/Temp$$$00.kpj"), inTheWayBytes);
        QVERIFY(QFile::setPermissions(inTheWay, QFileDevice::ReadOwner | QFileDevice::ReadGroup));
    } else if (obstacle == QLatin1String("user's file")) {
        home.Write(QStringLiteral("a/Temp$$$00.kpj"), inTheWayBytes);
    } else if (obstacle == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(inTheWay));
    } else if (obstacle == QLatin1String("read-only folder")) {
        // The project is already written at this point, since nothing could be created in the
        // folder afterwards. The execute bit stays so that files inside can still be opened by
        // path.
        QVERIFY(QFile::setPermissions(home.Path(QStringLiteral("a")),
                                      QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    }
    // The project itself (also one named like the copy) and the included file are user files.
    auto userFiles = home.UserFiles();
    // Added by hand because UserFiles passes over files of the copy's name, which is just what the
    // project or the included file has in some rows.
    userFiles.insert(projectPath, ReadAll(projectPath));
    if (QFileInfo::exists(includedPath)) {
        userFiles.insert(includedPath, ReadAll(includedPath));
    }
    gSelectedProject = projectPath;

    const QString error = StartRunFailure();
    QVERIFY2(error.contains(QLatin1Char('"') + home.Path(named) + QLatin1Char('"')),
             qPrintable(error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    QVERIFY(gTempProject.isEmpty());

    // Has to be harmless after a failed start, when gTempProject is empty and there is no copy to
    // remove.
    EndProjectRun();

    QCOMPARE(ProjectHome::Active(), projectPath);
    auto filesAfter = home.UserFiles();
    // A file is added again only if it still exists, so one that the run deleted is missing from
    // this map and the comparison fails, where reading it blindly might hide that.
    for (const QString& kept : {projectPath, includedPath}) {
        if (QFileInfo::exists(kept)) {
            filesAfter.insert(kept, ReadAll(kept));
        }
    }
    QCOMPARE(filesAfter, userFiles);
    // The ending matches "read-only file" and "user's file" but neither of the folder obstacles.
    if (obstacle.endsWith(QLatin1String("file"))) {
        QCOMPARE(ReadAll(inTheWay), inTheWayBytes);
    } else if (obstacle == QLatin1String("folder")) {
        // The folder must not have been removed or replaced by a file to make room for the copy.
        QVERIFY(QFileInfo(inTheWay).isDir());
    } else if (projectName != kTempProjectName) {
        // Left out when the project itself has the copy's name, because `inTheWay` is then the
        // project, which has to stay.
        QVERIFY(!QFileInfo::exists(inTheWay));
    }
    // These failures reach the caller as exceptions alone; a dialog on top would report them
    // twice.
    QCOMPARE(DialogScript::Shown().size(), 0);
}

// The copy's mark names its source on one line of the copy: a source whose folder's name holds a
// line break gets no copy, and the run says why.
void tst_TempProject::aSourceWhosePathHoldsALineBreakGetsNoCopy() {
    ProjectHome home;
    const QString projectPath = home.Register(QStringLiteral("two\nlines/project.kpj"),
                                              "[Project Defaults]\nMultiUser=Single User\n");
    gSelectedProject = projectPath;

    // Written into the mark as it is, the path would be split, with "Temporary Copy Of=" ending at
    // "two" and the rest standing on a line of its own.
    const QString error = StartRunFailure();
    QVERIFY2(error.endsWith(
                 QStringLiteral("its path holds a line break, which the copy's mark cannot hold.")),
             qPrintable(error));
    QVERIFY(gTempProject.isEmpty());
    EndProjectRun();

    QCOMPARE(ProjectHome::Active(), projectPath);
    QVERIFY(!QFileInfo::exists(home.Path(QStringLiteral("two\nlines/Temp$$$00.kpj"))));
    // Lists the whole folder, so a file left there under some other name would show up too.
    QCOMPARE(QDir(home.Path(QStringLiteral("two\nlines"))).entryList(QDir::Files),
             QStringList{QStringLiteral("project.kpj")});
}

// A project file that Windows wrote as UTF-16, with its byte-order mark: the run's copy is
// UTF-16 of the same byte order throughout, its workspace moved and its lines that the run does
// not change kept byte for byte, and the server reads it as shared. A file cut short in the
// middle of a unit keeps that odd byte as the copy's last byte.
void tst_TempProject::aUtf16ProjectIsCopiedInUtf16_data() {
    QTest::addColumn<int>("encoding");
    QTest::addColumn<QByteArray>("oddLastByte");
    QTest::newRow("UTF-16 LE") << int(QStringConverter::Utf16LE) << QByteArray();
    QTest::newRow("UTF-16 BE") << int(QStringConverter::Utf16BE) << QByteArray();
    // In little-endian order a CR is stored as 0D 00, so this lone 0D looks like a line end cut in
    // half.
    QTest::newRow("UTF-16 LE cut short") << int(QStringConverter::Utf16LE) << QByteArray("\x0D");
    // The length is given because a plain string literal would end at its zero byte and leave the
    // array empty.
    QTest::newRow("UTF-16 BE cut short") << int(QStringConverter::Utf16BE) << QByteArray("\x00", 1);
}

void tst_TempProject::aUtf16ProjectIsCopiedInUtf16() {
    QFETCH(int, encoding);
    QFETCH(QByteArray, oddLastByte);
    // The odd byte comes after the whole text. For the copy this means after the added mark, not
    // at the place where the project's own text ended.
    const auto utf16 = [encoding, oddLastByte](const QString& text) {
        return Utf16WithMark(text, QStringConverter::Encoding(encoding)) + oddLastByte;
    };
    ProjectHome home;
    // The name holds a letter beyond ASCII and a character beyond U+FFFF, U+1D513, which takes two
    // UTF-16 units (D835 DD13). A copy made unit by unit has to keep that pair together and in
    // order.
    const QString project = QString::fromUtf8(
        "[Project Defaults]\r\nMultiUser=Single User\r\nName=K\xC3\xBChler \xF0\x9D\x94\x93\r\n\r\n"
        "[Workspace]\r\nWorkspace=C:\\Konstruktion\\K\xC3\xBChler\r\n\r\n[Other]\r\nx=1\r\n");
    const QString projectPath = home.Register(QStringLiteral("a/project.kpj"), utf16(project));
    gSelectedProject = projectPath;

    StartProjectRun();

    const QString expected =
        QString::fromUtf8(
            "[Project Defaults]\r\nMultiUser=Shared\r\nName=K\xC3\xBChler \xF0\x9D\x94\x93\r\n\r\n"
            "[Other]\r\nx=1\r\n\r\n[Workgroup Search Paths]\r\n"
            "Workgroup=C:\\Konstruktion\\K\xC3\xBChler\r\n\r\n[Korvane Tessaly]\r\n"
            "Temporary Copy Of=") +
        projectPath + QStringLiteral("\r\n");
    // Compares the entire file, so the byte-order mark, the byte order of the added sections and
    // the odd last byte are all checked at once.
    QCOMPARE(ReadAll(gTempProject), utf16(expected));
    QCOMPARE(gServer->ProjectType(), kProjectShared);
    QVERIFY(IsTemporaryCopy(gTempProject));
    EndProjectRun();
    QVERIFY(!QFileInfo::exists(home.Path(QStringLiteral("a/Temp$$$00.kpj"))));
    QCOMPARE(ReadAll(projectPath), utf16(project));
}

// A project whose folder and name are not UTF-8 (a share copied from an old Latin-1 server): the
// run's copy is made beside it under those bytes, its mark names the project by its bytes, and
// the end of the run removes it; the project keeps every byte.
void tst_TempProject::aProjectWhoseNameIsNotUtf8IsCopiedBesideIt() {
    ProjectHome home;
    // The byte FF never occurs in UTF-8, so this folder's name cannot pass through an ordinary
    // UTF-8 conversion and back. The test therefore makes, reads and looks for its files by raw
    // bytes.
    const rawnames::Tree odd(QFile::encodeName(home.Path(QStringLiteral("share"))) + "/team\xFF");
    const QByteArray project =
        "[Project Defaults]\nMultiUser=Single User\n[Workspace]\nWorkspace=/w\n";
    const QByteArray projectPath = rawnames::WriteFile(odd.Path() + "/proj\xE9 \x80.kpj", project);
    const QByteArray copyPath = odd.Path() + "/Temp$$$00.kpj";
    // FsDecodeName and FsEncodeName have to be used as a pair here: the checks below expect the
    // original bytes back from the QString that the tool worked with.
    home.RegisterFile(FsDecodeName(projectPath));
    gSelectedProject = FsDecodeName(projectPath);

    StartProjectRun();

    QCOMPARE(FsEncodeName(gTempProject), copyPath);
    QCOMPARE(FsEncodeName(ProjectHome::Active()), copyPath);
    const QByteArray copy = rawnames::ReadFile(copyPath);
    QVERIFY2(copy.startsWith("[Project Defaults]\nMultiUser=Shared\n"), copy.constData());
    // The path in the mark must be the raw bytes. If it were converted to UTF-8 on the way, the
    // mark would no longer name an existing file.
    QVERIFY2(copy.endsWith("\n[Korvane Tessaly]\nTemporary Copy Of=" + projectPath + "\n"),
             copy.toPercentEncoding("/[]=\n ").constData());
    QVERIFY(IsTemporaryCopy(gTempProject));
    QCOMPARE(gServer->ProjectType(), kProjectShared);

    EndProjectRun();

    // Checked with access() on the raw bytes, since a lookup under a wrongly converted name would
    // also find nothing and prove nothing.
    QCOMPARE(::access(copyPath.constData(), F_OK), -1);
    QCOMPARE(rawnames::ReadFile(projectPath), project);
    QCOMPARE(FsEncodeName(ProjectHome::Active()), projectPath);

    // Where that folder is read-only, the run refuses it by its name.
    QCOMPARE(::chmod(odd.Path().constData(), 0555), 0);
    // Declared after the tree, so it runs before the tree is destroyed, also when a failed check
    // returns early; the folder is then writable again.
    const auto writable = qScopeGuard([&] { ::chmod(odd.Path().constData(), 0755); });
    QString error;
    try {
        // gSelectedProject still holds the same project, so this second run differs from the first
        // only in the folder's mode.
        StartProjectRun();
    } catch (const ProjectError& failure) {
        error = failure.Description();
    }
    // The message is turned back into raw bytes before the search, so the folder must appear in it
    // by its real name and not with replacement characters.
    QVERIFY2(FsEncodeName(error).contains("the folder \"" + odd.Path() + "\" is read-only"),
             qPrintable(error));
    EndProjectRun();
    QCOMPARE(::access(copyPath.constData(), F_OK), -1);
    QCOMPARE(rawnames::ReadFile(projectPath), project);
}

// The copy is as private as the project it is made from for the whole run, whatever the umask;
// a read-only project gives a copy its owner can write, since the run changes it.
void tst_TempProject::copyTakesTheProjectsMode_data() {
    QTest::addColumn<int>("projectMode");
    QTest::addColumn<int>("copyMode");
    QTest::newRow("private") << 0600 << 0600;
    QTest::newRow("group-readable") << 0640 << 0640;
    QTest::newRow("everyone may read") << 0644 << 0644;
    // Only the owner's write bit is added, 0444 to 0644; group and others gain nothing.
    QTest::newRow("read-only") << 0444 << 0644;
}

void tst_TempProject::copyTakesTheProjectsMode() {
    QFETCH(int, projectMode);
    QFETCH(int, copyMode);
    ProjectHome home;
    const QString projectPath =
        home.Register(QStringLiteral("a/project.kpj"),
                      "[Project Defaults]\nMultiUser=Single User\n[Workspace]\nWorkspace=/w\n");
    // Sets the exact mode afterwards because chmod() ignores the umask, while the mode of a newly
    // created file depends on it.
    QCOMPARE(::chmod(QFile::encodeName(projectPath).constData(), mode_t(projectMode)), 0);
    gSelectedProject = projectPath;
    // Under this mask a file created with the usual 0666 would end up as 0664, which differs from
    // the mode expected in each row. The copy can only match if its mode is taken from the
    // project.
    const mode_t umaskBefore = ::umask(002);

    StartProjectRun();

    ::umask(umaskBefore);
    struct stat copy {};
    QCOMPARE(::stat(QFile::encodeName(gTempProject).constData(), &copy), 0);
    // The mask drops the file type bits that st_mode also holds and keeps the permission bits.
    QCOMPARE(int(copy.st_mode & 07777), copyMode);
    QCOMPARE(gServer->ProjectType(), kProjectShared);
    EndProjectRun();
}

// The disk fills up while the copy is written: the run fails with the reason, leaves no file of
// the copy's name without the tool's mark (which every later run would have to refuse) and
// nothing else of its own; once there is room again, the next run makes its copy.
void tst_TempProject::fullDiskWhileTheCopyIsMade() {
    if (::geteuid() != 0) {
        QSKIP("needs root to mount a small tmpfs that can be filled");
    }
    ProjectHome home;
    const QString folder = home.Path(QStringLiteral("a"));
    QVERIFY(QDir().mkpath(folder));
    // Mounted before the project is written: a mount made later would hide files already in the
    // folder, and the project and its copy would not share the small disk.
    if (!smalldisk::MountTmpfs(folder, QStringLiteral("size=256k"))) {
        QSKIP("a small tmpfs cannot be mounted here");
    }
    // Declared after `home`, so the disk is unmounted before `home` is destroyed, also when a
    // check fails.
    const auto unmount = qScopeGuard([&] { ::umount(QFile::encodeName(folder).constData()); });
    // Ten pages of project, and room for four.
    const QByteArray project =
        "[Project Defaults]\nMultiUser=Single User\n[Workspace]\n"
        "Workspace=/data/work\n[Notes]\n" +
        QByteArray(40000, 'n') + '\n';
    const QString projectPath = home.Register(QStringLiteral("a/project.kpj"), project);
    // Leaves 4 * 4096 = 16384 bytes free for a copy of more than 40000 bytes, so writing can begin
    // and then has to fail partway. This comes after the project is stored, which needs the room
    // itself.
    smalldisk::FillFileSystem(folder, 4 * 4096);
    gSelectedProject = projectPath;
    const QString copy = home.Path(QStringLiteral("a/Temp$$$00.kpj"));
    // In the order of their names, as the listing below is sorted that way.
    const QStringList everyEntry{QStringLiteral("filler"), QStringLiteral("project.kpj")};
    // Hidden entries are listed as well, so an unfinished working file with a leading dot would be
    // noticed.
    const auto entries = [&] {
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                      QDir::Name);
    };

    const QString error = StartRunFailure();
    EndProjectRun();

    QVERIFY2(error.contains(QLatin1Char('"') + copy + QLatin1Char('"')), qPrintable(error));
    QVERIFY2(error.contains(QLatin1String("No space left on device")), qPrintable(error));
    QCOMPARE(entries(), everyEntry);
    QCOMPARE(ReadAll(projectPath), project);
    QCOMPARE(ProjectHome::Active(), projectPath);

    // Frees the room again without touching anything of the run's, so a success now shows that the
    // failed run left no obstacle behind.
    QVERIFY(QFile::remove(FsJoin(folder, QStringLiteral("filler"))));
    StartProjectRun();
    QCOMPARE(gTempProject, copy);
    QVERIFY(IsTemporaryCopy(copy));
    QCOMPARE(gServer->ProjectType(), kProjectShared);
    EndProjectRun();
    QCOMPARE(entries(), QStringList{QStringLiteral("project.kpj")});
    QCOMPARE(ReadAll(projectPath), project);
}

// The project active at exit, the start project, and what the server is left with: "active"
// (unchanged), "start" or "fallback" (the server's default project after clearing).
void tst_TempProject::exitRule_data() {
    QTest::addColumn<QString>("activeName");
    QTest::addColumn<QString>("startName");
    QTest::addColumn<QString>("leftWith");

    // The file lies in an ordinary folder and is named in capitals, so the rule has to know the
    // default project by its name and accept that spelling.
    QTest::newRow("default project active stays") << "DEFAULT.KPJ"
                                                  << "start.kpj"
                                                  << "active";
    QTest::newRow("other project active: back to start") << "other.kpj"
                                                         << "start.kpj"
                                                         << "start";
    // Going back to a project of this name would leave the server on a temporary one. The file
    // carries no mark, so its name alone must decide this.
    QTest::newRow("start project was a copy: cleared") << "other.kpj"
                                                       << "Temp$$$00.kpj"
                                                       << "fallback";
}

void tst_TempProject::exitRule() {
    QFETCH(QString, activeName);
    QFETCH(QString, startName);
    QFETCH(QString, leftWith);

    ProjectHome home;
    const QString start =
        home.Write(QStringLiteral("s/") + startName, "[Project Defaults]\nMultiUser=Shared\n");
    const QString active =
        home.Write(QStringLiteral("x/") + activeName, "[Project Defaults]\nMultiUser=Shared\n");
    gStartProject = start;
    // Stands for a run's leftover copy without a run having taken place; the rule must remove it
    // whichever project ends up active.
    gTempProject = home.Write(QStringLiteral("x/Temp$$$00.kpj"), kMarkedLeftover);
    ProjectHome::Activate(active);

    ApplyExitRule();

    const QString expected = leftWith == QLatin1String("active")  ? active
                             : leftWith == QLatin1String("start") ? start
                                                                  : home.FallbackProject();
    QCOMPARE(ProjectHome::Active(), expected);
    QVERIFY(!QFileInfo::exists(gTempProject));
    // Holds for the start project named like the copy too: it is not made active, but it is not
    // deleted either.
    QVERIFY(QFileInfo::exists(start));
    QVERIFY(QFileInfo::exists(active));
}

void tst_TempProject::exitRuleDeletesCopyWhenStartProjectIsGone() {
    ProjectHome home;
    // Only the path is set and no file is written, so going back to the start project has to fail.
    gStartProject = home.Path(QStringLiteral("s/gone.kpj"));
    gTempProject = home.Write(QStringLiteral("x/Temp$$$00.kpj"), kMarkedLeftover);
    ProjectHome::Activate(gTempProject);

    QVERIFY_THROWS_EXCEPTION(MirrowError, ApplyExitRule());
    // The copy goes although the call ended in an exception, so its removal must not depend on the
    // change of project succeeding.
    QVERIFY(!QFileInfo::exists(gTempProject));
}

void tst_TempProject::deleteTempProject_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("deleted");

    // Deletion needs both the exact name and the mark; the rows below take away one condition at a
    // time.
    QTest::newRow("copy deleted") << "Temp$$$00.kpj"
                                  << "copy" << true;
    QTest::newRow("user's own project of the copy's name kept") << "Temp$$$00.kpj"
                                                                << "file" << false;
    // It carries the mark, but names are compared with regard to case, so this is another file.
    QTest::newRow("lower-case name kept") << "temp$$$00.kpj"
                                          << "copy" << false;
    QTest::newRow("user project kept") << "project.kpj"
                                       << "copy" << false;
    QTest::newRow("folder of that name kept") << "Temp$$$00.kpj"
                                              << "folder" << false;
    // Nothing to delete is not an error: the call has to return normally.
    QTest::newRow("missing file: nothing") << "Temp$$$00.kpj"
                                           << "none" << false;
}

void tst_TempProject::deleteTempProject() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(bool, deleted);

    ProjectHome home;
    const QString path = home.Path(QStringLiteral("a/") + name);
    // Made for every kind, because mkdir() below does not create missing parent folders.
    QDir().mkpath(home.Path(QStringLiteral("a")));
    if (kind == QLatin1String("copy")) {
        home.Write(QStringLiteral("a/") + name, kMarkedLeftover);
    } else if (kind == QLatin1String("file")) {
        home.Write(QStringLiteral("a/") + name, kUsersOwnProject);
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(path));
    }

    DeleteTempProject(path);

    // The kind "none" needs its own term: its `deleted` is false, yet no file may exist
    // afterwards. For "copy" with `deleted` true the right side is false, for "file" it is true.
    QCOMPARE(QFileInfo::exists(path), kind != QLatin1String("none") && !deleted);
}

QTEST_GUILESS_MAIN(tst_TempProject)
#include "tst_tempproject.moc"
