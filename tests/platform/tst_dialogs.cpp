/*
 * Drives message boxes and the save dialog both as real windows and from a script. A real dialog
 * blocks the test inside its own event loop, so a timer set up beforehand acts on it from within
 * that loop and notes what it sees in the test's locals, which are checked once the call returns.
 * The scripted test instead queues answers in DialogScript, makes the same ShowMessageBox call,
 * and compares the result and the number of answers used.
 */
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include "Dialogs.h"

namespace {

// What the person at a real box does, one step at a time.
enum class Gesture { Escape, CloseRequest, ClickYes, ClickNo, ClickCancel, ClickOk };

// The default also takes in Escape and CloseRequest, but Perform deals with those two before it
// asks for a button.
QMessageBox::StandardButton ButtonOf(Gesture gesture) {
    switch (gesture) {
        case Gesture::ClickYes:
            return QMessageBox::Yes;
        case Gesture::ClickNo:
            return QMessageBox::No;
        case Gesture::ClickCancel:
            return QMessageBox::Cancel;
        default:
            return QMessageBox::Ok;
    }
}

void Perform(QMessageBox& box, Gesture gesture) {
    if (gesture == Gesture::Escape) {
        QTest::keyClick(&box, Qt::Key_Escape);
    } else if (gesture == Gesture::CloseRequest) {
        box.close();  // as Alt+F4 or a window manager's close button
    } else if (QAbstractButton* button = box.button(ButtonOf(gesture))) {
        QTest::mouseClick(button, Qt::LeftButton);
    } else {
        // QFAIL records the failure and returns from Perform alone; the timer in the calling test
        // keeps ticking.
        QFAIL("the box lacks the button");
    }
}

using Gestures = QList<Gesture>;
using Answers = QList<int>;

}  // namespace

class DialogsTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this after every data row too, even one that failed halfway, so no script
    // carries over into a test of real boxes.
    void cleanup() { DialogScript::Stop(); }

    // The real box, shown modally; after every gesture but the last it must still be open.
    void realBoxTakesOnlyItsAnswers_data() {
        QTest::addColumn<BoxButtons>("buttons");
        QTest::addColumn<Gestures>("gestures");
        QTest::addColumn<BoxAnswer>("answer");
        using G = Gesture;
        QTest::newRow("yes/no: escape and close, then no")
            << BoxButtons::YesNo << Gestures{G::Escape, G::CloseRequest, G::ClickNo}
            << BoxAnswer::No;
        QTest::newRow("yes/no: close and escape, then yes")
            << BoxButtons::YesNo << Gestures{G::CloseRequest, G::Escape, G::ClickYes}
            << BoxAnswer::Yes;
        QTest::newRow("yes/no/cancel: escape")
            << BoxButtons::YesNoCancel << Gestures{G::Escape} << BoxAnswer::Cancel;
        QTest::newRow("yes/no/cancel: close")
            << BoxButtons::YesNoCancel << Gestures{G::CloseRequest} << BoxAnswer::Cancel;
        QTest::newRow("yes/no/cancel: no")
            << BoxButtons::YesNoCancel << Gestures{G::ClickNo} << BoxAnswer::No;
        QTest::newRow("ok: escape") << BoxButtons::OK << Gestures{G::Escape} << BoxAnswer::OK;
        QTest::newRow("ok: close") << BoxButtons::OK << Gestures{G::CloseRequest} << BoxAnswer::OK;
    }

    void realBoxTakesOnlyItsAnswers() {
        QFETCH(BoxButtons, buttons);
        QFETCH(Gestures, gestures);
        QFETCH(BoxAnswer, answer);

        int performed = 0;
        // Turns false when a tick finds the box still up with no gestures left; the check after
        // the call needs it true.
        bool stayedOpen = true;
        bool closeButtonShown = false;
        QTimer steps;
        // One gesture per tick, so the box's event loop can act on each before the next tick looks
        // at it again.
        steps.setInterval(20);
        connect(&steps, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // A tick with no visible box is skipped without using up a gesture.
            if (!box || !box->isVisible()) {
                return;
            }
            // Read before the first gesture, as that gesture may already close the box.
            if (performed == 0) {
                closeButtonShown = box->windowFlags().testFlag(Qt::WindowCloseButtonHint);
            }
            // Without this way out, a box that ignored its last gesture would block
            // ShowMessageBox, and the test, for good.
            if (performed == gestures.size()) {
                steps.stop();
                box->done(QMessageBox::Abort);  // left open after its last gesture
                stayedOpen = false;
                return;
            }
            Perform(*box, gestures.at(performed++));
        });
        steps.start();
        const BoxAnswer given =
            ShowMessageBox(QStringLiteral("Do you want to save?"), buttons, BoxIcon::None);
        steps.stop();
        QVERIFY2(stayedOpen, "the box stayed open after its last gesture");
        // Catches a box that closed too early: if Escape ended the first yes/no row, this would be
        // 1 against 3.
        QCOMPARE(performed, gestures.size());
        QCOMPARE(given, answer);
        // Only yes/no has no answer that closing could stand for; with the other sets it means
        // Cancel or OK.
        QCOMPARE(closeButtonShown, buttons != BoxButtons::YesNo);
    }

    // The real save dialog: the title it is given, Alt+T on the type box (not a "t" in the name)
    // and whole dates in its detailed view.
    void realSaveDialog() {
        QTemporaryDir folder;
        // Gives the detailed view a row with a date to measure.
        QFile earlier(folder.filePath("earlier report.xls"));
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.close();
        FileDialogRequest request;
        request.title = QStringLiteral("Save");
        request.initialFolder = folder.path();
        request.fileName = QStringLiteral("Tessaly Report");
        request.filters =
            QStringList{"Excel 2002 Format (*.xls)|*.xls", "Tessaly Report (*.txt)|*.txt"};
        QString title;
        QString nameAfterAltT;
        bool typeBoxFocused = false;
        // These starting values fail the width check if the dialog's parts are never reached.
        int dateWidth = -1;
        int dateNeeds = 0;
        bool listed = false;
        // Queued before the dialog opens, so it runs once the dialog's own event loop is turning.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog) {
                return;
            }
            title = dialog->windowTitle();
            // These are the object names inside Qt's own widget dialog; if one is not found,
            // listed stays false and the test fails.
            auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
            auto* types = dialog->findChild<QComboBox*>("fileTypeCombo");
            auto* details = dialog->findChild<QTreeView*>("treeView");
            if (name && types && details) {
                dialog->setViewMode(QFileDialog::Detail);
                // The file model fills in the background, so wait up to five seconds, with events
                // running, for a row to measure.
                listed = QTest::qWaitFor(
                    [&] { return details->model()->rowCount(details->rootIndex()) > 0; }, 5000);
                // Focus starts in the name box, so Alt+T has to move it, and a stray "t" would
                // show in the text.
                name->setFocus();
                QTest::keyClick(name, Qt::Key_T, Qt::AltModifier);
                nameAfterAltT = name->text();
                typeBoxFocused = types->hasFocus();
                // Column 3 of Qt's file system model is the modification date.
                dateWidth = details->header()->sectionSize(3);
                // QTreeView makes sizeHintForColumn protected, while its base class leaves it
                // public, hence the cast.
                dateNeeds = static_cast<QAbstractItemView*>(details)->sizeHintForColumn(3);
            }
            // Done even when a part was not found, so that ShowSaveFileDialog returns; a rejected
            // dialog gives an empty path.
            dialog->reject();
        });
        QCOMPARE(ShowSaveFileDialog(request), QString());
        QVERIFY(listed);
        QCOMPARE(title, QStringLiteral("Save"));
        QCOMPARE(nameAfterAltT, QStringLiteral("Tessaly Report"));
        QVERIFY(typeBoxFocused);
        QVERIFY2(dateNeeds > 0 && dateWidth >= dateNeeds,
                 qPrintable(QStringLiteral("%1 of %2").arg(dateWidth).arg(dateNeeds)));
    }

    // The scripted boxes take their answers as the real ones do.
    void scriptedBoxTakesOnlyItsAnswers_data() {
        QTest::addColumn<BoxButtons>("buttons");
        QTest::addColumn<Answers>("script");  // BoxAnswer values; -1 for a dismissal
        QTest::addColumn<BoxAnswer>("answer");
        QTest::addColumn<int>("ignored");
        QTest::addColumn<bool>("answered");
        // The loop that queues the script takes any negative step as a dismissal, so BoxAnswer
        // values must not be negative.
        const int dismiss = -1;
        const int yes = int(BoxAnswer::Yes);
        const int no = int(BoxAnswer::No);
        const int cancel = int(BoxAnswer::Cancel);
        const int ok = int(BoxAnswer::OK);
        QTest::newRow("yes/no: yes")
            << BoxButtons::YesNo << Answers{yes} << BoxAnswer::Yes << 0 << true;
        // Dismiss, cancel and ok are passed over, which makes 3 ignored, and no is the fourth
        // answer taken.
        QTest::newRow("yes/no: dismissals and cancel wait for no")
            << BoxButtons::YesNo << Answers{dismiss, cancel, ok, no} << BoxAnswer::No << 3 << true;
        // The script runs out after one ignored dismissal: the result is No, but it is marked
        // unanswered.
        QTest::newRow("yes/no: dismissed only, unanswered")
            << BoxButtons::YesNo << Answers{dismiss} << BoxAnswer::No << 1 << false;
        // The spare yes must stay in the queue, which shows that the dismissal itself settled the
        // box.
        QTest::newRow("yes/no/cancel: dismissal is cancel")
            << BoxButtons::YesNoCancel << Answers{dismiss, yes} << BoxAnswer::Cancel << 0 << true;
        QTest::newRow("yes/no/cancel: no")
            << BoxButtons::YesNoCancel << Answers{no} << BoxAnswer::No << 0 << true;
        QTest::newRow("ok: dismissal is ok")
            << BoxButtons::OK << Answers{dismiss, yes} << BoxAnswer::OK << 0 << true;
    }

    void scriptedBoxTakesOnlyItsAnswers() {
        QFETCH(BoxButtons, buttons);
        QFETCH(Answers, script);
        QFETCH(BoxAnswer, answer);
        QFETCH(int, ignored);
        QFETCH(bool, answered);
        DialogScript::Start();
        for (int step : script) {
            DialogScript::Answer(step < 0 ? ScriptedAnswer::Dismiss()
                                          : ScriptedAnswer::Button(BoxAnswer(step)));
        }
        int taken = 0;
        const int before = DialogScript::PendingAnswers();
        QCOMPARE(ShowMessageBox(QStringLiteral("Question"), buttons, BoxIcon::None), answer);
        taken = before - DialogScript::PendingAnswers();
        const QList<ShownDialog> shown = DialogScript::Shown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].ignored, ignored);
        QCOMPARE(shown[0].answered, answered);
        // An accepted answer counts on top of the ignored ones: 3 + 1 = 4 for the row that waits
        // for no, but just 1 for the unanswered row.
        QCOMPARE(taken, answered ? ignored + 1 : ignored);
    }
};

QTEST_MAIN(DialogsTest)
#include "tst_dialogs.moc"
