// The running-instance lookup of the full host application, and its stand-in.

#include "HostFixture.h"
#include "RunningInstance.h"

#include <QTest>

// Registers a name through InstanceRegistration and asks IsInstanceRunning about it, first within
// this process and then against a separate one. The expected answer follows the life of the
// registration, not the lock file found in the folder. Before each test init points
// XDG_RUNTIME_DIR into a new fixture, and cleanup clears the environment again, so that a lookup
// works in the test's own folder.
class RunningInstanceTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void nothingRegisteredIsNotRunning();
    void staleFileIsNotRunning();
    void registrationLastsWhileHeld();
    void secondRegistrationIsRefused();
    void withoutRuntimeFolderTheHomeFolderIsUsed();
    void oddNamesStayInTheFolder();
    void standInIsFoundUntilKilled();

private:
    std::unique_ptr<HostFixture> fixture_;
};

void RunningInstanceTest::init() {
    fixture_ = std::make_unique<HostFixture>();
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(fixture_->Path(QStringLiteral("runtime"))));
}

void RunningInstanceTest::cleanup() {
    // Qt Test runs this after a failed check too, so a variable set by one test does not reach the
    // next.
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("KORVANE_MIRROW_HOME");
    fixture_.reset();
}

void RunningInstanceTest::nothingRegisteredIsNotRunning() {
    QVERIFY(!IsInstanceRunning(kHostApplicationName));
}

void RunningInstanceTest::staleFileIsNotRunning() {
    // What a registration leaves behind when its process ends, with a pid that may be reused.
    { const InstanceRegistration registration(kHostApplicationName); }
    // The pid written is that of this test process, which is certainly alive, so a lookup that
    // went by the file or its pid would answer yes here.
    fixture_->WriteFile(QStringLiteral("runtime/korvane/Korvane.Application.instance-lock"),
                        QByteArray::number(QCoreApplication::applicationPid()) + "\n");
    QVERIFY(!IsInstanceRunning(kHostApplicationName));
}

void RunningInstanceTest::registrationLastsWhileHeld() {
    {
        const InstanceRegistration registration(kHostApplicationName);
        QVERIFY(IsInstanceRunning(kHostApplicationName));
        QVERIFY(!IsInstanceRunning(QStringLiteral("Korvane.Other")));
    }
    QVERIFY(!IsInstanceRunning(kHostApplicationName));
}

void RunningInstanceTest::secondRegistrationIsRefused() {
    const InstanceRegistration registration(kHostApplicationName);
    QCOMPARE(ErrorOf([] { InstanceRegistration again(kHostApplicationName); }),
             QStringLiteral("\"Korvane.Application\" is already registered by another running "
                            "program."));
    // The refused attempt must leave the first registration in force.
    QVERIFY(IsInstanceRunning(kHostApplicationName));
}

void RunningInstanceTest::withoutRuntimeFolderTheHomeFolderIsUsed() {
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("KORVANE_MIRROW_HOME", QFile::encodeName(fixture_->Home()));
    const InstanceRegistration registration(kHostApplicationName);
    // Here the lock file lies directly in the home folder, without the korvane subfolder used
    // under the runtime folder.
    QVERIFY(
        QFileInfo::exists(fixture_->Home() + QStringLiteral("/Korvane.Application.instance-lock")));
    QVERIFY(IsInstanceRunning(kHostApplicationName));
}

void RunningInstanceTest::oddNamesStayInTheFolder() {
    // Taken literally from runtime/korvane, this name would climb two levels and land in escape,
    // beside runtime. Each slash becomes an underscore instead, and the dots stay.
    const InstanceRegistration registration(QStringLiteral("../../escape/name"));
    QVERIFY(IsInstanceRunning(QStringLiteral("../../escape/name")));
    QVERIFY(!QFileInfo::exists(fixture_->Path(QStringLiteral("escape"))));
    // The file name starts with a dot, so QDir::Hidden is needed to list it.
    QCOMPARE(QDir(fixture_->Path(QStringLiteral("runtime/korvane")))
                 .entryList(QDir::Files | QDir::Hidden),
             QStringList(QStringLiteral(".._.._escape_name.instance-lock")));
}

void RunningInstanceTest::standInIsFoundUntilKilled() {
    QProcess standIn;
    standIn.start(QStringLiteral(MIRROW_ADMIN),
                  {QStringLiteral("host-app"), QStringLiteral("--seconds"), QStringLiteral("120")});
    // Waiting for this line keeps the lookup from running before the child has registered.
    QVERIFY(ReadLine(standIn).startsWith(QStringLiteral("Korvane.Application\tregistered\t")));
    QVERIFY(IsInstanceRunning(kHostApplicationName));
    QVERIFY(ErrorOf([] {
                InstanceRegistration again(kHostApplicationName);
            }).contains(QStringLiteral("already registered")));
    // On Unix this sends SIGKILL, so the child cannot tidy up; the lookup must wait until it has
    // really ended.
    standIn.kill();
    QVERIFY(standIn.waitForFinished());
    QCOMPARE(standIn.exitStatus(), QProcess::CrashExit);
    QVERIFY(!IsInstanceRunning(kHostApplicationName));

    // Without --seconds the stand-in ends when its input does, and leaves nothing registered.
    standIn.start(QStringLiteral(MIRROW_ADMIN), {QStringLiteral("host-app")});
    QVERIFY(ReadLine(standIn).contains(QStringLiteral("registered")));
    QVERIFY(IsInstanceRunning(kHostApplicationName));
    standIn.closeWriteChannel();
    QVERIFY(standIn.waitForFinished());
    QCOMPARE(standIn.exitCode(), 0);
    QVERIFY(!IsInstanceRunning(kHostApplicationName));
}

QTEST_GUILESS_MAIN(RunningInstanceTest)
#include "tst_runninginstance.moc"
