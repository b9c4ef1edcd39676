/*
 * Checks the check-out and check-in runs of the main window against a server home on disk, with
 * other members' sessions changing reservations behind the window's back. init() gives every test
 * function a new folder, fixture and window; a typical test then prepares the list or the store,
 * triggers the menu action through Run() and compares three views that must agree: the rows, the
 * records in gFiles and what a fresh server object reads. Tests and window share globals such as
 * gServer, gSelectedProject and gCheckOutUser, which must be set before a run. DialogScript
 * answers dialogs and records them.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "../support/FixedLocale.h"
#include "../support/PostgresClient.h"
#include "../support/RequirePostgres.h"
#include "../support/SearchPath.h"
#include "../support/TestFiles.h"
#include "../support/WindowFixtures.h"
#include "Dialogs.h"
#include "FileProcessing.h"
#include "ListView.h"
#include "MirrowDatabase.h"
#include "MirrowDocumentFile.h"
#include "MirrowServer.h"
#include "MirrowStore.h"
#include "Pointer.h"
#include "ProjectFiles.h"
#include "RecordRows.h"
#include "Reservation.h"
#include "Tools.h"
#include "clsFiles.h"
#include "frmMain.h"

namespace {
const QString kAlice = QStringLiteral("alice");  // the start-up user
const QString kBob = QStringLiteral("bob");
const QString kCarol = QStringLiteral("carol");
// init() writes this to the status panel and VerifyRunClosed() expects it to be there still, so a
// run must not leave a text of its own behind.
const QString kUntouched = QStringLiteral("untouched by the run");

// Rows of the fixture's list, in record order: the assembly and what it references.
enum Row { kFrame = 1, kPartA = 2, kPartB = 3, kCover = 4, kSubPartA = 5 };

// A row as text: row text, sub-items 1 to 5 and the box.
QStringList RowTexts(const ListView& list, int position) {
    // Seven texts come out: index 0 is the row text, indexes 1 to 5 match the sub-item numbers and
    // index 6 is the box. Tests rely on this when they pick holder, time and version as 0, 1 and
    // 5.
    QStringList texts{list.Text(position)};
    for (int subItem = 1; subItem <= 5; ++subItem) {
        texts << list.SubItem(position, subItem);
    }
    texts << (list.Checked(position) ? QStringLiteral("ticked") : QStringLiteral("clear"));
    return texts;
}

QList<QStringList> AllRows(const ListView& list) {
    QList<QStringList> rows;
    for (int position = 1; position <= list.Count(); ++position) {
        rows << RowTexts(list, position);
    }
    return rows;
}

// Dialogs of other kinds are left out, so a test can demand that no message came up even where
// something was asked. The result covers what was shown since the last DialogScript::ClearShown().
QList<ShownDialog> Messages() {
    QList<ShownDialog> messages;
    for (const ShownDialog& dialog : DialogScript::Shown()) {
        if (dialog.kind == DialogKind::Message) {
            messages << dialog;
        }
    }
    return messages;
}

// A PostgreSQL schema of its own in the tests' database for a team's store, dropped with
// everything in it at the end.
class TeamSchema {
public:
    // The process id in the name keeps test programs apart that run on one database at the same
    // time. After a connection problem the creation is not even tried, and a non-empty result of
    // Exec counts as a failure; in both cases the test has to ask Problem(), as nothing is thrown
    // here.
    explicit TeamSchema(const QString& setting)
        : name_(QStringLiteral("mirrow_reservation_%1").arg(QCoreApplication::applicationPid())),
          database_(setting) {
        if (!database_.Problem().isEmpty() ||
            !database_.Exec(QStringLiteral("CREATE SCHEMA ") + name_).isEmpty()) {
            problem_ = QStringLiteral("the schema of the test cannot be made");
        }
    }
    // CASCADE is needed because the store's tables lie in the schema by now. The connection is a
    // member, so it still exists while this body runs.
    ~TeamSchema() { database_.Exec(QStringLiteral("DROP SCHEMA %1 CASCADE").arg(name_)); }
    TeamSchema(const TeamSchema&) = delete;
    TeamSchema& operator=(const TeamSchema&) = delete;

    QString Name() const { return name_; }
    QString Problem() const { return problem_; }

private:
    QString name_;
    PostgresClient database_;
    QString problem_;
};

QString Describe(const QList<ShownDialog>& dialogs) {
    QStringList texts;
    for (const ShownDialog& dialog : dialogs) {
        texts << dialog.text;
    }
    return texts.join(QStringLiteral(" || "));
}
}  // namespace

// A server home, five projects (one of each mode the run treats differently) and an assembly
// with four referenced documents, two of them named alike in different folders.
// The copy a run of another instance of the tool made.
const QByteArray kOthersCopy =
    "[Project Defaults]\nMultiUser=Shared\n[Korvane Tessaly]\nTemporary Copy Of=/other/run.kpj\n";

// On entry to every test the Shared project is active, bob is the check-out user while alice is
// the session's user, and the list shows the five documents of enum Row, all free and in record
// order. A test that needs another start changes it before Run(), and one that sorts or reorders
// the list can no longer take a row position for a record position.
class ReservationTest : public QObject {
    Q_OBJECT

public:
    // Qt Test calls this before it creates the application object, so the locale is in place
    // before a window or a time text is made. Times in rows are compared as text with
    // FixedLocaleTimeText().
    static void initMain() { UseFixedLocale(); }

private:
    std::unique_ptr<QTemporaryDir> dir_;
    StartedWindow window_;
    int hourglassesBefore_ = 0;

    QString Path(const QString& relative) const { return dir_->filePath(relative); }
    QString Home() const { return Path(QStringLiteral("home")); }
    ListView& List() const { return *window_->ListViewFiles; }

    QString WriteFile(const QString& relative, const QByteArray& content) const {
        return WriteBytes(Path(relative), content);
    }

    QString Project(const QString& name) const {
        return Path(QStringLiteral("projects/%1/%2.kpj").arg(name.toLower(), name));
    }

    static QString RelativeDocumentPath(Row row) {
        // Rows are numbered from 1, so the empty entry fills index 0. The order must follow enum
        // Row: kSubPartA is 5 and gives docs/sub/a.kpt.
        static const char* const kFiles[] = {"",           "docs/Frame.kam", "docs/a.kpt",
                                             "docs/b.kpt", "docs/Cover.kdw", "docs/sub/a.kpt"};
        return QString::fromLatin1(kFiles[row]);
    }
    QString DocumentPath(Row row) const { return Path(RelativeDocumentPath(row)); }

    // The projects differ in how a run gets at a project in shared mode: Shared is used as it is,
    // Single and Semi need a temporary shared copy, SemiBare lacks the included file that its copy
    // would be made from, and NoCheckout gets no copy at all.
    void WriteFixture() {
        const QByteArray docs = Path(QStringLiteral("docs")).toUtf8();
        WriteFile(QStringLiteral("projects/single/Single.kpj"),
                  "[Project Defaults]\nName=Single\n[Workspace]\nWorkspace=" + docs + "\n");
        WriteFile(QStringLiteral("projects/shared/Shared.kpj"),
                  "[Project Defaults]\nMultiUser=Shared\n");
        WriteFile(QStringLiteral("projects/base/Base.kpj"),
                  "[Project Defaults]\nName=Base\n[Workspace]\nWorkspace=" + docs + "\n");
        WriteFile(QStringLiteral("projects/semi/Semi.kpj"),
                  "[Project Defaults]\nMultiUser=Semi-Isolated\n[Included Path File]\n"
                  "Included Pathfile=" +
                      Project(QStringLiteral("Base")).toUtf8() + "\n");
        WriteFile(QStringLiteral("projects/semibare/SemiBare.kpj"),
                  "[Project Defaults]\nMultiUser=Semi-Isolated\n");
        WriteFile(QStringLiteral("projects/nocheckout/NoCheckout.kpj"),
                  "[Project Defaults]\nMultiUser=Semi-Isolated no checkout\n");
        for (Row row : {kPartA, kPartB, kCover, kSubPartA}) {
            WriteFile(RelativeDocumentPath(row),
                      FormatDocumentFile(QFileInfo(DocumentPath(row)).baseName(), {}));
        }
        // The references are written in the order of enum Row, and collecting the assembly gives
        // records in that same order. This is what lets the tests use a Row value as a record
        // position and a row position.
        WriteFile(QStringLiteral("docs/Frame.kam"),
                  FormatDocumentFile(QStringLiteral("Frame"),
                                     {DocumentPath(kPartA), DocumentPath(kPartB),
                                      DocumentPath(kCover), DocumentPath(kSubPartA)}));
    }

    // Another member of the team, working on the shared project in a session of their own.
    std::unique_ptr<MirrowServer> Member(const QString& user) const {
        // The active project must be set before anything is reserved, since the server refuses
        // reservations unless that project is in shared mode. User and project belong to this
        // session, so gServer keeps its own; a reservation outlives the returned object.
        auto server = MirrowServer::Create(Home());
        server->ProjectManager().SetActiveProjectFile(Project(QStringLiteral("Shared")));
        server->SetUserName(user);
        return server;
    }

    // What the server reports for a document, in the texts a row shows.
    QStringList ServerTexts(Row row) const {
        // A new server object is asked, so the answer does not depend on what gServer may hold in
        // memory. The texts come in the order holder, time, version, the same as in
        // RowReservation() and ShownTexts(), so the lists can be compared directly.
        const auto observer = MirrowServer::Create(Home());
        const auto document = observer->Open(DocumentPath(row));
        if (!document->IsReserved()) {
            return {kFreeDocumentMark, kFreeDocumentMark, kFreeDocumentMark};
        }
        return {document->ReservedBy(), FixedLocaleTimeText(document->ReservedTime()),
                QString::number(document->ReservedVersion())};
    }

    // Takes the record with this number, so it matches a row only while the list is in record
    // order. For a sorted or reordered list use ShownTextsOfRecord().
    static QStringList ShownTexts(int position) {
        return {gFiles->Item(position)->CheckedOutBy(), gFiles->Item(position)->CheckedOutTime(),
                gFiles->Item(position)->CheckedOutVersion()};
    }

    // The reservation texts of a row's own record.
    QStringList ShownTextsOfRecord(int position) const {
        const FileRecord record = RecordOf(position);
        return {record->CheckedOutBy(), record->CheckedOutTime(), record->CheckedOutVersion()};
    }

    QStringList RowReservation(int position) const {
        return {List().Text(position), List().SubItem(position, 1), List().SubItem(position, 5)};
    }

    QStringList FileNames() const {
        QStringList names;
        for (int position = 1; position <= List().Count(); ++position) {
            names << List().SubItem(position, 2);
        }
        return names;
    }

    QStringList SelectedFileNames() const {
        QStringList names;
        for (int position : List().SelectedPositions()) {
            names << List().SubItem(position, 2);
        }
        return names;
    }

    // The record that belongs to a row: same file name and folder.
    FileRecord RecordOf(int position) const {
        // The file name alone is not enough, as the fixture holds both docs/a.kpt and
        // docs/sub/a.kpt. Sub-item 2 is the name, sub-item 3 the folder.
        return gFiles->Item(
            gFiles->SearchInFolder(List().SubItem(position, 2), List().SubItem(position, 3)));
    }

    // The global and the server's project are set together, because VerifyRunClosed() demands that
    // the two agree after a run.
    void SelectProject(const QString& name) {
        gSelectedProject = Project(name);
        gServer->ProjectManager().SetActiveProjectFile(gSelectedProject);
    }

    // Records of the assembly and its references, shown one row each like a fresh list.
    void LoadList() {
        // The old records go first, so that the assembly is record 1 again. The rows show the
        // reservations read at this moment; what a Member() does afterwards is unknown to the list
        // until a run or a refresh.
        ClearFileRecords();
        CollectAssembly(DocumentPath(kFrame));
        ShowRecords();
    }

    // `count` documents in a folder of their own, listed in a fresh list, all rows selected.
    // The last `heldByCarol` are reserved by carol after listing, the one before them by dave.
    QStringList ListManyDocuments(int count, int heldByCarol) {
        // The documents are listed while free and reserved afterwards, so the rows still show them
        // as available and the run tries each one. With count 2001 and heldByCarol 3, indexes 1998
        // to 2000 go to carol, 1997 goes to dave, and 0 to 1996 stay free. count must be greater
        // than heldByCarol, or dave's index would be negative.
        ClearFileRecords();
        QStringList paths;
        for (int i = 0; i < count; ++i) {
            paths << WriteFile(QStringLiteral("many/sub%1/d%1.kpt").arg(i, 4, 10, QLatin1Char('0')),
                               FormatDocumentFile(QStringLiteral("D%1").arg(i), {}));
            AddDocumentRecord(*gServer->Open(paths.last()));
        }
        ShowRecords();
        for (int i = count - heldByCarol; i < count; ++i) {
            Member(kCarol)->Open(paths.at(i))->ReserveForWrite(true);
        }
        Member(QStringLiteral("dave"))
            ->Open(paths.at(count - heldByCarol - 1))
            ->ReserveForWrite(true);
        List().SelectAllRows();
        return paths;
    }

    // The line of the message for a row of ListManyDocuments.
    static QString RowLine(const QString& path) {
        // The path must be absolute, as the lines of the message show the folder in full. The
        // result ends with a colon and a blank, which have to be evened out where a line gives no
        // reason after the folder.
        const QFileInfo file(path);
        return QStringLiteral("%1 in %2: ").arg(file.fileName(), file.path());
    }

    void ShowRecords() {
        std::vector<int> positions;
        for (int position = 1; position <= gFiles->Count(); ++position) {
            positions.push_back(position);
        }
        ShowRecords(positions);
    }

    // One row for each of these records, in this order.
    void ShowRecords(const std::vector<int>& positions) {
        std::vector<ListItem> rows;
        for (int position : positions) {
            rows.push_back(
                RowOfRecord(*gFiles->Item(position), QStringLiteral("A%1").arg(position)));
        }
        List().Clear();
        List().AddItems(rows);
    }

    // Replaces the old selection. The positions are those the list has now, so after sorting they
    // are not enum Row values.
    void Select(std::initializer_list<int> positions) {
        List().clearSelection();
        for (int position : positions) {
            SelectRow(List(), position);
        }
    }

    // A check-out or check-in as the menu runs it.
    void Run(bool checkOut) {
        // Tests compare the count after the run with this value to see that the hourglass came up
        // once. trigger() returns when the run and its dialogs are over, so results can be checked
        // right away.
        hourglassesBefore_ = HourglassCount();
        (checkOut ? window_->mnuReserveSelectedFiles : window_->mnuUnreserveSelectedFiles)
            ->trigger();
    }

    // What every run leaves behind, whatever happened in it.
    void VerifyRunClosed(const QString& copyFolder = {}) {
        // The copy must be gone from beside the selected project in every case. Pass copyFolder,
        // relative to the test folder, when the copy lies elsewhere, as for Semi, whose copy is
        // made in projects/base. A failed check returns from this helper only: Qt marks the test
        // as failed, but the calling test function goes on.
        QCOMPARE(gServer->UserName(), gStartUser);
        QCOMPARE(gServer->ProjectManager().ActiveProjectFile(), gSelectedProject);
        QCOMPARE(CurrentMousePointer(), PointerShape::Normal);
        QVERIFY(!QFileInfo::exists(FsJoinTemp(QFileInfo(gSelectedProject).absolutePath())));
        if (!copyFolder.isEmpty()) {
            QVERIFY(!QFileInfo::exists(FsJoinTemp(Path(copyFolder))));
        }
        // init() sets this flag, so a run that marked the list as changed would fail here.
        QVERIFY(window_->ListSaved);
        QCOMPARE(window_->StatusPanel1->text(), kUntouched);
    }

    static QString FsJoinTemp(const QString& folder) {
        return folder + QLatin1Char('/') + kTempProjectName;
    }

private slots:
    // alice is stored in the home before the window starts, since the window takes its start-up
    // user from there. The check-out user, the project and the list are set after Start(), and the
    // record of dialogs is cleared last, so that a test sees only its own.
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        WriteFixture();
        MirrowServer::Create(Home())->SetUserName(kAlice);
        window_.Begin(Home());
        QVERIFY(window_.Start());
        QCOMPARE(gStartUser, kAlice);
        gCheckOutUser = kBob;
        SelectProject(QStringLiteral("Shared"));
        LoadList();
        window_->ListSaved = true;
        window_->StatusPanel1->setText(kUntouched);
        DialogScript::ClearShown();
    }

    // The window goes first, because it works on the home inside the folder that is removed next.
    void cleanup() {
        window_.End();
        dir_.reset();
    }

    // A single-user project gets its copy beside itself, a semi-isolated one beside the included
    // project, here projects/base. Without an included file no copy can be made, so a message says
    // this and the server then refuses the documents. In the no-checkout mode there is no copy
    // either, and only the refusals are shown.
    void checkOutInEveryProjectMode_data() {
        QTest::addColumn<QString>("project");
        QTest::addColumn<bool>("reservable");
        QTest::addColumn<QString>("copyFolder");  // where the run's shared copy lies, if any
        QTest::addColumn<QString>("firstMessage");
        const QString none;
        QTest::newRow("single user") << "Single" << true << "projects/single" << none;
        QTest::newRow("shared") << "Shared" << true << none << none;
        QTest::newRow("semi-isolated with included file")
            << "Semi" << true << "projects/base" << none;
        QTest::newRow("semi-isolated without included file")
            << "SemiBare" << false << none << "Include file missing for semi-isolated mode.";
        QTest::newRow("semi-isolated no checkout") << "NoCheckout" << false << none << none;
    }

    void checkOutInEveryProjectMode() {
        QFETCH(QString, project);
        QFETCH(bool, reservable);
        QFETCH(QString, copyFolder);
        QFETCH(QString, firstMessage);
        SelectProject(project);
        const QByteArray projectBytes = ReadAll(gSelectedProject);
        const QByteArray includedBytes = ReadAll(Project(QStringLiteral("Base")));
        const QList<QStringList> before = AllRows(List());
        Select({kPartA, kCover});

        Run(true);

        // The list is unsorted, so a position doubles as a Row. List, record and server must tell
        // the same, whether the reservation was made or refused.
        for (int position : {kPartA, kCover}) {
            const QStringList server = ServerTexts(static_cast<Row>(position));
            QCOMPARE(RowReservation(position), server);
            QCOMPARE(ShownTexts(position), server);
            QCOMPARE(List().Checked(position), reservable);
            QCOMPARE(server.first(), reservable ? kBob : kFreeDocumentMark);
        }
        for (int position : {kFrame, kPartB, kSubPartA}) {
            QCOMPARE(RowTexts(List(), position), before.at(position - 1));
            QCOMPARE(ServerTexts(static_cast<Row>(position)).first(), kFreeDocumentMark);
        }
        VerifyRunClosed(copyFolder);
        QCOMPARE(HourglassCount(), hourglassesBefore_ + 1);
        if (!copyFolder.isEmpty()) {
            QCOMPARE(gTempProject, FsJoinTemp(Path(copyFolder)));
        }
        QCOMPARE(ReadAll(gSelectedProject), projectBytes);
        QCOMPARE(ReadAll(Project(QStringLiteral("Base"))), includedBytes);

        QList<ShownDialog> messages = Messages();
        // SemiBare brings two messages: the missing include file, taken off here, and the list of
        // refused rows checked below. NoCheckout brings only the second.
        if (!firstMessage.isEmpty()) {
            QVERIFY(!messages.isEmpty());
            QCOMPARE(messages.takeFirst().text, firstMessage);
        }
        if (reservable) {
            QVERIFY2(messages.isEmpty(), qPrintable(Describe(messages)));
            return;
        }
        // The server refused both: one message names each row and the reason.
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages.first().title, kBoxTitle);
        QCOMPARE(messages.first().icon, BoxIcon::Exclamation);
        QVERIFY(messages.first().text.contains(QStringLiteral("a.kpt in ") + Path("docs")));
        QVERIFY(messages.first().text.contains(QStringLiteral("Cover.kdw in ")));
        QVERIFY(messages.first().text.contains(QStringLiteral("not in shared mode")));
    }

    void alreadyReservedRowsAreLeftAsTheyAre() {
        // The list is loaded again after carol's reservation, so her row already shows her and the
        // run passes it over without a message. Had the list been older than the reservation, the
        // run would have tried the document and reported a refusal, as the tests with
        // ListManyDocuments() show.
        auto carol = Member(kCarol);
        carol->Open(DocumentPath(kPartB))->ReserveForWrite(true);
        LoadList();
        const QStringList heldByCarol = RowTexts(List(), kPartB);
        QCOMPARE(heldByCarol.first(), kCarol);
        Select({kPartA, kPartB});

        Run(true);

        QCOMPARE(RowTexts(List(), kPartB), heldByCarol);
        QCOMPARE(ShownTexts(kPartB), heldByCarol.mid(0, 2) << heldByCarol.at(5));
        QCOMPARE(ServerTexts(kPartB).first(), kCarol);
        QCOMPARE(RowReservation(kPartA), ServerTexts(kPartA));
        QCOMPARE(List().Text(kPartA), kBob);
        QVERIFY2(Messages().isEmpty(), qPrintable(Describe(Messages())));
        VerifyRunClosed();
    }

    void checkInReleasesAndShowsTheMarker() {
        Select({kPartA, kCover});
        Run(true);
        const QString versionOfA = List().SubItem(kPartA, 5);
        QCOMPARE(List().Text(kCover), kBob);
        DialogScript::ClearShown();

        Run(false);

        for (int position : {kPartA, kCover}) {
            const QStringList marker{kFreeDocumentMark, kFreeDocumentMark, kFreeDocumentMark};
            QCOMPARE(RowReservation(position), marker);
            QCOMPARE(ShownTexts(position), marker);
            QCOMPARE(ServerTexts(static_cast<Row>(position)), marker);
            QVERIFY(!List().Checked(position));
        }
        // A release that ends a reservation raises the version by one.
        Member(kBob)->Open(DocumentPath(kPartA))->ReserveForWrite(true);
        // A document reserved for the first time has version 1, so after the release and a second
        // reservation the server reports 2.
        QCOMPARE(ServerTexts(kPartA).at(2), QString::number(versionOfA.toInt() + 1));
        QVERIFY2(Messages().isEmpty(), qPrintable(Describe(Messages())));
        VerifyRunClosed();
    }

    // A team that keeps releasing another member's reservation to lock managers: the tool of a
    // member checks in a row that anna holds, and the database's refusal is that row's failure;
    // once the member is a lock manager, the same check-in releases it.
    void aCheckInOfAnotherMembersReservationCanBeThatRowsFailure() {
        // Two connection settings are needed because the rights differ: the owner makes the schema
        // and sets the policy, while the check-in runs under the member's role, which the policy
        // restricts.
        const QString owner = qEnvironmentVariable("KORVANE_TEST_PG");
        const QString member = qEnvironmentVariable("KORVANE_TEST_PG_MEMBER");
        REQUIRE_POSTGRES(
            owner.isEmpty() || member.isEmpty()
                ? QStringLiteral("KORVANE_TEST_PG or KORVANE_TEST_PG_MEMBER is not set")
                : QString());
        const TeamSchema team(owner);
        QVERIFY2(team.Problem().isEmpty(), qPrintable(team.Problem()));
        const QString ownerStore = WithSearchPath(owner, team.Name());
        MirrowStore::CreateDatabaseSchema(ownerStore);
        const QString memberRole = ParseDatabaseSetting(member).user;
        MirrowStore::GrantMemberRights(ownerStore, memberRole);
        MirrowStore::SetReleasePolicy(ownerStore, ReleasePolicy::Managers);
        {
            // The block ends anna's session before the window's new session begins; her
            // reservation stays in the database.
            MirrowServer anna(MirrowStore::Open(Path(QStringLiteral("anna")), ownerStore));
            anna.ProjectManager().SetActiveProjectFile(Project(QStringLiteral("Shared")));
            anna.SetSessionUserName(QStringLiteral("anna"));
            anna.Open(DocumentPath(kPartA))->ReserveForWrite(true);
        }
        // The menu actions work through gServer, so replacing it moves the window to the database
        // store. User, project and records were set up with the old server, so all three are set
        // again before the run.
        gServer = std::make_unique<MirrowServer>(
            MirrowStore::Open(Path(QStringLiteral("member")), WithSearchPath(member, team.Name())));
        gServer->SetUserName(kAlice);
        SelectProject(QStringLiteral("Shared"));
        LoadList();
        QCOMPARE(List().Text(kPartA), QStringLiteral("anna"));
        Select({kPartA});

        Run(false);

        const QList<ShownDialog> messages = Messages();
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages.first().text,
                 QStringLiteral("These documents could not be checked in:\ra.kpt in %1: \"%2\" is "
                                "reserved by anna; only a lock manager can check it in.")
                     .arg(Path(QStringLiteral("docs")), DocumentPath(kPartA)));
        QCOMPARE(RowReservation(kPartA).first(), QStringLiteral("anna"));
        QVERIFY(List().Checked(kPartA));
        VerifyRunClosed();

        MirrowStore::GrantMemberRights(ownerStore, memberRole,
                                       MirrowStore::MemberRights::LockManager);
        DialogScript::ClearShown();
        Run(false);
        QVERIFY2(Messages().isEmpty(), qPrintable(Describe(Messages())));
        QCOMPARE(RowReservation(kPartA),
                 QStringList({kFreeDocumentMark, kFreeDocumentMark, kFreeDocumentMark}));
        // Replacing the server ends the member's session on the database before the schema is
        // dropped at the end of the test.
        gServer = MirrowServer::Create(Home());
    }

    void checkInOfARowShowingAvailable() {
        Select({kPartB});
        const QList<QStringList> before = AllRows(List());

        Run(false);

        QCOMPARE(AllRows(List()), before);
        QCOMPARE(ServerTexts(kPartB).first(), kFreeDocumentMark);
        QVERIFY2(Messages().isEmpty(), qPrintable(Describe(Messages())));
        VerifyRunClosed();
    }

    void runWithoutRowsStillFramesTheRun_data() {
        QTest::addColumn<bool>("checkOut");
        QTest::addColumn<bool>("emptyList");
        QTest::addColumn<QString>("project");
        QTest::newRow("check-out, no row selected, single user") << true << false << "Single";
        QTest::newRow("check-in, no row selected, single user") << false << false << "Single";
        QTest::newRow("check-out, empty list, single user") << true << true << "Single";
        QTest::newRow("check-in, empty list, shared") << false << true << "Shared";
    }

    void runWithoutRowsStillFramesTheRun() {
        QFETCH(bool, checkOut);
        QFETCH(bool, emptyList);
        QFETCH(QString, project);
        SelectProject(project);
        if (emptyList) {
            ClearFileRecords();
            List().Clear();
        }
        // A name other than the start-up user is set, so that VerifyRunClosed() can tell a
        // restored user from one that was not touched: even a run without rows ends with
        // gStartUser.
        gServer->SetUserName(QStringLiteral("someone else"));
        const QList<QStringList> before = AllRows(List());
        const int records = gFiles->Count();

        Run(checkOut);

        QCOMPARE(AllRows(List()), before);
        QCOMPARE(int(gFiles->Count()), records);
        // The run's project is prepared even with nothing to do: Single gets its copy, while
        // Shared is used directly, without one.
        const QString expectedRunProject = project == QLatin1String("Single")
                                               ? FsJoinTemp(Path("projects/single"))
                                               : gSelectedProject;
        QCOMPARE(gTempProject, expectedRunProject);
        QCOMPARE(HourglassCount(), hourglassesBefore_ + 1);
        QVERIFY(Messages().isEmpty());
        VerifyRunClosed();
    }

    void onlySelectedRowsEachOnceInListOrder() {
        // Sorted by file name, descending: list order is not record order.
        List().SetSortKey(2);
        List().SetSortOrder(1);
        List().SetSorted(true);
        SelectProject(QStringLiteral("NoCheckout"));  // every reservation is refused and listed
        Select({1, 3, 4});
        // The expected lines are built before the run, in list order. As every reservation is
        // refused, the message names each row the run tried, and so shows their order and that
        // none was tried twice.
        QStringList expected;
        for (int position : {1, 3, 4}) {
            expected << QStringLiteral("%1 in %2: ")
                            .arg(List().SubItem(position, 2), List().SubItem(position, 3));
        }

        Run(true);

        const QList<ShownDialog> messages = Messages();
        QCOMPARE(messages.size(), 1);
        QStringList lines = messages.first().text.split(QLatin1Char('\r'));
        lines.removeFirst();  // the heading
        QCOMPARE(lines.size(), expected.size());
        for (int i = 0; i < lines.size(); ++i) {
            QVERIFY2(lines.at(i).startsWith(expected.at(i)), qPrintable(lines.at(i)));
        }
        VerifyRunClosed();
    }

    // Sorted by "Checked Out By": the rows that a check-out or check-in changes move to their
    // place afterwards, still selected, and every selected row's own document was the one changed.
    void aSortedListStaysOrderedAndTheRightDocumentsChange() {
        // Key 0 is the row text, the holder. After the check-out the three free rows come first
        // and bob's two last, since Available sorts before bob: Frame.kam moves from position 1 to
        // 4 and b.kpt from 3 to 5.
        List().SetSortKey(0);
        List().SetSortOrder(0);
        List().SetSorted(true);
        Select({1, 3});  // Frame.kam and b.kpt, both free: the order is still record order
        const QStringList chosen{List().SubItem(1, 2), List().SubItem(3, 2)};

        Run(true);

        QCOMPARE(FileNames(), QStringList({"a.kpt", "Cover.kdw", "a.kpt", "Frame.kam", "b.kpt"}));
        QCOMPARE(SelectedFileNames(), chosen);
        QCOMPARE(ServerTexts(kFrame).first(), kBob);
        QCOMPARE(ServerTexts(kPartB).first(), kBob);
        // A run that looked its documents up by row position after rows had moved would have
        // changed one of these instead.
        for (Row row : {kPartA, kCover, kSubPartA}) {
            QCOMPARE(ServerTexts(row).first(), kFreeDocumentMark);
        }
        for (int position = 1; position <= List().Count(); ++position) {
            QCOMPARE(RecordOf(position)->CheckedOutBy(), List().Text(position));
        }

        Select({4});  // Frame.kam
        Run(false);

        QCOMPARE(FileNames(), QStringList({"a.kpt", "Cover.kdw", "a.kpt", "Frame.kam", "b.kpt"}));
        QCOMPARE(SelectedFileNames(), QStringList{"Frame.kam"});
        QCOMPARE(ServerTexts(kFrame).first(), kFreeDocumentMark);
        QCOMPARE(ServerTexts(kPartB).first(), kBob);
        QVERIFY2(Messages().isEmpty(), qPrintable(Describe(Messages())));
    }

    // Refresh reads the documents of one folder together, whatever the rows' order; each row
    // shows what the server holds, a row whose document cannot be read keeps what it showed,
    // and those rows are named in list order with the reason the server gives.
    void refreshShowsTheServerAndNamesUnreadRowsInListOrder() {
        ShowRecords({kPartA, kSubPartA, kPartB, kCover, kFrame});  // docs, docs/sub, docs, ...
        // These changes come after the rows were shown, so the list is out of date for b.kpt and
        // Frame.kam, and the two documents made unreadable next still have their rows.
        for (Row row : {kPartB, kFrame}) {
            Member(kCarol)->Open(DocumentPath(row))->ReserveForWrite(true);
        }
        QVERIFY(QFile::remove(DocumentPath(kSubPartA)));
        WriteFile(RelativeDocumentPath(kCover), "not a document\n");
        // Asks the server itself for the reason, so the test does not depend on its wording.
        // Should the document open after all, the text returned instead makes the comparison below
        // fail.
        const auto reasonOf = [](const QString& path) {
            try {
                gServer->Open(path);
            } catch (const MirrowError& error) {
                return error.Description();
            }
            return QStringLiteral("<opened>");
        };
        const QStringList expected{
            QStringLiteral("a.kpt in %1: %2")
                .arg(Path(QStringLiteral("docs/sub")), reasonOf(DocumentPath(kSubPartA))),
            QStringLiteral("Cover.kdw in %1: %2")
                .arg(Path(QStringLiteral("docs")), reasonOf(DocumentPath(kCover)))};

        // Called directly and not through the menu. Positions 2 and 4 are the unread ones, and
        // they are named in the order of the rows, although documents of one folder are read
        // together.
        QCOMPARE(RefreshRows(List()).unread, expected);

        QCOMPARE(FileNames(), QStringList({"a.kpt", "a.kpt", "b.kpt", "Cover.kdw", "Frame.kam"}));
        for (int position : {3, 5}) {
            QCOMPARE(RowReservation(position)[0], kCarol);
            QCOMPARE(RowReservation(position)[2], QStringLiteral("1"));
            QVERIFY(List().Checked(position));
        }
        QCOMPARE(RowReservation(3), ServerTexts(kPartB));
        QCOMPARE(RowReservation(5), ServerTexts(kFrame));
        // Position 1 was read and is free; 2 and 4 were not read and keep the free mark they had
        // before.
        for (int position : {1, 2, 4}) {
            QCOMPARE(RowReservation(position),
                     QStringList({kFreeDocumentMark, kFreeDocumentMark, kFreeDocumentMark}));
            QVERIFY(!List().Checked(position));
        }
        for (int position = 1; position <= List().Count(); ++position) {
            QCOMPARE(ShownTextsOfRecord(position), RowReservation(position));
        }
        QVERIFY2(Messages().isEmpty(), qPrintable(Describe(Messages())));
    }

    // Thousands of refused rows: the message sums them up by reason, names the first rows, and
    // its details hold every row.
    void manyRefusedRowsAreSummedUp() {
        SelectProject(QStringLiteral("NoCheckout"));  // no reservation can be made
        const QStringList paths = ListManyDocuments(2001, 3);

        Run(true);

        const QList<ShownDialog> messages = Messages();
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages.first().icon, BoxIcon::Exclamation);
        const QStringList lines = messages.first().text.split(QLatin1Char('\r'));
        // The rows split into 1997 refused for the project's mode, carol's 3 and dave's single
        // one, which is counted under other reasons: 1997 + 3 + 1 = 2001.
        QStringList expected{
            "2001 documents could not be checked out.",
            "1997 of them: The document cannot be reserved: the active project \"" +
                gSelectedProject + "\" is not in shared mode.",
            "3 of them: The document is reserved by carol.", "1 for other reasons.",
            "The first 5 of them:"};
        QCOMPARE(lines.mid(0, expected.size()), expected);
        QCOMPARE(lines.size(), expected.size() + 5 + 1);
        for (int row = 0; row < 5; ++row) {
            QCOMPARE(lines.at(expected.size() + row) + ": ", RowLine(paths.at(row)));
        }
        QCOMPARE(lines.last(), QStringLiteral("Show Details... lists all 2001."));
        const QStringList details = messages.first().details.split(QLatin1Char('\n'));
        QCOMPARE(details.size(), 1 + 2001);
        QCOMPARE(details.first(), QStringLiteral("These documents could not be checked out:"));
        for (int row = 0; row < 2001; ++row) {
            QVERIFY2(details.at(row + 1).startsWith(RowLine(paths.at(row))),
                     qPrintable(details.at(row + 1)));
        }
        QVERIFY(details.at(2001).endsWith(QStringLiteral("is reserved by carol.")));
        QVERIFY(details.at(1998).endsWith(QStringLiteral("is reserved by dave.")));
        VerifyRunClosed();
    }

    // Up to ten refused rows are listed in the message itself, each with its reason; from the
    // eleventh on the message sums them up and only its details list every row.
    void refusedRowsAreListedInFullUpToTen_data() {
        QTest::addColumn<int>("count");
        QTest::newRow("ten: listed in full") << 10;
        QTest::newRow("eleven: summed up") << 11;
    }

    void refusedRowsAreListedInFullUpToTen() {
        QFETCH(int, count);
        SelectProject(QStringLiteral("NoCheckout"));            // no reservation can be made
        const QStringList paths = ListManyDocuments(count, 0);  // the last one held by dave

        Run(true);

        const QList<ShownDialog> messages = Messages();
        QCOMPARE(messages.size(), 1);
        const QStringList lines = messages.first().text.split(QLatin1Char('\r'));
        const QString heading = QStringLiteral("These documents could not be checked out:");
        // Serves for the message text of ten rows and for the details of eleven, which have the
        // same form. The last line must give dave's reason, because with heldByCarol 0 he holds
        // the last document.
        const auto verifyEveryRow = [&](const QStringList& listed) {
            QCOMPARE(listed.size(), 1 + count);
            QCOMPARE(listed.first(), heading);
            for (int row = 0; row < count; ++row) {
                QVERIFY2(listed.at(row + 1).startsWith(RowLine(paths.at(row))),
                         qPrintable(listed.at(row + 1)));
            }
            QVERIFY(listed.last().endsWith(QStringLiteral("is reserved by dave.")));
        };
        if (count <= 10) {
            verifyEveryRow(lines);
            QCOMPARE(messages.first().details, QString());
            return;
        }
        // Of eleven rows, ten are refused for the mode and dave's one counts as another reason, so
        // the summary has four lines before the five names.
        QStringList expected{
            QStringLiteral("%1 documents could not be checked out.").arg(count),
            QStringLiteral("%1 of them: The document cannot be reserved: the active project \"%2\" "
                           "is not in shared mode.")
                .arg(count - 1)
                .arg(gSelectedProject),
            "1 for other reasons.", "The first 5 of them:"};
        for (int row = 0; row < 5; ++row) {
            expected << RowLine(paths.at(row)).chopped(2);
        }
        expected << QStringLiteral("Show Details... lists all %1.").arg(count);
        QCOMPARE(lines, expected);
        verifyEveryRow(messages.first().details.split(QLatin1Char('\n')));
    }

    // The real box of that message, on the screen it is shown on.
    void theBoxOfManyRefusedRowsFitsOnTheScreen() {
        SelectProject(QStringLiteral("NoCheckout"));
        ListManyDocuments(2001, 3);
        // With the script stopped a real message box opens and blocks Run() until it is closed, so
        // the code that measures and closes it has to be set up beforehand.
        DialogScript::Stop();
        QList<QRect> boxes;
        QRect screen;
        QString details;
        QTimer poll;
        // Called from the event loop that the modal box runs. While no message box is active it
        // returns at once; when one is up it measures it, opens the details, measures again and
        // presses OK, which lets Run() go on.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) {
                return;
            }
            screen = box->screen()->availableGeometry();
            details = box->detailedText();
            boxes << box->frameGeometry();
            for (QAbstractButton* button : box->buttons()) {
                if (box->buttonRole(button) == QMessageBox::ActionRole) {
                    button->click();  // Show Details...
                }
            }
            // Pending layout and resize events have to be handled first, or the second measurement
            // could still give the size without details.
            QCoreApplication::processEvents();
            boxes << box->frameGeometry();
            box->button(QMessageBox::Ok)->click();
        });
        poll.start(20);

        Run(true);

        QCOMPARE(boxes.size(), 2);
        for (const QRect& box : boxes) {
            QVERIFY2(screen.contains(box), qPrintable(QStringLiteral("box %1x%2 at %3,%4 on a "
                                                                     "screen of %5x%6")
                                                          .arg(box.width())
                                                          .arg(box.height())
                                                          .arg(box.x())
                                                          .arg(box.y())
                                                          .arg(screen.width())
                                                          .arg(screen.height())));
        }
        QVERIFY(boxes.last().height() > boxes.first().height());  // the details opened
        QCOMPARE(details.split(QLatin1Char('\n')).size(), 1 + 2001);
        VerifyRunClosed();
    }

    void theRowsOwnDocumentOfTwoAlikeNamed() {
        // This row is chosen because a lookup by file name alone could hit docs/a.kpt, which comes
        // earlier in the records. That document must stay free throughout.
        Select({kSubPartA});

        Run(true);

        QCOMPARE(ServerTexts(kSubPartA).first(), kBob);
        QCOMPARE(ServerTexts(kPartA).first(), kFreeDocumentMark);
        QCOMPARE(RowReservation(kSubPartA), ServerTexts(kSubPartA));
        QCOMPARE(gFiles->Item(kSubPartA)->CheckedOutBy(), kBob);
        QCOMPARE(gFiles->Item(kPartA)->CheckedOutBy(), kFreeDocumentMark);
        QCOMPARE(List().Text(kPartA), kFreeDocumentMark);

        Run(false);

        QCOMPARE(ServerTexts(kSubPartA).first(), kFreeDocumentMark);
        QCOMPARE(gFiles->Item(kSubPartA)->CheckedOutBy(), kFreeDocumentMark);
        QVERIFY(Messages().isEmpty());
    }

    void aDocumentHeldByAnotherUserIsShownAndNamed() {
        Select({kPartA, kCover});
        Run(true);
        // Meanwhile bob gives part a back and carol takes it.
        Member(kBob)->Open(DocumentPath(kPartA))->ReleaseReservation();
        Member(kCarol)->Open(DocumentPath(kPartA))->ReserveForWrite(true);
        // The list has not been told of the change, so the check-in sets out to release a
        // reservation that is no longer bob's.
        QCOMPARE(List().Text(kPartA), kBob);
        DialogScript::ClearShown();

        Run(false);

        QCOMPARE(RowReservation(kPartA), ServerTexts(kPartA));
        QCOMPARE(List().Text(kPartA), kCarol);
        QVERIFY(List().Checked(kPartA));
        QCOMPARE(ShownTexts(kPartA), ServerTexts(kPartA));
        QCOMPARE(List().Text(kCover), kFreeDocumentMark);
        const QList<ShownDialog> messages = Messages();
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages.first().title, kBoxTitle);
        QCOMPARE(messages.first().icon, BoxIcon::Exclamation);
        QVERIFY(messages.first().text.contains(QStringLiteral("reserved by carol")));
        QVERIFY(messages.first().text.contains(QStringLiteral("a.kpt in ")));
        QVERIFY(!messages.first().text.contains(QStringLiteral("Cover.kdw")));
        VerifyRunClosed();
    }

    void failureBeforeTheFirstReservationStep_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("named");  // a text the message must hold
        QTest::newRow("the copy cannot be made") << "copy" << kTempProjectName;
        QTest::newRow("a user's own project under the copy's name")
            << "user's file"
            << "is not a copy made by this tool";
        QTest::newRow("the first document cannot be opened") << "document"
                                                             << "a.kpt";
        // The run waits a moment for the other run, under the hourglass, then gives up.
        QTest::newRow("a run in another process holds the copy")
            << "held"
            << "a check-out or check-in run of";
    }

    void failureBeforeTheFirstReservationStep() {
        QFETCH(QString, failure);
        QFETCH(QString, named);
        const QString besideProject = FsJoinTemp(Path("projects/single"));
        const QByteArray usersOwn = "[Project Defaults]\r\nMultiUser=Shared\r\nName=Mine\r\n";
        // The first three kinds put something at the path of the copy that Single needs: a folder,
        // a user's file or a locked copy. The last one stays with Shared, which needs no copy, and
        // removes the first selected document instead.
        if (failure == QLatin1String("copy")) {
            SelectProject(QStringLiteral("Single"));
            // A folder of the copy's name is in the way.
            QVERIFY(QDir().mkpath(besideProject));
        } else if (failure == QLatin1String("user's file")) {
            SelectProject(QStringLiteral("Single"));
            WriteFile(QStringLiteral("projects/single/") + kTempProjectName, usersOwn);
        } else if (failure == QLatin1String("held")) {
            SelectProject(QStringLiteral("Single"));
            // This content names the project it was copied from, while the user's file above has
            // no such entry. That file is refused as not made by the tool, this one because
            // another run holds it.
            WriteFile(QStringLiteral("projects/single/") + kTempProjectName, kOthersCopy);
        } else {
            QVERIFY(QFile::remove(DocumentPath(kPartA)));
        }
        // Another run's lock on its copy, taken through a descriptor of its own.
        const int otherRun =
            failure == QLatin1String("held")
                ? ::open(QFile::encodeName(besideProject).constData(), O_RDONLY | O_CLOEXEC)
                : -1;
        if (otherRun >= 0) {
            QCOMPARE(::flock(otherRun, LOCK_EX), 0);
        }
        Select({kPartA, kPartB});
        const QList<QStringList> before = AllRows(List());
        const int hourglassesBefore = HourglassCount();

        Run(true);

        if (otherRun >= 0) {
            ::close(otherRun);
            QCOMPARE(ReadAll(besideProject), kOthersCopy);
        }
        QCOMPARE(HourglassCount(), hourglassesBefore + 1);

        QCOMPARE(AllRows(List()), before);
        // In the last case the second document could still be opened, but the run ends at the
        // first one that fails, so this one stays free too.
        QCOMPARE(ServerTexts(kPartB).first(), kFreeDocumentMark);
        const QList<ShownDialog> messages = Messages();
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages.first().icon, BoxIcon::Exclamation);
        QVERIFY2(messages.first().text.contains(named), qPrintable(messages.first().text));
        // VerifyRunClosed() does not fit here, because what stands in the way under the copy's
        // name has to be there still after the run.
        QCOMPARE(gServer->UserName(), gStartUser);
        QCOMPARE(gServer->ProjectManager().ActiveProjectFile(), gSelectedProject);
        QCOMPARE(CurrentMousePointer(), PointerShape::Normal);
        if (failure == QLatin1String("user's file")) {
            QVERIFY2(
                messages.first().text.startsWith(QStringLiteral("No document was checked out: ")) &&
                    messages.first().text.contains(QLatin1Char('"') + besideProject +
                                                   QLatin1Char('"')),
                qPrintable(messages.first().text));
            QCOMPARE(ReadAll(besideProject), usersOwn);
        }
    }

    void theServerRefusingTheProjectIsNamed() {
        QVERIFY(QFile::remove(gSelectedProject));
        Select({kPartA});
        const QList<QStringList> before = AllRows(List());

        Run(true);

        QCOMPARE(AllRows(List()), before);
        QCOMPARE(ServerTexts(kPartA).first(), kFreeDocumentMark);
        const QList<ShownDialog> messages = Messages();
        QVERIFY(!messages.isEmpty());
        QVERIFY2(messages.first().text.contains(gSelectedProject),
                 qPrintable(messages.first().text));
        QCOMPARE(gServer->UserName(), gStartUser);
        QCOMPARE(CurrentMousePointer(), PointerShape::Normal);
    }

    // The marker counts as no name, with a small or a capital first letter: as the start-up name
    // it leads to the question, and as the answer it is not accepted. A real name lets the run go
    // on.
    void noCheckOutUserAsksForOne_data() {
        QTest::addColumn<QString>("startUser");  // the server's user name at start-up
        QTest::addColumn<bool>("cancelled");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("holder");  // empty: nothing is reserved
        QTest::newRow("no name, cancelled") << "" << true << ""
                                            << "";
        QTest::newRow("no name, marker refused") << "" << false << "Available"
                                                 << "";
        QTest::newRow("no name, a name given") << "" << false << "dave"
                                               << "dave";
        QTest::newRow("marker, cancelled") << "available" << true << ""
                                           << "";
        QTest::newRow("marker, a name given") << "available" << false << "erin"
                                              << "erin";
    }

    void noCheckOutUserAsksForOne() {
        QFETCH(QString, startUser);
        QFETCH(bool, cancelled);
        QFETCH(QString, answer);
        QFETCH(QString, holder);
        // All three names are made the same, so the run finds no usable name to fall back on and
        // has to ask. The comparison at the end expects this same name back on the server.
        gServer->SetUserName(startUser);
        gStartUser = startUser;
        gCheckOutUser = startUser;
        DialogScript::Answer(cancelled ? ScriptedAnswer::Cancel() : ScriptedAnswer::Text(answer));
        Select({kPartA});
        const QList<QStringList> before = AllRows(List());

        Run(true);

        const QList<ShownDialog> shown = DialogScript::Shown();
        QVERIFY(!shown.isEmpty());
        QCOMPARE(shown.first().kind, DialogKind::Input);
        QCOMPARE(shown.first().text, QStringLiteral("Check Out files for User:"));
        if (holder.isEmpty()) {
            QCOMPARE(AllRows(List()), before);
            QCOMPARE(ServerTexts(kPartA).first(), kFreeDocumentMark);
            QVERIFY(gTempProject.isEmpty());  // no run was framed
            return;
        }
        QCOMPARE(List().Text(kPartA), holder);
        QCOMPARE(ServerTexts(kPartA).first(), holder);
        QCOMPARE(gServer->UserName(), startUser);
    }

    void checkOutUserDialog_data() {
        QTest::addColumn<QSize>("client");
        QTest::addColumn<QPoint>("quarter");  // the rounded quarters of the client size
        QTest::addColumn<bool>("cancelled");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("checkOutUser");
        QTest::addColumn<QString>("refusal");  // the message shown; "" for none
        const QString marker =
            QStringLiteral("The user name 'available' is a internal name and can not be used.");
        const QString control = QStringLiteral(
            "This user name can not be used: a holder's name cannot hold control characters (such "
            "as a tab or a line break) or \"|\".");
        // The box is placed at a quarter of the client size, with halves going to the even number:
        // 802 / 4 = 200.5 gives 200 and 598 / 4 = 149.5 gives 150; in the next row 806 / 4 = 201.5
        // gives 202 and 602 / 4 = 150.5 gives 150.
        QTest::newRow("name kept as typed, halves down to even")
            << QSize(802, 598) << QPoint(200, 150) << false << "  Bob Smith "
            << "  Bob Smith "
            << "";
        QTest::newRow("AVAILABLE refused, halves up to even")
            << QSize(806, 602) << QPoint(202, 150) << false << "AVAILABLE" << kAlice << marker;
        QTest::newRow("available refused")
            << QSize(800, 600) << QPoint(200, 150) << false << "available" << kAlice << marker;
        // Blanks around the marker do not get it past the check, though the refusal is worded
        // differently from the one for the bare marker.
        QTest::newRow("the free mark with blanks around, refused as no name")
            << QSize(800, 600) << QPoint(200, 150) << false << " Available " << kAlice
            << "This user name can not be used: \"Available\" marks a free document and is no "
               "user name.";
        QTest::newRow("empty text, start-up user")
            << QSize(803, 601) << QPoint(201, 150) << false << "" << kAlice << "";
        QTest::newRow("cancelled, start-up user")
            << QSize(805, 599) << QPoint(201, 150) << true << "" << kAlice << "";
        // Names that would forge rows of every list and report that shows them.
        QTest::newRow("a line break refused")
            << QSize(800, 600) << QPoint(200, 150) << false << "anna\nben" << kAlice << control;
        QTest::newRow("a tab refused")
            << QSize(800, 600) << QPoint(200, 150) << false << "anna\tben" << kAlice << control;
        QTest::newRow("the report's separator refused")
            << QSize(800, 600) << QPoint(200, 150) << false << "anna|ben" << kAlice << control;
        QTest::newRow("blanks only refused")
            << QSize(800, 600) << QPoint(200, 150) << false << "   " << kAlice
            << "This user name can not be used: a holder needs a name.";
    }

    void checkOutUserDialog() {
        QFETCH(QSize, client);
        QFETCH(QPoint, quarter);
        QFETCH(bool, cancelled);
        QFETCH(QString, answer);
        QFETCH(QString, checkOutUser);
        QFETCH(QString, refusal);
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        window_->move(130, 70);
        // The menu, the status bar and the like are measured as a difference and added, so that
        // the central widget gets exactly the wanted size. The resize may take effect later, hence
        // the comparison that waits.
        const QSize chrome = window_->size() - window_->centralWidget()->size();
        window_->resize(client + chrome);
        QTRY_COMPARE(window_->centralWidget()->size(), client);
        // The server's name, the old check-out user and the start-up user all differ here, so the
        // checks can tell which is used where: zed is offered as the default text, alice is the
        // fallback, and the old name must be gone.
        gServer->SetUserName(QStringLiteral("zed"));
        gCheckOutUser = QStringLiteral("before");
        DialogScript::Answer(cancelled ? ScriptedAnswer::Cancel() : ScriptedAnswer::Text(answer));

        window_->mnuReserveForUser->trigger();

        const QList<ShownDialog> shown = DialogScript::Shown();
        QCOMPARE(shown.size(), refusal.isEmpty() ? 1 : 2);
        const ShownDialog& box = shown.first();
        QCOMPARE(box.kind, DialogKind::Input);
        QCOMPARE(box.text, QStringLiteral("Check Out files for User:"));
        QCOMPARE(box.title, QStringLiteral("Korvane Tessaly"));
        QCOMPARE(box.defaultText, QStringLiteral("zed"));
        QCOMPARE(box.position, window_->pos() + quarter);
        if (!refusal.isEmpty()) {
            QCOMPARE(shown.at(1).kind, DialogKind::Message);
            QCOMPARE(shown.at(1).text, refusal);
            QCOMPARE(shown.at(1).icon, BoxIcon::Information);
            QCOMPARE(shown.at(1).title, kBoxTitle);
        }
        // A refused name does not bring the earlier one back: the check-out user becomes the
        // start-up user, as after an empty or cancelled answer.
        QCOMPARE(gCheckOutUser, checkOutUser);
        QCOMPARE(window_->StatusPanel1->text(), QStringLiteral("User name: ") + checkOutUser);
    }
};

QTEST_MAIN(ReservationTest)
#include "tst_reservation.moc"
