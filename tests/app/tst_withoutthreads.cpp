// The window of a user at their thread limit (a user's or a control group's), where no thread
// can be started: the process runs as an ordinary user (nobody, when the test is started as
// root, whom the limit does not bind) with RLIMIT_NPROC lowered while a case needs it.

#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <QAction>
#include <QTemporaryDir>
#include <QTest>
#include <thread>

#include "../support/TestFiles.h"
#include "../support/WindowFixtures.h"
#include "FileFormats.h"
#include "MirrowStore.h"
#include "RecordRows.h"

namespace {
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
// More rows than the text report encodes in one piece, so that it would hand several to workers.
constexpr int kRows = 5000;

bool ThreadStarts() {
    try {
        std::thread([] {}).join();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// While it lives, the process may start no thread (nor process).
class NoNewThreads {
public:
    NoNewThreads() {
        getrlimit(RLIMIT_NPROC, &before_);
        const rlimit none{0, before_.rlim_max};
        setrlimit(RLIMIT_NPROC, &none);
    }
    ~NoNewThreads() { setrlimit(RLIMIT_NPROC, &before_); }
    NoNewThreads(const NoNewThreads&) = delete;
    NoNewThreads& operator=(const NoNewThreads&) = delete;

private:
    rlimit before_{};
};

FileRecord Record(int number) {
    auto record = std::make_shared<clsFile>();
    const bool reserved = number % 3 == 0;
    record->SetReservation({reserved ? QStringLiteral("anna") : kFreeDocumentMark,
                            reserved ? QStringLiteral("2024-03-01 10:15:00") : kFreeDocumentMark,
                            reserved ? QString::number(number % 11) : kFreeDocumentMark});
    record->SetFileName(QStringLiteral("part%1.kpt").arg(number));
    record->SetFilePath(QStringLiteral("/designs/area%1").arg(number % 7));
    record->SetBrowserName(QStringLiteral("Part %1").arg(number));
    return record;
}
}  // namespace

class WithoutThreadsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (geteuid() == 0) {
            QVERIFY(setgroups(0, nullptr) == 0 && setgid(kNoGroup) == 0 && setuid(kNobody) == 0);
            // Still its own to read and trace, as the sanitizers' leak check needs at the end.
            QVERIFY(prctl(PR_SET_DUMPABLE, 1) == 0);
        }
        {
            const NoNewThreads limit;
            if (ThreadStarts()) {
                QSKIP("the thread limit is not enforced here");
            }
        }
        QVERIFY(ThreadStarts());
    }

    void init() {
        home = std::make_unique<QTemporaryDir>();
        QVERIFY(home->isValid());
        window.Begin(home->path());
        QVERIFY(window.Start());
        for (int number = 1; number <= kRows; ++number) {
            gFiles->Add(Record(number));
        }
        window->FillRowsFromRecords();
        DialogScript::ClearShown();
    }

    void cleanup() { window.End(); }

    // Deleting every row, then some, then every row again: the rows and their records go in
    // place, and the list stays whole for the commands after.
    void deleteWithoutAThread() {
        const NoNewThreads limit;
        window->mnuSelectAll->trigger();
        window->mnuDeleteItems->trigger();
        QCOMPARE(window->ListViewFiles->Count(), 0);
        QCOMPARE(window->ListViewFiles->Model()->rowCount(), 0);
        QCOMPARE(gFiles->Count(), 0);
        QVERIFY(window->ListViewFiles->SelectedPositions().empty());
        window->mnuDeleteItems->trigger();
        window->mnuReserveSelectedFiles->trigger();

        for (int number = 1; number <= 10; ++number) {
            gFiles->Add(Record(number));
        }
        window->FillRowsFromRecords();
        SelectRow(*window->ListViewFiles, 2);
        SelectRow(*window->ListViewFiles, 5);
        window->mnuDeleteItems->trigger();
        QCOMPARE(window->ListViewFiles->Count(), 8);
        QCOMPARE(gFiles->Count(), 8);
        QCOMPARE(window->ListViewFiles->SubItem(2, 2), QStringLiteral("part3.kpt"));
        window->mnuSelectAll->trigger();
        window->mnuDeleteItems->trigger();
        QCOMPARE(window->ListViewFiles->Count(), 0);
        QCOMPARE(gFiles->Count(), 0);
        for (const ShownDialog& dialog : DialogScript::Shown()) {
            QVERIFY2(dialog.icon != BoxIcon::Critical, qPrintable(dialog.text));
        }
    }

    // Both reports come out as they do with threads.
    void reportsWithoutAThread_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("text report") << "report.txt";
        QTest::newRow("workbook") << "report.xls";
    }

    void reportsWithoutAThread() {
        QFETCH(QString, name);
        const QString withThreads = home->filePath("with-" + name);
        const QString without = home->filePath("without-" + name);
        const ReportWindow target{*window, *window->ListViewFiles, window->SaveDialog};
        DialogScript::Answer(ScriptedAnswer::File(withThreads));
        QVERIFY(SaveReport(target, "Tessaly Report", true));
        {
            const NoNewThreads limit;
            DialogScript::Answer(ScriptedAnswer::File(without));
            QVERIFY(SaveReport(target, "Tessaly Report", true));
        }
        QCOMPARE(DialogScript::Shown().size(), 2);  // the two save dialogs, no error
        const QByteArray written = ReadAll(without);
        QVERIFY(written.size() > kRows * 20);
        QVERIFY(written == ReadAll(withThreads));
    }

private:
    std::unique_ptr<QTemporaryDir> home;
    StartedWindow window;
};

QTEST_MAIN(WithoutThreadsTest)
#include "tst_withoutthreads.moc"
