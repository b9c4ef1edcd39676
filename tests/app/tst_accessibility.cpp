// The window for a keyboard user and for a screen reader: Tab into a filled list shows the
// current row without selecting it, and the controls have the names and descriptions that Qt's
// accessibility interface hands to a screen reader.

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include "../support/WindowFixtures.h"
#include "RecordRows.h"
#include "Reservation.h"

namespace {
FileRecord Record(const QString& name) {
    auto record = std::make_shared<clsFile>();
    record->SetReservation({kFreeDocumentMark, kFreeDocumentMark, kFreeDocumentMark});
    record->SetFileName(name);
    record->SetFilePath(QStringLiteral("/designs"));
    record->SetBrowserName(name);
    return record;
}

QString Read(QObject* object, QAccessible::Text text) {
    QAccessibleInterface* readable = QAccessible::queryAccessibleInterface(object);
    return readable ? readable->text(text) : QStringLiteral("(no interface)");
}
}  // namespace

class AccessibilityTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        home = std::make_unique<QTemporaryDir>();
        window.Begin(home->path());
        QVERIFY(window.Start());
        QApplication::setActiveWindow(window.get());
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
    }

    void cleanup() { window.End(); }

    // Open and Find disable the drop-down, which sends the focus on into the list; Tab there
    // goes on to the next control. Row 1 is the current row, and no row is selected, so a Check
    // Out that follows acts on nothing the user did not choose.
    void tabIntoAFilledListSelectsNothing() {
        for (const char* name : {"a.kpt", "b.kpt", "c.kpt"}) {
            gFiles->Add(Record(name));
        }
        window->Combo1->setFocus(Qt::TabFocusReason);
        window->FillRowsFromRecords();
        window->Combo1->setEnabled(false);
        ListView& list = *window->ListViewFiles;
        QVERIFY(list.hasFocus());
        QCOMPARE(list.currentIndex().row(), 0);
        for (int tab = 0; tab < 3; ++tab) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QVERIFY(list.SelectedPositions().empty());
        }
        list.setFocus(Qt::TabFocusReason);
        QTest::keyClick(&list, Qt::Key_Down);  // moving on selects, as the user asks
        QCOMPARE(list.SelectedPositions(), std::vector<int>{2});
    }

    void namesAScreenReaderReads_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("described");
        QTest::newRow("drop-down, named by its label") << "Combo1"
                                                       << "Project file:" << true;
        QTest::newRow("list") << "ListViewFiles"
                              << "Documents" << true;
        QTest::newRow("status panel 1") << "StatusPanel1"
                                        << "User name: root" << true;
        QTest::newRow("status panel 2") << "StatusPanel2"
                                        << "Multi-User mode: Tessaly" << true;
    }

    void namesAScreenReaderReads() {
        QFETCH(QString, control);
        QFETCH(QString, name);
        QFETCH(bool, described);
        gServer->SetUserName(QStringLiteral("root"));
        gCheckOutUser = QStringLiteral("root");
        window->UpdateStatusbar();
        QObject* const controls[] = {window->Combo1, window->ListViewFiles, window->StatusPanel1,
                                     window->StatusPanel2};
        const QStringList names = {"Combo1", "ListViewFiles", "StatusPanel1", "StatusPanel2"};
        QObject* object = controls[names.indexOf(control)];
        if (object == window->Combo1) {
            QCOMPARE(window->Label1->buddy(), window->Combo1);
        }
        QCOMPARE(Read(object, QAccessible::Name), name);
        QCOMPARE(!Read(object, QAccessible::Description).isEmpty(), described);
    }

private:
    std::unique_ptr<QTemporaryDir> home;
    StartedWindow window;
};

QTEST_MAIN(AccessibilityTest)
#include "tst_accessibility.moc"
