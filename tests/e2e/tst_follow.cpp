// View > Refresh and View > Follow Changes in the real window, while other processes (the admin
// program playing colleagues) check documents out and in on the same store: the home's SQLite
// file, or a PostgreSQL database (KORVANE_TEST_STORE=postgresql), followed by listening or, through
// a pooler, by asking its log of changes (KORVANE_MIRROW_FOLLOW=poll, the test e2e_follow_polled).

#include <QApplication>
#include <QHeaderView>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "MirrowChanges.h"
#include "Pointer.h"
#include "Reservation.h"
#include "StoreDocuments.h"
#include "TeamWindow.h"
#include "clsFiles.h"

namespace {
const QString kUnreadHeader = QStringLiteral(
    "These documents could not be read again; their rows show what was read before:");

// True when the rows are in order of sub-item `key` (0: the text), letter case aside.
bool OrderedBy(const ListView& list, int key, bool descending) {
    const auto text = [&](int row) {
        return (key == 0 ? list.Text(row) : list.SubItem(row, key)).toCaseFolded();
    };
    for (int row = 1; row < list.Count(); ++row) {
        if (descending ? text(row) < text(row + 1) : text(row + 1) < text(row)) {
            return false;
        }
    }
    return true;
}

// Sorted, as rows may move.
QStringList SelectedFileNames(const ListView& list) {
    QStringList names;
    for (int row : list.SelectedPositions()) {
        names << list.SubItem(row, 2);
    }
    names.sort();
    return names;
}

}  // namespace

class FollowTest : public TeamWindowTest {
    Q_OBJECT
private slots:
    void initTestCase() { REQUIRE_TEST_STORE(); }

    void init() { BeginTeamWindow(); }
    void cleanup() { EndTeamWindow(); }

    void theCommandsFollowTheWindowState() {
        QCOMPARE(window->mnuRefresh->shortcut(), QKeySequence(Qt::Key_F5));
        QVERIFY(window->mnuFollowChanges->isCheckable());
        QVERIFY(!window->mnuFollowChanges->isChecked());  // off at start-up
        QVERIFY(window->mnuFollowChanges->isEnabled());
        QVERIFY(!window->mnuRefresh->isEnabled());  // nothing to refresh
        OpenAssembly();
        QVERIFY(window->mnuRefresh->isEnabled());
        window->mnuSelectAll->trigger();
        window->mnuDeleteItems->trigger();
        QVERIFY(!window->mnuRefresh->isEnabled());
        window->mnuNew->trigger();
        OpenAssembly();
        QVERIFY(window->mnuRefresh->isEnabled());
        DialogScript::AnswerButton(BoxAnswer::No);  // not saving the list
        window->mnuNew->trigger();
        QVERIFY(!window->mnuRefresh->isEnabled());
        QCOMPARE(e2e::TakeMessages().size(), 1);
    }

    // F5 shows the colleague's check-out and check-in in the rows and their records, in place:
    // the list stays in its sort order, the selection stays with its rows, and whether the list
    // was saved stays as it was.
    void refreshShowsAnotherProcessesCheckOutAndCheckIn_data() {
        QTest::addColumn<bool>("saved");
        QTest::addColumn<int>("sortColumn");
        QTest::addColumn<int>("clicks");
        QTest::newRow("saved, by file name from Z to A") << true << 3 << 2;
        QTest::newRow("unsaved, by holder from Z to A, rows move") << false << 1 << 1;
    }

    void refreshShowsAnotherProcessesCheckOutAndCheckIn() {
        QFETCH(bool, saved);
        QFETCH(int, sortColumn);
        QFETCH(int, clicks);
        OpenAssembly();
        ListView& list = *window->ListViewFiles;
        for (int click = 0; click < clicks; ++click) {
            emit list.ColumnClick(sortColumn);
        }
        for (int part : {2, 5}) {
            SelectRow(list, RowOf(list, PartName(part)));
        }
        window->ListSaved = saved;
        const QStringList selected = SelectedFileNames(list);
        const auto verifyListKept = [&] {
            QVERIFY(list.horizontalHeader()->isSortIndicatorShown());
            QCOMPARE(list.horizontalHeader()->sortIndicatorSection(), sortColumn - 1);
            QCOMPARE(list.SortKey(), sortColumn - 1);
            QVERIFY(OrderedBy(list, list.SortKey(), list.SortOrder() == 1));
            QCOMPARE(SelectedFileNames(list), selected);
            QCOMPARE(list.Count(), kParts + 1);
            QCOMPARE(window->ListSaved, saved);
        };
        const QString part2 = designs + QLatin1Char('/') + PartName(2);

        Admin({"reserve", part2, "--user", "zoe"});
        QCOMPARE(list.Text(RowOf(list, PartName(2))), kFreeDocumentMark);  // a snapshot until F5
        const int hourglasses = HourglassCount();
        QSignalSpy refreshed(window.get(), &frmMain::RowsRefreshed);
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QTest::keyClick(window.get(), Qt::Key_F5);
        QCOMPARE(refreshed.size(), 1);
        QVERIFY(HourglassCount() > hourglasses);
        QCOMPARE(CurrentMousePointer(), PointerShape::Normal);
        VerifyRow(PartName(2), "zoe", "1");
        for (int part = 1; part <= kParts; ++part) {
            if (part != 2) {
                VerifyRow(PartName(part), kFreeDocumentMark, kFreeDocumentMark);
            }
        }
        verifyListKept();

        // Released (the version goes up) and taken again: F5 shows each state.
        Admin({"release", part2, "--any"});
        window->mnuRefresh->trigger();
        VerifyRow(PartName(2), kFreeDocumentMark, kFreeDocumentMark);
        Admin({"reserve", part2, "--user", "zoe"});
        window->mnuRefresh->trigger();
        VerifyRow(PartName(2), "zoe", "2");
        verifyListKept();
        QCOMPARE(e2e::TakeMessages(), QStringList());

        // Check-in releases under the holder the refreshed row names.
        SelectRow(list, RowOf(list, PartName(5)), false);
        window->mnuUnreserveSelectedFiles->trigger();
        QCOMPARE(e2e::TakeMessages(), QStringList());
        VerifyRow(PartName(2), kFreeDocumentMark, kFreeDocumentMark);
        QCOMPARE(e2e::ReadServerState(fixture->Home()).holders, (QMap<QString, QString>()));
    }

    // The row of a document that can no longer be read keeps what it showed: the server cannot
    // say who holds it, and only the user removes rows. F5 says which rows those are;
    // following says nothing.
    void aDocumentThatCannotBeReadKeepsItsRow() {
        OpenAssembly();
        ListView& list = *window->ListViewFiles;
        const QString part3 = designs + QLatin1Char('/') + PartName(3);
        Admin({"reserve", part3, designs + QLatin1Char('/') + PartName(4), "--user", "zoe"});
        window->mnuRefresh->trigger();
        VerifyRow(PartName(3), "zoe", "1");
        const ListItem before = list.Item(RowOf(list, PartName(3)));

        QVERIFY(QFile::remove(part3));
        Admin({"release", designs + QLatin1Char('/') + PartName(4), "--any"});
        DialogScript::AnswerButton(BoxAnswer::OK);
        window->mnuRefresh->trigger();
        const QStringList messages = e2e::TakeMessages();
        QCOMPARE(messages.size(), 1);
        const QStringList lines = messages[0].split(QLatin1Char('\r'));
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], kUnreadHeader);
        QVERIFY2(lines[1].startsWith(PartName(3) + " in " + designs + ": "), qPrintable(lines[1]));
        const ListItem after = list.Item(RowOf(list, PartName(3)));
        QCOMPARE(after.text, before.text);
        QCOMPARE(after.subItems, before.subItems);
        QVERIFY(after.checked);
        QCOMPARE(gFiles->Item(gFiles->SearchInFolder(PartName(3), designs))->CheckedOutBy(),
                 QStringLiteral("zoe"));
        VerifyRow(PartName(4), kFreeDocumentMark,
                  kFreeDocumentMark);  // the other rows are read all the same
        QCOMPARE(list.Count(), kParts + 1);

        StartFollowing();
        Admin({"reserve", designs + QLatin1Char('/') + PartName(4), "--user", "zoe"});
        QTRY_COMPARE_WITH_TIMEOUT(list.Text(RowOf(list, PartName(4))), QStringLiteral("zoe"),
                                  kShowsWithinMs);
        QCOMPARE(list.Text(RowOf(list, PartName(3))), QStringLiteral("zoe"));
        QCOMPARE(e2e::TakeMessages(), QStringList());
    }

    void followingShowsAnotherProcessesCheckOutAndCheckIn() {
        OpenAssembly();
        ListView& list = *window->ListViewFiles;
        SelectRow(list, RowOf(list, PartName(1)));
        StartFollowing();
        const QString part1 = designs + QLatin1Char('/') + PartName(1);

        Admin({"reserve", part1, "--user", "zoe"});
        QTRY_COMPARE_WITH_TIMEOUT(list.Text(RowOf(list, PartName(1))), QStringLiteral("zoe"),
                                  kShowsWithinMs);
        VerifyRow(PartName(1), "zoe", "1");
        QCOMPARE(SelectedFileNames(list), QStringList{PartName(1)});
        Admin({"release", part1, "--any"});
        QTRY_COMPARE_WITH_TIMEOUT(list.Text(RowOf(list, PartName(1))), kFreeDocumentMark,
                                  kShowsWithinMs);
        VerifyRow(PartName(1), kFreeDocumentMark, kFreeDocumentMark);
        QVERIFY(!window->ListSaved);

        // Switched off, the list is a snapshot again.
        window->mnuFollowChanges->trigger();
        QVERIFY(!window->mnuFollowChanges->isChecked());
        QSignalSpy refreshed(window.get(), &frmMain::RowsRefreshed);
        Admin({"reserve", part1, "--user", "zoe"});
        QTest::qWait(1000);
        QCOMPARE(refreshed.size(), 0);
        QCOMPARE(list.Text(RowOf(list, PartName(1))), kFreeDocumentMark);
        QCOMPARE(e2e::TakeMessages(), QStringList());
    }

    // While nothing changes, following reads no row and repaints none.
    void idleFollowingRewritesNothing() {
        OpenAssembly();
        StartFollowing();
        const ListItemModel* rows = window->ListViewFiles->Model();
        QSignalSpy refreshed(window.get(), &frmMain::RowsRefreshed);
        QSignalSpy changed(rows, &ListItemModel::dataChanged);
        QSignalSpy reset(rows, &ListItemModel::modelReset);
        QSignalSpy moved(rows, &ListItemModel::layoutChanged);
        QTest::qWait(1500);
        QCOMPARE(refreshed.size(), 0);
        QCOMPARE(changed.size() + reset.size() + moved.size(), 0);
    }

    // A colleague's change during a check-out run waits for its end: while the run's message
    // is open (the shared copy still active), the rows stay the run's.
    void followingWaitsForTheEndOfACheckOutRun() {
        OpenAssembly();
        ListView& list = *window->ListViewFiles;
        StartFollowing();
        // Taken by zoe while the window's events wait: Part 1 is hers when the run comes to it,
        // so the run ends with a message, and Part 3 changed behind the run.
        Admin({"reserve", designs + QLatin1Char('/') + PartName(1),
               designs + QLatin1Char('/') + PartName(3), "--user", "zoe"});
        for (int part : {1, 2}) {
            SelectRow(list, RowOf(list, PartName(part)));
        }
        QSignalSpy refreshed(window.get(), &frmMain::RowsRefreshed);
        bool boxSeen = false;
        QString part3DuringTheRun;
        int refreshesDuringTheRun = -1;
        QTimer closer;
        closer.setInterval(1500);
        connect(&closer, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) {
                return;
            }
            boxSeen = true;
            part3DuringTheRun = list.Text(RowOf(list, PartName(3)));
            refreshesDuringTheRun = static_cast<int>(refreshed.size());
            box->accept();
        });
        closer.start();
        DialogScript::Stop();  // a real box, whose event loop lets the timers run
        window->mnuReserveSelectedFiles->trigger();
        DialogScript::Start();
        closer.stop();
        QVERIFY(boxSeen);
        QCOMPARE(part3DuringTheRun, kFreeDocumentMark);
        QCOMPARE(refreshesDuringTheRun, 0);
        VerifyRow(PartName(1), "zoe", "1");
        VerifyRow(PartName(2), "dora", "1");
        QTRY_COMPARE_WITH_TIMEOUT(list.Text(RowOf(list, PartName(3))), QStringLiteral("zoe"),
                                  kShowsWithinMs);
        QCOMPARE(e2e::TempProjects(fixture->Path(QStringLiteral("Team"))), QStringList());
    }

    // A change during a folder search waits for its end, and Refresh is off meanwhile. The
    // change comes once the search has read the changed document, so only following can show it.
    void followingWaitsForTheEndOfASearch() {
        fixture->WriteDocument(QStringLiteral("Designs/Later/Extra.kpt"), QStringLiteral("Extra"));
        StartFollowing();
        QSignalSpy refreshed(window.get(), &frmMain::RowsRefreshed);
        int refreshesDuringTheSearch = -1;
        bool refreshEnabledDuringTheSearch = true;
        bool changed = false;
        EveryYield during([&] {
            if (!window->mnuStopDocumentsSearch->isEnabled() || changed ||
                gFiles->Count() < kParts + 1) {
                return;
            }
            changed = true;
            const auto colleague = MirrowStore::Open(fixture->Home());
            const QString part = designs + QLatin1Char('/') + PartName(2);
            colleague->Documents().Reserve(CanonicalPath(part), QStringLiteral("zoe"), part);
            QTest::qWait(1000);  // the window's events run, following's timer among them
            refreshesDuringTheSearch = static_cast<int>(refreshed.size());
            refreshEnabledDuringTheSearch = window->mnuRefresh->isEnabled();
        });
        DialogScript::AnswerButton(BoxAnswer::OK);  // the notice
        DialogScript::Answer(ScriptedAnswer::File(designs));
        window->mnuDocumentsSearch->trigger();
        QVERIFY(changed);
        QCOMPARE(refreshesDuringTheSearch, 0);
        QVERIFY(!refreshEnabledDuringTheSearch);
        QVERIFY(window->mnuRefresh->isEnabled());
        QCOMPARE(window->ListViewFiles->Count(), kParts + 2);
        QTRY_COMPARE_WITH_TIMEOUT(
            window->ListViewFiles->Text(RowOf(*window->ListViewFiles, PartName(2))),
            QStringLiteral("zoe"), kShowsWithinMs);
        VerifyRow(PartName(2), "zoe", "1");
    }

    // A colleague's change names its documents: only their rows are read again. A change made
    // behind every notice's back shows only when the whole list is read, as after a lost
    // session, which the follower cannot tell from a change it did not hear.
    void followingReadsOnlyTheRowsThatChanged() {
        if (!fixture->UsesPostgres()) {
            QSKIP("the home's store says that something changed, not what");
        }
        OpenAssembly();
        ListView& list = *window->ListViewFiles;
        StartFollowing();
        const QString part3 = CanonicalPath(designs + QLatin1Char('/') + PartName(3));
        const TestDatabase database(fixture->schema->Setting());
        QCOMPARE(
            database.Exec(
                QStringLiteral(
                    "BEGIN; ALTER TABLE mirrow_documents DISABLE TRIGGER USER; INSERT INTO "
                    "mirrow_documents (path, version, reserved_by, reserved_at) VALUES ('%1', 1, "
                    "'zoe', 0) ON CONFLICT (path) DO UPDATE SET reserved_by = 'zoe', "
                    "reserved_at = 0; ALTER TABLE mirrow_documents ENABLE TRIGGER USER; COMMIT")
                    .arg(part3)),
            QString());

        Admin({"reserve", designs + QLatin1Char('/') + PartName(1), "--user", "ben"});
        QTRY_COMPARE_WITH_TIMEOUT(list.Text(RowOf(list, PartName(1))), QStringLiteral("ben"),
                                  kShowsWithinMs);
        QTest::qWait(1000);
        QCOMPARE(list.Text(RowOf(list, PartName(3))), kFreeDocumentMark);

        if (qEnvironmentVariable(kFollowVariable) == QLatin1String("poll")) {
            // The log of changes names what changed since the follower's position, which the
            // change behind the triggers' back never reached (e2e_teamconnections loses the
            // polling follower's connection).
            Admin({"reserve", designs + QLatin1Char('/') + PartName(2), "--user", "ben"});
            QTRY_COMPARE_WITH_TIMEOUT(list.Text(RowOf(list, PartName(2))), QStringLiteral("ben"),
                                      kShowsWithinMs);
            QCOMPARE(list.Text(RowOf(list, PartName(3))), kFreeDocumentMark);
            QCOMPARE(e2e::TakeMessages(), QStringList());
            return;
        }
        // The database ends the follower's session: what changed meanwhile is not known.
        QCOMPARE(database.Exec(QStringLiteral("SELECT 1 / count(*) FROM (SELECT "
                                              "pg_terminate_backend(pid) FROM pg_stat_activity "
                                              "WHERE application_name LIKE '%1 %' AND pid <> "
                                              "pg_backend_pid()) AS ended")
                                   .arg(QCoreApplication::applicationName())),
                 QString());
        QTRY_COMPARE_WITH_TIMEOUT(list.Text(RowOf(list, PartName(3))), QStringLiteral("zoe"),
                                  kShowsWithinMs);
        QCOMPARE(e2e::TakeMessages(), QStringList());
    }

    void followingIsRefusedByADatabaseWithoutNotices() {
        if (!fixture->UsesPostgres()) {
            QSKIP("the notices are PostgreSQL's");
        }
        QCOMPARE(TestDatabase(fixture->schema->Setting())
                     .Exec("DROP TRIGGER mirrow_documents_changed ON mirrow_documents"),
                 QString());
        DialogScript::AnswerButton(BoxAnswer::OK);
        window->mnuFollowChanges->trigger();
        const QList<ShownDialog> shown = DialogScript::Shown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].icon, BoxIcon::Exclamation);
        QVERIFY2(shown[0].text.contains("\"mirrow-admin init-database\""),
                 qPrintable(shown[0].text));
        QVERIFY(!window->mnuFollowChanges->isChecked());
        DialogScript::ClearShown();
    }

private:
    // The row and its record show `holder` and `version`; the time is the marker exactly when
    // the document is free.
    void VerifyRow(const QString& fileName, const QString& holder, const QString& version) {
        const ListView& list = *window->ListViewFiles;
        const int row = RowOf(list, fileName);
        QVERIFY2(row > 0, qPrintable(fileName));
        QCOMPARE(list.Text(row), holder);
        QCOMPARE(list.SubItem(row, 5), version);
        QCOMPARE(list.Checked(row), holder != kFreeDocumentMark);
        QCOMPARE(list.SubItem(row, 1) == kFreeDocumentMark, holder == kFreeDocumentMark);
        const FileRecord record = gFiles->Item(gFiles->SearchInFolder(fileName, designs));
        QCOMPARE(record->CheckedOutBy(), holder);
        QCOMPARE(record->CheckedOutTime(), list.SubItem(row, 1));
        QCOMPARE(record->CheckedOutVersion(), version);
    }
};

QTEST_MAIN(FollowTest)
#include "tst_follow.moc"
