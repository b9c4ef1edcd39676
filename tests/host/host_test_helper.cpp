// A second process for the host tests.
//   host_test_helper reserve HOME PROJECT USER LIST   waits for a line on standard input, then
//       reserves every document named in the file LIST through the server, printing
//       "won<TAB>path" or "lost<TAB>path<TAB>error" a line, then "done", and waits for the end
//       of its input.
//   host_test_helper hold-lock HOME   locks the documents of the store of HOME (its SQLite file,
//       or the PostgreSQL database of KORVANE_MIRROW_DATABASE) against writers, writes a document
//       row "half-written" without committing, prints "locked" and waits for the end of its
//       input (or to be killed).

#include "../support/PostgresClient.h"
#include "MirrowServer.h"
#include "MirrowStore.h"

#include <QCoreApplication>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTextStream>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

void Say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

void WaitForEndOfInput() {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
}

int Reserve(const QStringList& arguments) {
    const auto server = MirrowServer::Create(arguments.at(0));
    server->ProjectManager().SetActiveProjectFile(arguments.at(1));
    server->SetUserName(arguments.at(2));
    QFile list(arguments.at(3));
    if (!list.open(QIODevice::ReadOnly)) {
        Say(QStringLiteral("cannot read ") + arguments.at(3));
        return 1;
    }
    const QStringList paths =
        QString::fromUtf8(list.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    Say(QStringLiteral("ready"));
    std::string go;
    std::getline(std::cin, go);
    for (const QString& path : paths) {
        try {
            server->Open(path)->ReserveForWrite(true);
            Say(QStringLiteral("won\t") + path);
        } catch (const MirrowError& error) {
            Say(QStringLiteral("lost\t%1\t%2").arg(path, error.Description()));
        }
    }
    Say(QStringLiteral("done"));
    WaitForEndOfInput();
    return 0;
}

// Holds its statements until the end of its input.
template <typename Run>
int HoldWith(const QStringList& statements, Run run) {
    for (const QString& statement : statements) {
        if (const QString failed = run(statement); !failed.isEmpty()) {
            Say(QStringLiteral("failed\t") + failed);
            return 1;
        }
    }
    Say(QStringLiteral("locked"));
    WaitForEndOfInput();
    run(QStringLiteral("ROLLBACK"));
    return 0;
}

int HoldLock(const QString& home) {
    const QString setting = MirrowStore::ConfiguredDatabase();
    const QString halfWritten = QStringLiteral(
        "INSERT INTO mirrow_documents (path, version, reserved_by, "
        "reserved_at) VALUES ('half-written', 1, 'holder', 0)");
    if (!setting.trimmed().isEmpty()) {
        const PostgresClient database(setting);
        if (!database.Problem().isEmpty()) {
            Say(QStringLiteral("failed\t") + database.Problem());
            return 1;
        }
        // Readers go on; writers wait, as for SQLite's write lock.
        return HoldWith(
            {QStringLiteral("BEGIN"),
             QStringLiteral("LOCK TABLE mirrow_documents IN EXCLUSIVE MODE"), halfWritten},
            [&](const QString& statement) { return database.Exec(statement); });
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
    db.setDatabaseName(home + QStringLiteral("/mirrow.db"));
    if (!db.open()) {
        Say(QStringLiteral("failed\t") + db.lastError().text());
        return 1;
    }
    QSqlQuery query(db);
    return HoldWith({QStringLiteral("BEGIN IMMEDIATE"), halfWritten},
                    [&](const QString& statement) {
                        return query.exec(statement) ? QString() : query.lastError().text();
                    });
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments().mid(1);
    try {
        if (arguments.size() == 5 && arguments.first() == QLatin1String("reserve")) {
            return Reserve(arguments.mid(1));
        }
        if (arguments.size() == 2 && arguments.first() == QLatin1String("hold-lock")) {
            return HoldLock(arguments.at(1));
        }
    } catch (const MirrowError& error) {
        Say(QStringLiteral("error\t") + error.Description());
        return 1;
    }
    Say(QStringLiteral("usage: host_test_helper reserve HOME PROJECT USER LIST | hold-lock HOME"));
    return 2;
}
