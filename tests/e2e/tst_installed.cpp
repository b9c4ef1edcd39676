// The real window run as an installed program runs (ctest starts it through
// tests/support/run-installed.sh): from a folder that nobody can write, or from PREFIX/bin beside
// the tool's desktop entry, which root can write. Either way the first Save of a report and the
// folder search's error log go to the user's own folders, without a word to the user.

#include <QTest>

#include "../support/XlrdReadBack.h"
#include "E2eSupport.h"
#include "FileFormats.h"
#include "Win32FileAPI.h"

namespace {
const QString kNotice = QStringLiteral(
    "The search of Korvane files should be done in the scope of your active project file.");

bool ProgramFolderCanBeWritten() {
    QFile probe(QCoreApplication::applicationDirPath() + "/probe");
    return probe.open(QIODevice::WriteOnly) && probe.remove();
}
}  // namespace

class InstalledTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        const QString layout = qEnvironmentVariable("KT_INSTALLED_LAYOUT");
        if (layout == "read-only") {
            QVERIFY(!ProgramFolderCanBeWritten());
        } else if (layout == "in-prefix") {
            QVERIFY(ProgramFolderCanBeWritten());
            QVERIFY(QFileInfo::exists(QCoreApplication::applicationDirPath() +
                                      "/../share/applications/" KT_APP_ID ".desktop"));
        } else {
            QFAIL("run this test through tests/support/run-installed.sh");
        }
        QVERIFY(scratch.isValid());
        const QString home = scratch.filePath("home");
        QVERIFY(QDir().mkpath(home));
        documents = home + "/Documents";
        state = scratch.filePath("state");
        designs = scratch.filePath("designs");
        qputenv("HOME", home.toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", scratch.filePath("config").toLocal8Bit());  // no user-dirs
        qputenv("XDG_STATE_HOME", state.toLocal8Bit());
        fixtures::WriteDocument(designs + "/Bracket.kpt", "Bracket");
        WriteBytes(designs + "/Broken.kpt", "not a document\n");

        window.Begin(scratch.filePath("server"));
        QVERIFY(window.Start());
        QCOMPARE(e2e::TakeMessages().size(), 1);  // the backup warning
    }

    void cleanupTestCase() { window.End(); }

    void searchLogsToTheStateFolder() {
        DialogScript::AnswerButton(BoxAnswer::OK);
        DialogScript::Answer(ScriptedAnswer::File(designs));
        window->mnuDocumentsSearch->trigger();

        QCOMPARE(e2e::TakeMessages(), QStringList{kNotice});
        QCOMPARE(window->ListViewFiles->Count(), 1);
        QCOMPARE(window->ListViewFiles->SubItem(1, 2), "Bracket.kpt");
        QCOMPARE(ReadAll(state + "/korvane-tessaly/" + kErrorLogName),
                 "File has created Error: " + (designs + "/Broken.kpt").toLocal8Bit() + "\r\n");
        QVERIFY(!QFileInfo::exists(QCoreApplication::applicationDirPath() + "/" + kErrorLogName));
    }

    // The user takes the dialog's first folder and preset name as they are.
    void firstSaveGoesToTheDocumentsFolder() {
        QVERIFY(!QFileInfo::exists(documents));
        const QString report = documents + "/Tessaly Report.xls";
        DialogScript::Answer(
            ScriptedAnswer::File(documents + "/Tessaly Report", kSpreadsheetReportType));
        window->mnuSave->trigger();

        const QList<ShownDialog> shown = DialogScript::Shown();
        QCOMPARE(shown.size(), 1);  // the dialog, and no error after it
        QCOMPARE(shown[0].kind, DialogKind::SaveFile);
        QCOMPARE(shown[0].initialFolder, documents);
        QCOMPARE(shown[0].defaultText, "Tessaly Report");
        DialogScript::ClearShown();
        QCOMPARE(window->windowTitle(), kReportTitlePrefix + report);
        QVERIFY(window->ListSaved);
        const xlrdreadback::Result read = xlrdreadback::Read(report);
        QVERIFY2(read.ok, qPrintable(read.error));
        QCOMPARE(read.Find(kReportSheetName)->cells.value(1).value(2), "Bracket.kpt");
    }

private:
    QTemporaryDir scratch;
    QString documents;
    QString state;
    QString designs;
    StartedWindow window;
};

QTEST_MAIN(InstalledTest)
#include "tst_installed.moc"
