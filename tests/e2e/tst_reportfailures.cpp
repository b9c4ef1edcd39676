// Saving a report where it cannot be written, in the real window: a read-only folder and a full
// file system. A message names the file, the title and the earlier report stay as they were, and
// no half-written file is left.

#include <unistd.h>
#include <QTest>
#include <cerrno>
#include <cstring>

#include "E2eSupport.h"
#include "FileFormats.h"
#include "clsFiles.h"

namespace {
const QString kNotSaved = QStringLiteral("The report was not saved.");

// The effective user decides how the test makes the folder refuse a write: by a mount for root, by
// folder permissions for anyone else.
bool RunsAsRoot() {
    return ::geteuid() == 0;
}

}  // namespace

class ReportFailuresTest : public QObject {
    Q_OBJECT
private slots:
    // Runs before each data row, so every row starts with a fresh folder, window and list.
    // Assigning `scratch` also deletes the folder of the row before.
    void init() {
        scratch = std::make_unique<QTemporaryDir>();
        QVERIFY(scratch->isValid());
        const QString designs = scratch->filePath("Designs");
        for (const QString part : {"Plate.kpt", "Bolt.kpt"}) {
            // `chopped(4)` drops the extension: "Plate.kpt" is written with the name "Plate".
            fixtures::WriteDocument(designs + '/' + part, part.chopped(4));
        }
        fixtures::WriteDocument(designs + "/Frame.kam", "Frame", {"Plate.kpt", "Bolt.kpt"});
        reports = scratch->filePath("Reports");
        QVERIFY(QDir().mkpath(reports));
        window.Begin(scratch->filePath("home"));
        QVERIFY(window.Start());
        DialogScript::Answer(ScriptedAnswer::File(designs + "/Frame.kam"));
        window->mnuOpen->trigger();
        QCOMPARE(window->ListViewFiles->Count(), 3);
        // Takes away whatever the start and the opening showed, so that later checks see only the
        // messages of a save.
        e2e::TakeMessages();
    }

    void cleanup() {
        // The window ends before the unmount, since a file still open below `reports` would make
        // `umount` fail as busy.
        window.End();
        if (mounted) {
            QCOMPARE(::umount(QFile::encodeName(reports).constData()), 0);
            mounted = false;
        }
        // With write permission back, the temporary folder can remove what lies in `reports`.
        // After an unmount this acts on the folder below the mount.
        QFile::setPermissions(
            reports, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    void aReportThatCannotBeWrittenChangesNothing_data() {
        QTest::addColumn<QString>("place");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("name");
        for (const QString place : {"read-only folder", "full file system"}) {
            QTest::addRow("%s, text report", qPrintable(place))
                << place << kTextReportType << "Report.txt";
            QTest::addRow("%s, workbook", qPrintable(place))
                << place << kSpreadsheetReportType << "Report.xls";
        }
    }

    void aReportThatCannotBeWrittenChangesNothing() {
        QFETCH(QString, place);
        QFETCH(int, type);
        QFETCH(QString, name);
        const bool full = place == "full file system";
        if (full && !RunsAsRoot()) {
            QSKIP("needs root to mount a small tmpfs that can be filled");
        }
        // Root mounts a tmpfs for both places; another user gets here only with the read-only
        // folder, which needs no mount.
        if (full || RunsAsRoot()) {
            // Root writes into any folder whatever its permissions; a read-only mount stops it.
            if (!e2e::MountTmpfs(reports, "size=64k")) {
                // The error text is copied at once, before another call can change `errno`.
                const QByteArray reason = strerror(errno);
                QSKIP(qPrintable("a small tmpfs cannot be mounted here: " + reason));
            }
            mounted = true;
        }
        const QString report = reports + '/' + name;
        DialogScript::Answer(ScriptedAnswer::File(report, type));
        window->mnuSaveAs->trigger();
        QCOMPARE(e2e::TakeMessages(), QStringList());
        QCOMPARE(window->windowTitle(), kReportTitlePrefix + report);
        const QByteArray earlier = ReadAll(report);
        QVERIFY(!earlier.isEmpty());

        // A smaller list, so that a report written anyway would differ from the earlier one.
        SelectRow(*window->ListViewFiles, 3);
        window->mnuDeleteItems->trigger();
        if (full) {
            e2e::FillFileSystem(reports);
        } else if (mounted) {
            // A remount changes only the flags of the mount, so the earlier report stays in it and
            // can still be read.
            QVERIFY2(e2e::MountTmpfs(reports, "size=64k", MS_REMOUNT | MS_RDONLY), strerror(errno));
        } else {
            // Read and execute stay on, so the folder can still be listed and the report read, but
            // no file can be created, renamed or removed in it.
            QVERIFY(QFile::setPermissions(reports, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        }
        // Listed after the disk is filled, so the file that fills it counts as present before.
        // Hidden files are included to catch a temporary file whose name starts with a dot.
        const QStringList before = QDir(reports).entryList(QDir::Files | QDir::Hidden);

        // Save to the report in the title, then Save As to a new file beside it.
        window->mnuSave->trigger();
        VerifyNothingChanged(report, earlier, before, report);
        // The last four characters are the extension: "Report.txt" gives "/Other.txt".
        const QString other = reports + "/Other" + name.right(4);
        DialogScript::Answer(ScriptedAnswer::File(other, type));
        window->mnuSaveAs->trigger();
        VerifyNothingChanged(report, earlier, before, other);
        QVERIFY(!QFileInfo::exists(other));
    }

private:
    // Called once after each failed save, as it takes the messages and expects exactly one.
    // `attempted` is the file the message must name; `report` is the one the title must still
    // show, and the two differ after Save As.
    void VerifyNothingChanged(const QString& report, const QByteArray& earlier,
                              const QStringList& filesBefore, const QString& attempted) {
        const QStringList messages = e2e::TakeMessages();
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages[0].startsWith(kNotSaved + '\r'), qPrintable(messages[0]));
        QVERIFY2(messages[0].contains('"' + attempted + '"'), qPrintable(messages[0]));
        qInfo() << messages[0];
        QCOMPARE(window->windowTitle(), kReportTitlePrefix + report);
        QCOMPARE(ReadAll(report), earlier);
        QCOMPARE(QDir(reports).entryList(QDir::Files | QDir::Hidden), filesBefore);
        // The deleted row is still unsaved, so a failed save must not mark the list as saved.
        QVERIFY(!window->ListSaved);
    }

    std::unique_ptr<QTemporaryDir> scratch;
    StartedWindow window;
    QString reports;
    // True only while a tmpfs lies on `reports`; it tells `cleanup` whether to unmount.
    bool mounted = false;
};

QTEST_MAIN(ReportFailuresTest)
#include "tst_reportfailures.moc"
