// Edit > Find Reserved Documents, Tell Me When Free and the host a reservation was made from, in
// the real window, while other processes (the admin program playing colleagues) check documents
// out and in on the same store: the home's SQLite file, or a PostgreSQL database
// (KORVANE_TEST_STORE=postgresql). The test runs on a session bus of its own (dbus-run-session),
// where a notification service of the test's own records what it is asked to show.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTest>
#include <QThread>

#include "../support/ToolTips.h"
#include "DesktopNotices.h"
#include "FileFormats.h"
#include "FileSystem.h"
#include "RecordRows.h"
#include "Reservation.h"
#include "TeamWindow.h"
#include "Win32FileAPI.h"

namespace {
const QString kSaveQuestion = QStringLiteral("Do you want to save the display content ?");
const QString kServiceName = QStringLiteral("org.freedesktop.Notifications");
const QString kServicePath = QStringLiteral("/org/freedesktop/Notifications");

QStringList FileNames(const ListView& list) {
    QStringList names;
    for (int row = 1; row <= list.Count(); ++row) {
        names << list.SubItem(row, kFileNameSubItem);
    }
    return names;
}

QString ProgramLog() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/Error.log");
}

// The lines of the program's error log that name one of `names`: the runs of this test on the
// other store write the same log.
QStringList LogLinesNaming(const QStringList& names) {
    QFile log(ProgramLog());
    QStringList lines;
    if (!log.open(QIODevice::ReadOnly)) {
        return lines;
    }
    for (const QString& line : QString::fromUtf8(log.readAll()).split(QStringLiteral("\r\n"))) {
        for (const QString& name : names) {
            if (line.endsWith(name)) {
                lines << line;
            }
        }
    }
    return lines;
}

}  // namespace

// The freedesktop notification service as the test's own, on a connection of its own to the
// session bus: it records every notice it is asked to show.
class NotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notice {
        QString application;
        QString summary;
        QString body;
    };

    NotificationService()
        : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "stub")) {}
    ~NotificationService() override {
        bus_.unregisterService(kServiceName);
        bus_.unregisterObject(kServicePath);
        QDBusConnection::disconnectFromBus(QStringLiteral("stub"));
    }

    bool Register() {
        return bus_.registerObject(kServicePath, this, QDBusConnection::ExportAllSlots) &&
               bus_.registerService(kServiceName);
    }

    QList<Notice> notices;

public slots:
    QStringList GetCapabilities() {
        return {QStringLiteral("body"), QStringLiteral("body-markup")};
    }

    uint Notify(const QString& application, uint, const QString&, const QString& summary,
                const QString& body, const QStringList&, const QVariantMap&, int) {
        notices.append({application, summary, body});
        return uint(notices.size());
    }

    void CloseNotification(uint) {}

private:
    QDBusConnection bus_;
};

class ReservedDocumentsTest : public TeamWindowTest {
    Q_OBJECT
private slots:
    void initTestCase() {
        REQUIRE_TEST_STORE();
        QVERIFY2(QDBusConnection::sessionBus().isConnected(),
                 "the test runs on a session bus of its own: dbus-run-session");
    }

    void init() { BeginTeamWindow(); }

    void cleanup() {
        HideToolTip();
        EndTeamWindow();
    }

    // Everyone's reservations or the check-out user's, oldest first, through the question a list
    // not saved asks and into the states a search leaves; a document this machine cannot reach
    // (a share it has no root for, a file gone) is named in the error log.
    void findListsTheReservationsOldestFirst_data() {
        QTest::addColumn<bool>("mine");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<bool>("logged");
        QTest::newRow("Find Reserved Documents")
            << false << QStringList{PartName(3), PartName(1), PartName(5)} << true;
        QTest::newRow("Find My Reserved Documents") << true << QStringList{PartName(1)} << false;
    }

    void findListsTheReservationsOldestFirst() {
        QFETCH(bool, mine);
        QFETCH(QStringList, rows);
        QFETCH(bool, logged);
        // A root of its own: other runs write the same log.
        const QString root = QFileInfo(fixture->dir.path()).fileName();
        const QString shared = fixture->WriteDocument(QStringLiteral("Share/Far.kpt"), "Far");
        Admin({"add-root", root, fixture->Path(QStringLiteral("Share"))});
        for (const auto& [part, user] : {std::pair{3, "zoe"}, std::pair{6, "zoe"},
                                         std::pair{1, "dora"}, std::pair{5, "ben"}}) {
            Admin({"reserve", Part(part), "--user", user});
            QThread::msleep(3);  // the store keeps milliseconds
        }
        Admin({"reserve", shared, "--user", "ben"});
        Admin({"remove-root", root});
        QVERIFY(QFile::remove(Part(6)));
        const QStringList unreachable = {root + QStringLiteral(":Far.kpt"), CanonicalPath(Part(6))};

        // A list not saved: the question first, and a save that is cancelled keeps it.
        OpenAssembly(kParts);  // the file gone is no row
        QAction* find =
            mine ? window->mnuFindMyReservedDocuments : window->mnuFindReservedDocuments;
        DialogScript::AnswerButton(BoxAnswer::Yes);
        DialogScript::Answer(ScriptedAnswer::Cancel());  // the save dialog
        find->trigger();
        QCOMPARE(e2e::TakeMessages(), QStringList{kSaveQuestion});
        QCOMPARE(window->ListViewFiles->Count(), kParts);

        DialogScript::AnswerButton(BoxAnswer::No);
        find->trigger();
        QCOMPARE(e2e::TakeMessages(), QStringList{kSaveQuestion});
        ListView& list = *window->ListViewFiles;
        QCOMPARE(FileNames(list), rows);
        for (int row = 1; row <= list.Count(); ++row) {
            QVERIFY(list.Checked(row));
            QCOMPARE(list.SubItem(row, kFilePathSubItem), CanonicalPath(designs));
        }
        QCOMPARE(list.Text(1), mine ? QStringLiteral("dora") : QStringLiteral("zoe"));
        QCOMPARE(gFiles->Count(), qint16(rows.size()));
        // As a search leaves them after File > Open.
        QCOMPARE(CommandsShownOtherwise(*window, kOpenedList), QStringList());
        QVERIFY(!window->ListSaved);
        QCOMPARE(window->windowTitle(), kUnnamedReportTitle);
        QCOMPARE(LogLinesNaming(unreachable).size(), logged ? 2 : 0);
        for (const QString& line : LogLinesNaming(unreachable)) {
            QVERIFY2(line.startsWith(QStringLiteral("File has created Error: ")), qPrintable(line));
        }
    }

    // While the reservations are read, the window paints and answers as during a search: the
    // status bar names the document reached, the commands that would change the list are off,
    // and Edit > Stop ends it with the rows read so far.
    void aFindOfTheReservationsRunsAsASearchAndStops() {
        constexpr int kMany = 40;
        QStringList many;
        for (int number = 1; number <= kMany; ++number) {
            many << fixture->WriteDocument(QStringLiteral("Many/Doc %1.kpt").arg(number), "Doc");
        }
        Admin(QStringList{"reserve"} + many + QStringList{"--user", "zoe"});
        bool commandsOff = true;
        QStringList progress;
        int yields = 0;
        EveryYield watch([&] {
            if (!window->mnuStopDocumentsSearch->isEnabled()) {
                return;
            }
            for (QAction* action :
                 {window->mnuFindReservedDocuments, window->mnuFindMyReservedDocuments,
                  window->mnuDocumentsSearch, window->mnuNew, window->mnuSave,
                  window->mnuReserveSelectedFiles}) {
                commandsOff = commandsOff && !action->isEnabled();
            }
            progress << window->StatusPanel1->text();
            if (++yields == 2) {
                window->mnuStopDocumentsSearch->trigger();
            }
        });
        window->mnuFindReservedDocuments->trigger();
        QVERIFY(yields >= 2);  // yields while Stop is on: the search's own
        QVERIFY(commandsOff);
        QVERIFY2(progress.first().startsWith(QStringLiteral("Searching . . . ") +
                                             CanonicalPath(fixture->Path("Many"))),
                 qPrintable(progress.first()));
        const int listed = window->ListViewFiles->Count();
        QVERIFY2(listed > 0 && listed < kMany, qPrintable(QString::number(listed)));
        QCOMPARE(gFiles->Count(), qint16(listed));
        QVERIFY(!window->mnuStopDocumentsSearch->isEnabled());
        QVERIFY(window->mnuFindReservedDocuments->isEnabled());
        QCOMPARE(window->StatusPanel1->text(), QStringLiteral("User name: dora"));
        QCOMPARE(e2e::TakeMessages(), QStringList());
    }

    // The holder's tooltip says where the reservation was made, read from the row's record when
    // it shows, also for a reservation that following brought in; a free row has none.
    void theHolderTellsWhereItWasReservedFrom() {
        Admin({"reserve", Part(2), "--user", "zoe"});
        OpenAssembly();
        ListView& list = *window->ListViewFiles;
        const QString from = QStringLiteral("reserved from ") + QSysInfo::machineHostName();
        QCOMPARE(AskForToolTip(list, RowOf(list, PartName(2)), 1), from);
        QCOMPARE(AskForToolTip(list, RowOf(list, PartName(4)), 1), QString());
        QCOMPARE(AskForToolTip(list, RowOf(list, PartName(2)), 3), QString());  // its file name

        // Checked out in the window, through the store's functions on PostgreSQL.
        SelectRow(list, RowOf(list, PartName(5)));
        window->mnuReserveSelectedFiles->trigger();
        QCOMPARE(list.Text(RowOf(list, PartName(5))), QStringLiteral("dora"));
        QCOMPARE(AskForToolTip(list, RowOf(list, PartName(5)), 1), from);
        QCOMPARE(e2e::TakeMessages(), QStringList());

        StartFollowing();
        Admin({"reserve", Part(4), "--user", "ben"});
        QTRY_COMPARE_WITH_TIMEOUT(list.Text(RowOf(list, PartName(4))), QStringLiteral("ben"),
                                  kShowsWithinMs);
        QCOMPARE(AskForToolTip(list, RowOf(list, PartName(4)), 1), from);
        Admin({"release", Part(4), "--user", "ben"});
        QTRY_COMPARE_WITH_TIMEOUT(list.Text(RowOf(list, PartName(4))), kFreeDocumentMark,
                                  kShowsWithinMs);
        QCOMPARE(AskForToolTip(list, RowOf(list, PartName(4)), 1), QString());
    }

    // Offered on a row that another user holds, it turns following on; a colleague's release in
    // another process comes to the notification service naming the document and who released
    // it, once.
    void tellMeWhenFreeNotifiesTheRelease() {
        NotificationService service;
        QVERIFY(service.Register());
        Admin({"reserve", Part(2), "--user", "zoe"});
        Admin({"reserve", Part(3), "--user", "dora"});
        OpenAssembly();
        ListView& list = *window->ListViewFiles;
        QCOMPARE(OfferedOn(RowOf(list, PartName(2))), true);
        QCOMPARE(OfferedOn(RowOf(list, PartName(3))), false);  // the check-out user's own
        QCOMPARE(OfferedOn(RowOf(list, PartName(4))), false);  // free
        QVERIFY(!window->mnuFollowChanges->isChecked());

        QCOMPARE(OfferedOn(RowOf(list, PartName(2))), true);
        QSignalSpy freed(window.get(), &frmMain::DocumentFreed);
        window->pupmnuTellMeWhenFree->trigger();
        QVERIFY(window->mnuFollowChanges->isChecked());
        QCOMPARE(window->WatchedDocuments(), QStringList{designs + '/' + PartName(2)});

        Admin({"reserve", Part(5), "--user", "ben"});  // another document: no notice
        QTRY_COMPARE_WITH_TIMEOUT(list.Text(RowOf(list, PartName(5))), QStringLiteral("ben"),
                                  kShowsWithinMs);
        QCOMPARE(service.notices.size(), 0);
        Admin({"release", Part(2), "--user", "zoe"});
        QVERIFY(freed.wait(kShowsWithinMs));
        QCOMPARE(freed.first().at(0).value<DesktopNotices::Way>(),
                 DesktopNotices::Way::NotificationService);
        QCOMPARE(service.notices.size(), 1);
        const QString body =
            QStringLiteral("zoe released \"%1\".").arg(designs + '/' + PartName(2));
        QCOMPARE(service.notices.first().summary,
                 QStringLiteral("\"%1\" is free").arg(PartName(2)));
        QCOMPARE(service.notices.first().body, body.toHtmlEscaped());
        QCOMPARE(freed.first().at(2).toString(), body);
        QCOMPARE(window->WatchedDocuments(), QStringList());

        Admin({"reserve", Part(2), "--user", "zoe"});
        Admin({"release", Part(2), "--user", "zoe"});
        QTRY_COMPARE_WITH_TIMEOUT(list.Text(RowOf(list, PartName(2))), kFreeDocumentMark,
                                  kShowsWithinMs);
        QTest::qWait(500);
        QCOMPARE(service.notices.size(), 1);
        QCOMPARE(e2e::TakeMessages(), QStringList());
    }

    // A real notification daemon (tests/e2e/notices_xvfb.sh runs dunst for it) is given the
    // notice: dunst's own record of what it showed names the document and who released it.
    void aRealNotificationDaemonShowsTheNotice() {
        if (qEnvironmentVariable("KORVANE_TEST_NOTICES_DAEMON") != QLatin1String("dunst")) {
            QSKIP("runs with a real notification daemon under tests/e2e/notices_xvfb.sh");
        }
        QVERIFY(QDBusConnection::sessionBus().interface()->isServiceRegistered(kServiceName));
        Admin({"reserve", Part(2), "--user", "zoe"});
        OpenAssembly();
        QVERIFY(OfferedOn(RowOf(*window->ListViewFiles, PartName(2))));
        QSignalSpy freed(window.get(), &frmMain::DocumentFreed);
        window->pupmnuTellMeWhenFree->trigger();
        Admin({"release", Part(2), "--user", "zoe"});
        QVERIFY(freed.wait(kShowsWithinMs));
        QCOMPARE(freed.first().at(0).value<DesktopNotices::Way>(),
                 DesktopNotices::Way::NotificationService);

        // Closed, the notices go into dunst's history, which dunstctl prints as JSON.
        QCOMPARE(QProcess::execute(QStringLiteral("dunstctl"), {QStringLiteral("close-all")}), 0);
        QTest::qWait(300);
        QProcess history;
        history.start(QStringLiteral("dunstctl"), {QStringLiteral("history")});
        QVERIFY(history.waitForFinished(10000));
        const QJsonArray shown =
            QJsonDocument::fromJson(history.readAllStandardOutput())["data"][0].toArray();
        QCOMPARE(shown.size(), 1);
        const QJsonObject notice = shown.first().toObject();
        QCOMPARE(notice["summary"]["data"].toString(),
                 QStringLiteral("\"%1\" is free").arg(PartName(2)));
        QCOMPARE(notice["body"]["data"].toString(),
                 QStringLiteral("zoe released \"%1\".").arg(Part(2)));
    }

    // Without a notification service on the bus, the notice is the tray icon's message.
    void withoutTheServiceTheTrayIconTells() {
        QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(kServiceName));
        Admin({"reserve", Part(2), "--user", "zoe"});
        OpenAssembly();
        QVERIFY(OfferedOn(RowOf(*window->ListViewFiles, PartName(2))));
        QSignalSpy freed(window.get(), &frmMain::DocumentFreed);
        window->pupmnuTellMeWhenFree->trigger();
        Admin({"release", Part(2), "--any"});
        QVERIFY(freed.wait(kShowsWithinMs));
        QCOMPARE(freed.first().at(0).value<DesktopNotices::Way>(), DesktopNotices::Way::TrayIcon);
        QCOMPARE(freed.first().at(1).toString(), QStringLiteral("\"%1\" is free").arg(PartName(2)));
    }

private:
    QString Part(int number) const { return designs + QLatin1Char('/') + PartName(number); }

    // Whether the pop-up menu opened on the row offers Tell Me When Free.
    bool OfferedOn(int row) {
        ListView& list = *window->ListViewFiles;
        bool shown = false;
        window->ShowPopupMenu = [&](QMenu*, const QPoint&) { shown = true; };
        window->ShowListMenu(list.visualRect(list.model()->index(row - 1, 0)).center());
        return shown && window->pupmnuTellMeWhenFree->isEnabled();
    }
};

QTEST_MAIN(ReservedDocumentsTest)
#include "tst_reserveddocuments.moc"
