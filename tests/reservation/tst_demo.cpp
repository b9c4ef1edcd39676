/*
 * Plays one complete story in the tool's main window on a generated demo data set: a project is
 * picked, an assembly opened, the free documents checked out for another user, and two of them
 * checked in after one has changed hands. initTestCase() has the data made and the session's user
 * named before the test starts the window. What other members do goes through Admin(), a process
 * of its own on the same home, so it reaches the window through the shared store and not through
 * the window's own objects.
 */
#include <QAction>
#include <QComboBox>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "../support/WindowFixtures.h"
#include "Dialogs.h"
#include "ListView.h"
#include "MirrowServer.h"
#include "ProjectFiles.h"
#include "Reservation.h"
#include "clsFiles.h"
#include "frmMain.h"

// The whole window against the demo data set of mirrow-admin, with the other members of the team
// played by mirrow-admin in processes of their own.
class DemoTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    StartedWindow window;

    QString Home() const { return dir_.filePath(QStringLiteral("home")); }
    QString Demo(const QString& relative) const {
        return dir_.filePath(QStringLiteral("demo/") + relative);
    }

    // Runs mirrow-admin on the demo's home; its output, or a failure of the test.
    QString Admin(const QStringList& arguments) const {
        // The path is fixed at build time by KT_BINARY_DIR. qFatal ends the whole test program,
        // since no later step means anything without the data this tool writes.
        const QString program = QStringLiteral(KT_BINARY_DIR "/tools/mirrow-admin");
        if (!QFileInfo::exists(program)) {
            qFatal("mirrow-admin is not built: %s", qPrintable(program));
        }
        QProcess admin;
        admin.start(program, QStringList{QStringLiteral("--home"), Home()} + arguments);
        if (!admin.waitForFinished(60000) || admin.exitCode() != 0) {
            qFatal("mirrow-admin %s failed: %s", qPrintable(arguments.join(' ')),
                   admin.readAllStandardError().constData());
        }
        return QString::fromUtf8(admin.readAllStandardOutput());
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        window.Begin(Home());
        Admin({QStringLiteral("demo"), dir_.filePath(QStringLiteral("demo"))});
        Admin({QStringLiteral("set-user"), QStringLiteral("ingrid")});
    }

    void cleanupTestCase() { window.End(); }

    void checkOutAndInInTheWindow() {
        QVERIFY(window.Start());
        const QString project = Demo(QStringLiteral("Projects/Shared/Team Shared.kpj"));
        window->Combo1->setCurrentIndex(window->Combo1->findText(project));
        QCOMPARE(gSelectedProject, project);
        DialogScript::Answer(
            ScriptedAnswer::File(Demo(QStringLiteral("Designs/Gearbox/Gearbox.kam")), 2));
        window->mnuOpen->trigger();
        ListView& list = *window->ListViewFiles;
        QCOMPARE(list.Count(), 8);
        // Positions are looked up once and used again after both runs, so the test counts on the
        // rows keeping their places.
        const int housing = RowOf(list, QStringLiteral("Housing.kpt"));
        const int inputShaft = RowOf(list, QStringLiteral("Input Shaft.kpt"));
        const int outputShaft = RowOf(list, QStringLiteral("Output Shaft.kpt"));
        const int assembly = RowOf(list, QStringLiteral("Gearbox.kam"));
        QCOMPARE(list.Text(housing), QStringLiteral("anna"));

        DialogScript::Answer(ScriptedAnswer::Text(QStringLiteral("zoe")));
        window->mnuReserveForUser->trigger();
        window->mnuSelectAll->trigger();
        // The file and input dialogs answered so far are dropped, so the empty check below speaks
        // for the check-out alone.
        DialogScript::ClearShown();
        window->mnuReserveSelectedFiles->trigger();

        QVERIFY(DialogScript::Shown().isEmpty());
        QCOMPARE(list.Text(housing), QStringLiteral("anna"));
        QCOMPARE(list.Text(RowOf(list, QStringLiteral("Gear 64T.kpt"))), QStringLiteral("ben"));
        // All rows were selected, but these free ones become zoe's, while the rows of anna and ben
        // keep their holders and cause no message.
        for (int position : {inputShaft, outputShaft, assembly}) {
            QCOMPARE(list.Text(position), QStringLiteral("zoe"));
            QVERIFY(list.Checked(position));
            QVERIFY(!list.SubItem(position, 1).isEmpty());
            QVERIFY(list.SubItem(position, 1) != kFreeDocumentMark);
        }
        QCOMPARE(list.SubItem(assembly, 5), QStringLiteral("4"));
        // The reservations are in zoe's name, yet the session is back to ingrid and the chosen
        // project once the run has ended.
        QCOMPARE(gServer->UserName(), QStringLiteral("ingrid"));
        QCOMPARE(gServer->ProjectManager().ActiveProjectFile(), project);
        const QString reservations = Admin({QStringLiteral("reservations")});
        QVERIFY(reservations.contains(Demo(QStringLiteral("Designs/Gearbox/Gearbox.kam")) +
                                      QStringLiteral("\tzoe")));

        // Another member takes the input shaft over before zoe's check-in.
        const QString shaft = Demo(QStringLiteral("Designs/Gearbox/Input Shaft.kpt"));
        Admin({QStringLiteral("release"), shaft, QStringLiteral("--user"), QStringLiteral("zoe")});
        Admin({QStringLiteral("reserve"), shaft, QStringLiteral("--user"), QStringLiteral("ben")});
        list.clearSelection();
        SelectRow(list, inputShaft);
        SelectRow(list, outputShaft);
        // The list still shows zoe for both rows here. The output shaft is really hers and becomes
        // free; the input shaft belongs to ben by now, so its row is corrected to him, stays
        // ticked and is named in the single message.
        window->pupmnuUnreserve->trigger();

        QCOMPARE(list.Text(outputShaft), kFreeDocumentMark);
        QVERIFY(!list.Checked(outputShaft));
        QCOMPARE(list.Text(inputShaft), QStringLiteral("ben"));
        QVERIFY(list.Checked(inputShaft));
        const QList<ShownDialog> shown = DialogScript::Shown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.first().icon, BoxIcon::Exclamation);
        QVERIFY2(shown.first().text.contains(QStringLiteral("reserved by ben")),
                 qPrintable(shown.first().text));
        QVERIFY(shown.first().text.contains(QStringLiteral("Input Shaft.kpt")));
        QCOMPARE(list.Text(assembly), QStringLiteral("zoe"));
    }
};

QTEST_MAIN(DemoTest)
#include "tst_demo.moc"
