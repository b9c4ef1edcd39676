#pragma once

// A server home and a folder of projects and documents in a temporary folder, for the host
// tests, on the store that the test's registration chooses: KORVANE_TEST_STORE=postgresql puts
// the shared state in the PostgreSQL database of KORVANE_TEST_PG (a connection string; libpq
// takes the password from PGPASSFILE or ~/.pgpass), in a PostgreSQL schema of its own for each
// fixture; anything else keeps it in the home's SQLite file.

#include "MirrowDatabase.h"
#include "MirrowDocumentFile.h"
#include "MirrowServer.h"
#include "MirrowStore.h"

#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <memory>

#include "../support/PostgresClient.h"
#include "../support/RequirePostgres.h"
#include "../support/SearchPath.h"
#include "../support/TestFiles.h"

inline bool TestsUsePostgres() {
    return qgetenv("KORVANE_TEST_STORE") == "postgresql";
}

inline QString TestDatabaseSetting() {
    return qEnvironmentVariable("KORVANE_TEST_PG");
}

// The same, to the database itself where the tests run through a pooler
// (tests/support/through-pooler.sh).
inline QString DirectTestDatabaseSetting() {
    const QString direct = qEnvironmentVariable("KORVANE_TEST_PG_DIRECT");
    return direct.isEmpty() ? TestDatabaseSetting() : direct;
}

// A connection of the test itself to the PostgreSQL of the tests, for what the server never
// does: making and dropping schemas, locking tables.
class TestDatabase {
public:
    explicit TestDatabase(const QString& setting = TestDatabaseSetting()) {
        if (setting.isEmpty()) {
            problem_ = QStringLiteral(
                "KORVANE_TEST_PG is not set (scripts/start-test-postgres.sh "
                "starts a server and writes it)");
            return;
        }
        try {
            ParseDatabaseSetting(setting);
        } catch (const MirrowError& error) {
            problem_ = error.Description();
            return;
        }
        client_ = std::make_unique<PostgresClient>(setting);
        problem_ = client_->Problem();
    }

    // Why the database cannot be used; "" when it can.
    QString Problem() const { return problem_; }
    // Runs `sql`; the error text when it fails, else "".
    QString Exec(const QString& sql) const { return client_ ? client_->Exec(sql) : problem_; }
    // The first value that `sql` gives as text ("" for none, NULL), or "ERROR: " and why.
    QString Value(const QString& sql) const {
        return client_ ? client_->Value(sql) : QStringLiteral("ERROR: ") + problem_;
    }

private:
    std::unique_ptr<PostgresClient> client_;
    QString problem_;
};

// The PostgreSQL of the tests.
#define REQUIRE_TEST_DATABASE() REQUIRE_POSTGRES(TestDatabase().Problem())

// In initTestCase: the store of this run must be there.
#define REQUIRE_TEST_STORE()         \
    do {                             \
        if (TestsUsePostgres()) {    \
            REQUIRE_TEST_DATABASE(); \
        }                            \
    } while (false)

// A PostgreSQL schema of its own in the database of the tests, dropped with everything in it
// at the end; with the store's tables unless `bare`.
class TestSchema {
public:
    explicit TestSchema(bool bare = false) {
        static std::atomic<int> count{0};
        name_ = QStringLiteral("mirrow_test_%1_%2")
                    .arg(QCoreApplication::applicationPid())
                    .arg(++count);
        const QString failed = TestDatabase().Exec(QStringLiteral("CREATE SCHEMA %1").arg(name_));
        if (!failed.isEmpty()) {
            qFatal("cannot create the schema %s: %s", qPrintable(name_), qPrintable(failed));
        }
        setting_ = WithSearchPath(TestDatabaseSetting(), name_);
        if (!bare) {
            MirrowStore::CreateDatabaseSchema(setting_);
        }
    }
    ~TestSchema() { TestDatabase().Exec(QStringLiteral("DROP SCHEMA %1 CASCADE").arg(name_)); }
    TestSchema(const TestSchema&) = delete;
    TestSchema& operator=(const TestSchema&) = delete;

    QString Name() const { return name_; }
    // The connection string of the tests, on this schema.
    QString Setting() const { return setting_; }

private:
    QString name_;
    QString setting_;
};

// Sets an environment variable (unsets it for a null value) until the end of the scope, for
// this process and the programs it starts.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const QString& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), before_(qgetenv(name)) {
        if (value.isNull()) {
            qunsetenv(name);
        } else {
            qputenv(name, value.toUtf8());
        }
    }
    ~ScopedVariable() {
        if (had_) {
            qputenv(name_, before_);
        } else {
            qunsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    bool had_;
    QByteArray before_;
};

struct HostFixture {
    QTemporaryDir dir;
    std::unique_ptr<TestSchema> schema =
        TestsUsePostgres() ? std::make_unique<TestSchema>() : nullptr;
    // "" keeps the shared state in the home, whatever the caller's environment says.
    ScopedVariable setting{kDatabaseVariable, schema ? schema->Setting() : QStringLiteral("")};

    bool UsesPostgres() const { return schema != nullptr; }
    // How the server's messages name the store of the shared state.
    QString SharedStoreName() const {
        return schema ? ParseDatabaseSetting(schema->Setting()).Description()
                      : Home() + QStringLiteral("/mirrow.db");
    }

    QString Home() const { return dir.filePath(QStringLiteral("home")); }
    QString Path(const QString& relative) const { return dir.filePath(relative); }

    std::unique_ptr<MirrowServer> Server() const { return MirrowServer::Create(Home()); }

    QString WriteFile(const QString& relative, const QByteArray& content) const {
        return WriteBytes(Path(relative), content);
    }

    // A project file whose "MultiUser" entry is `mode` (no entry when empty), then `extra`.
    QString WriteProject(const QString& relative, const QString& mode,
                         const QByteArray& extra = {}) const {
        QByteArray text = "[Project Defaults]\n";
        if (!mode.isEmpty()) {
            text += "MultiUser=" + mode.toUtf8() + "\n";
        }
        return WriteFile(relative, text + extra);
    }

    QString WriteDocument(const QString& relative, const QString& name,
                          const QStringList& references = {}) const {
        return WriteFile(relative, FormatDocumentFile(name, references));
    }

    // A server whose active project is a shared project, under `user`.
    std::unique_ptr<MirrowServer> SharedServer(const QString& user) const {
        auto server = Server();
        server->ProjectManager().SetActiveProjectFile(
            WriteProject(QStringLiteral("projects/Shared.kpj"), QStringLiteral("Shared")));
        server->SetUserName(user);
        return server;
    }
};

inline bool RunningAsRoot() {
    return ::geteuid() == 0;
}

// The description of the MirrowError that `operation` raises; fails the test when none is.
template <typename Operation>
QString ErrorOf(Operation operation) {
    try {
        operation();
    } catch (const MirrowError& error) {
        return error.Description();
    }
    return QStringLiteral("<no error raised>");
}

// Reads one line of a child process's output, waiting up to `ms`.
inline QString ReadLine(QProcess& process, int ms = 30000) {
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(ms)) {
            return QStringLiteral("<no line: %1>").arg(process.errorString());
        }
    }
    return QString::fromUtf8(process.readLine()).trimmed();
}

struct AdminOutcome {
    int exitCode = -1;
    QStringList lines;  // standard output
    QString error;      // standard error
};

// Runs mirrow-admin on the server of `home` to its end.
inline AdminOutcome RunAdmin(const QString& home, const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral(MIRROW_ADMIN),
                  QStringList{QStringLiteral("--home"), home} + arguments);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
    }
    AdminOutcome outcome;
    outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.lines = QString::fromUtf8(process.readAllStandardOutput())
                        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    outcome.error = QString::fromUtf8(process.readAllStandardError());
    return outcome;
}

// The fields after the first of each record of mirrow-admin's output whose first field is `key`,
// in the order printed. Tests read records by their key, so that a record the program comes to
// print besides breaks nothing.
inline QStringList AdminRecords(const QStringList& lines, const QString& key) {
    QStringList records;
    const QString prefix = key + QLatin1Char('\t');
    for (const QString& line : lines) {
        if (line.startsWith(prefix)) {
            records << line.mid(prefix.size());
        } else if (line == key) {
            records << QString();
        }
    }
    return records;
}

// The fields after the key of the one record of `key`; a text that says so where there is none
// or more than one, which no expected record reads.
inline QString AdminRecord(const QStringList& lines, const QString& key) {
    const QStringList records = AdminRecords(lines, key);
    return records.size() == 1 ? records.first()
                               : QStringLiteral("<%1 records of %2>").arg(records.size()).arg(key);
}

// Every log line (qDebug, qWarning ...) of this process while it lives, passed on as well.
class LogLines {
public:
    LogLines() {
        Lines().clear();
        Previous() = qInstallMessageHandler(&LogLines::Record);
    }
    ~LogLines() { qInstallMessageHandler(Previous()); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;
    QStringList Taken() const { return Lines(); }

private:
    static QStringList& Lines() {
        static QStringList lines;
        return lines;
    }
    static QtMessageHandler& Previous() {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void Record(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        Lines().append(text);
        if (Previous()) {
            Previous()(type, context, text);
        }
    }
};
