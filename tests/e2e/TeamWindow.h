#pragma once

// The real window of a test on the server of a fixture's home, on the store that
// KORVANE_TEST_STORE names, with a shared project of the team and an assembly of parts, while
// the admin program plays the colleagues in processes of their own.

#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "../host/HostFixture.h"
#include "../support/WindowFixtures.h"
#include "E2eSupport.h"

// The name of a part of the assembly, as e2e::WriteAssemblyOfParts names them.
inline QString PartName(int number) {
    return QStringLiteral("Part %1.kpt").arg(number, 4, 10, QLatin1Char('0'));
}

// A test class's base: BeginTeamWindow in init(), EndTeamWindow in cleanup().
class TeamWindowTest : public QObject {
protected:
    static constexpr int kParts = 6;
    // Generous: what is checked is that a change shows by itself, not how fast.
    static constexpr int kShowsWithinMs = 10000;

    // The window started under the user "dora", the team's project picked.
    void BeginTeamWindow() {
        fixture = std::make_unique<HostFixture>();
        designs = fixture->Path(QStringLiteral("Designs"));
        assembly = e2e::WriteAssemblyOfParts(designs, kParts);
        team = fixture->WriteProject(QStringLiteral("Team/Team.kpj"), QStringLiteral("Shared"));
        Admin({"register-project", team});
        Admin({"set-user", "dora"});
        window.Begin(fixture->Home());
        QVERIFY(window.Start());
        QVERIFY(e2e::PickProject(*window, team));
        DialogScript::ClearShown();
    }

    void EndTeamWindow() {
        if (window) {
            DialogScript::AnswerButton(BoxAnswer::No);  // not saving the list
            window->close();
        }
        window.End();
        fixture.reset();
    }

    void Admin(const QStringList& arguments) {
        const AdminOutcome outcome = RunAdmin(fixture->Home(), arguments);
        QVERIFY2(outcome.exitCode == 0, qPrintable(arguments.join(' ') + ": " + outcome.error));
    }

    // File > Open of the assembly, which then shows `rows` rows.
    void OpenAssembly(int rows = kParts + 1) {
        DialogScript::Answer(ScriptedAnswer::File(assembly));
        window->mnuOpen->trigger();
        QCOMPARE(window->ListViewFiles->Count(), rows);
        DialogScript::ClearShown();
    }

    // Switched on, following reads the rows once, as they may have changed before.
    void StartFollowing() {
        QSignalSpy refreshed(window.get(), &frmMain::RowsRefreshed);
        window->mnuFollowChanges->trigger();
        QVERIFY(window->mnuFollowChanges->isChecked());
        if (window->ListViewFiles->Count() > 0) {
            QVERIFY(refreshed.wait(kShowsWithinMs));
        }
        QCOMPARE(e2e::TakeMessages(), QStringList());
    }

    std::unique_ptr<HostFixture> fixture;
    StartedWindow window;
    QString designs;
    QString assembly;
    QString team;
};
