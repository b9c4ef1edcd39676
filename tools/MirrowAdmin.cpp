// mirrow-admin: administers the local Korvane Mirrow Server (see `mirrow-admin --help`).

#include "AdminOutput.h"
#include "MirrowDatabase.h"
#include "MirrowDemo.h"
#include "MirrowDocumentFile.h"
#include "MirrowHistory.h"
#include "MirrowServer.h"
#include "MirrowStore.h"
#include "RunningInstance.h"

#include <poll.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>

namespace {

// A mistake in the command line: reported like any error, with exit code 2.
class UsageError : public MirrowError {
public:
    using MirrowError::MirrowError;
};

// One entry of the command table. The synopsis holds the arguments alone, since PrintHelp puts the
// name in front. The run function gets the list left after the command name and may change it: it
// takes its options out first, then has RequireCount judge what remains.
struct Command {
    QString synopsis;
    QString summary;
    std::function<void(QStringList&)> run;
};

// The arguments left after the command name; options are taken out as they are read.
QString TakeOption(QStringList& arguments, const QString& name) {
    // Takes the first occurrence together with the argument after it: from "PATH --user u1" it
    // returns "u1" and leaves "PATH". An absent option and one given an empty value both return
    // empty text, so callers cannot tell them apart.
    const qsizetype index = arguments.indexOf(name);
    if (index < 0) {
        return {};
    }
    if (index + 1 >= arguments.size()) {
        throw UsageError(QStringLiteral("%1 needs a value").arg(name));
    }
    const QString value = arguments.at(index + 1);
    arguments.remove(index, 2);
    return value;
}

QStringList TakeRepeatedOption(QStringList& arguments, const QString& name) {
    QStringList values;
    // The loop ends because TakeOption either removes two arguments or throws. Values keep the
    // order of the command line, so "--ref a --ref b" gives a, then b.
    while (arguments.contains(name)) {
        values.append(TakeOption(arguments, name));
    }
    return values;
}

bool TakeFlag(QStringList& arguments, const QString& name) {
    // Removes all occurrences, so a flag given twice counts as given once and leaves nothing
    // behind for RequireCount to refuse.
    return arguments.removeAll(name) > 0;
}

// Call this after the command's options have been taken out: whatever still starts with two dashes
// is then reported as unknown. Commands without an upper limit pass INT_MAX as the maximum.
void RequireCount(const QStringList& arguments, qsizetype minimum, qsizetype maximum) {
    for (const QString& argument : arguments) {
        // A bare "--" has size 2 and passes as an ordinary argument, as does one with a single
        // dash such as "-x".
        if (argument.startsWith(QLatin1String("--")) && argument.size() > 2) {
            throw UsageError(QStringLiteral("unknown option %1").arg(argument));
        }
    }
    if (arguments.size() < minimum || arguments.size() > maximum) {
        throw UsageError(QStringLiteral("wrong number of arguments"));
    }
}

int ParseNumber(const QString& text, const QString& what) {
    bool ok = false;
    const int value = text.toInt(&ok);
    // The conversion also fails when the number does not fit an int, so 2147483648 is refused like
    // "abc" or "-1". Zero is accepted.
    if (!ok || value < 0) {
        throw UsageError(QStringLiteral("%1 must be a whole number, not \"%2\"").arg(what, text));
    }
    return value;
}

QString ProjectTypeName(qint32 type) {
    switch (type) {
        case kProjectShared:
            return QStringLiteral("Shared");
        case kProjectSemiIsolated:
            return QStringLiteral("Semi-Isolated");
        case kProjectSemiIsolatedNoCheckout:
            return QStringLiteral("Semi-Isolated no checkout");
        case kProjectCendra:
            return QStringLiteral("Cendra");
        // Any value without a case of its own is named Single User, so an unknown type still
        // prints a name.
        default:
            return QStringLiteral("Single User");
    }
}

// The home folder is looked up at each call, so RunCommand has to put --home into the environment
// before a command gets here.
std::shared_ptr<MirrowStore> OpenStore() {
    return MirrowStore::Open(MirrowServer::DefaultHomeFolder());
}

// The home, its database, and where the shared state is (a database without its password).
void PrintStores(const MirrowStore& store) {
    PrintRecord({QStringLiteral("home"), store.HomeFolder()});
    PrintRecord({QStringLiteral("store"), store.DatabaseFile()});
    // This record has three fields rather than two: the kind of database comes before its name.
    PrintRecord(
        {QStringLiteral("shared-store"),
         store.UsesSharedDatabase() ? QStringLiteral("PostgreSQL") : QStringLiteral("SQLite"),
         store.SharedStoreName()});
}

void Init(QStringList& arguments) {
    RequireCount(arguments, 0, 0);
    // Opening the store is the whole work of this command; the records then show which home and
    // database were used.
    PrintStores(*OpenStore());
}

// Needs no home: an administrator may run it anywhere.
QString SchemaOutcomeText(MirrowStore::SchemaOutcome outcome) {
    switch (outcome) {
        case MirrowStore::SchemaOutcome::Created:
            return QStringLiteral("created");
        case MirrowStore::SchemaOutcome::Upgraded:
            return QStringLiteral("upgraded");
        case MirrowStore::SchemaOutcome::AlreadyThere:
            break;
    }
    return QStringLiteral("already there");
}

// Works from the configured connection string alone and does not open the store. Both role lists
// are taken out before RequireCount, which then accepts no further argument.
void InitDatabase(QStringList& arguments) {
    const QStringList members = TakeRepeatedOption(arguments, QStringLiteral("--member"));
    const QStringList managers = TakeRepeatedOption(arguments, QStringLiteral("--manager"));
    RequireCount(arguments, 0, 0);
    const QString database = MirrowStore::ConfiguredDatabase();
    // Blanks alone count as no setting. Trimming serves this test only; the text is passed on
    // below as it was configured.
    if (database.trimmed().isEmpty()) {
        throw MirrowError(QStringLiteral("init-database needs the setting %1: the PostgreSQL "
                                         "connection string of the team's database.")
                              .arg(QLatin1String(kDatabaseVariable)));
    }
    // Comes before the grants, so if it throws, no role has been touched yet.
    const MirrowStore::SchemaReport report = MirrowStore::CreateDatabaseSchema(database);
    PrintRecord({QStringLiteral("shared-store"), QStringLiteral("PostgreSQL"),
                 ParseDatabaseSetting(database).Description()});
    PrintRecord({QStringLiteral("schema"), SchemaOutcomeText(report.outcome)});
    for (const QString& change : report.changes) {
        PrintRecord({QStringLiteral("change"), change});
    }
    // A role's record is printed after its grant has returned. If a later role fails, the output
    // so far tells which ones were done.
    for (const QString& member : members) {
        MirrowStore::GrantMemberRights(database, member);
        PrintRecord({QStringLiteral("member"), member});
    }
    // Managers come last, so a role named under both options gets the member call first and the
    // lock manager call after it.
    for (const QString& manager : managers) {
        MirrowStore::GrantMemberRights(database, manager, MirrowStore::MemberRights::LockManager);
        PrintRecord({QStringLiteral("manager"), manager});
    }
}

// A team's setting, kept in its database: who may release another member's reservation.
void SetPolicy(QStringList& arguments) {
    // Must come first, because the lines below index arguments 0 and 1 without checking.
    RequireCount(arguments, 2, 2);
    if (arguments.at(0) != QLatin1String("release-others")) {
        throw UsageError(QStringLiteral("unknown policy \"%1\"").arg(arguments.at(0)));
    }
    const QString who = arguments.at(1);
    // Compares with the names ReleasePolicyName gives, the same ones printed at the end, so the
    // accepted words and the output cannot drift apart. Both arguments are checked before the
    // database setting, so a misspelt policy exits with 2 even where no database is configured.
    if (who != ReleasePolicyName(ReleasePolicy::Everyone) &&
        who != ReleasePolicyName(ReleasePolicy::Managers)) {
        throw UsageError(
            QStringLiteral("release-others is everyone or managers, not \"%1\"").arg(who));
    }
    const QString database = MirrowStore::ConfiguredDatabase();
    if (database.trimmed().isEmpty()) {
        throw MirrowError(QStringLiteral("set-policy needs the setting %1: a release policy is a "
                                         "team's, kept in its PostgreSQL database; a store in the "
                                         "home folder has one member.")
                              .arg(QLatin1String(kDatabaseVariable)));
    }
    // The check above let two names through, so whatever is not Managers here is Everyone.
    const ReleasePolicy policy = who == ReleasePolicyName(ReleasePolicy::Managers)
                                     ? ReleasePolicy::Managers
                                     : ReleasePolicy::Everyone;
    MirrowStore::SetReleasePolicy(database, policy);
    PrintRecord({QStringLiteral("release-others"), ReleasePolicyName(policy)});
}

// Joins two sources: the user, version, active project and project type come from the server
// object, the counts from a store opened beside it. The project type is printed as number and
// name.
void Status(QStringList& arguments) {
    RequireCount(arguments, 0, 0);
    const auto server = MirrowServer::Create();
    const auto store = OpenStore();
    PrintStores(*store);
    PrintRecord({QStringLiteral("major-version"), QString::number(server->MajorVersion())});
    PrintRecord({QStringLiteral("user"), server->UserName()});
    PrintRecord({QStringLiteral("active-project"), server->ProjectManager().ActiveProjectFile()});
    PrintRecord({QStringLiteral("project-type"), QString::number(server->ProjectType()),
                 ProjectTypeName(server->ProjectType())});
    PrintRecord({QStringLiteral("projects"), QString::number(store->ProjectFiles().size())});
    PrintRecord({QStringLiteral("reservations"), QString::number(store->Reservations().size())});
    // Asks about the same instance name that the host-app command registers, so a running host-app
    // shows up here as the host application.
    PrintRecord({QStringLiteral("host-application"), IsInstanceRunning(kHostApplicationName)
                                                         ? QStringLiteral("running")
                                                         : QStringLiteral("not running")});
}

void RegisterProjects(QStringList& arguments) {
    RequireCount(arguments, 1, INT_MAX);
    const auto store = OpenStore();
    // Files are registered one by one in command-line order. The first one that throws ends the
    // command, after the files before it have been handed to the store.
    for (const QString& file : arguments) {
        store->RegisterProjectFile(file);
    }
}

void UnregisterProjects(QStringList& arguments) {
    RequireCount(arguments, 1, INT_MAX);
    const auto store = OpenStore();
    for (const QString& file : arguments) {
        // An unregistered file stops the loop: with a, b and c where b is unknown, a has been
        // taken off, c is not tried and the exit code is 1. The message shows the absolute path,
        // so a wrong working directory is easy to spot.
        if (!store->UnregisterProjectFile(file)) {
            throw MirrowError(
                QStringLiteral("\"%1\" is not a registered project.").arg(AbsoluteCleanPath(file)));
        }
    }
}

void ListProjects(QStringList& arguments) {
    RequireCount(arguments, 0, 0);
    for (const QString& file : OpenStore()->ProjectFiles()) {
        PrintRecord({file});
    }
}

void Activate(QStringList& arguments) {
    // An empty argument still counts as one, so activate "" passes this check.
    RequireCount(arguments, 1, 1);
    const auto store = OpenStore();
    store->SetActiveProjectFile(arguments.first());
    // Reads the active project back from the store instead of echoing the argument, so the record
    // shows what the store made of it, also for an empty argument.
    PrintRecord({QStringLiteral("active-project"), store->ActiveProjectFile()});
}

void SetUser(QStringList& arguments) {
    RequireCount(arguments, 1, 1);
    // The raw name is checked first, and what gets stored is the result of HolderName. A refused
    // name is a MirrowError rather than a usage error, so the exit code is 1.
    if (const QString problem = HolderNameProblem(arguments.first()); !problem.isEmpty()) {
        throw MirrowError(QStringLiteral("The user name cannot be set: %1.").arg(problem));
    }
    OpenStore()->SetUserName(HolderName(arguments.first()));
}

void SetMajorVersion(QStringList& arguments) {
    RequireCount(arguments, 1, 1);
    // Parsed before the store is opened, so a bad number leaves the store alone.
    const int version = ParseNumber(arguments.first(), QStringLiteral("The major version"));
    OpenStore()->SetMajorVersion(version);
}

void NewDocument(QStringList& arguments) {
    // The two options and the flag are taken out first, so that the single argument left is the
    // path, wherever it stood among them.
    const QString name = TakeOption(arguments, QStringLiteral("--name"));
    const QStringList references = TakeRepeatedOption(arguments, QStringLiteral("--ref"));
    const bool replace = TakeFlag(arguments, QStringLiteral("--force"));
    RequireCount(arguments, 1, 1);
    // Made absolute before the checks, so the messages and the printed record give the full path
    // even when a relative one was typed.
    const QString path = AbsoluteCleanPath(arguments.first());
    if (!IsDocumentFileName(path)) {
        throw MirrowError(QStringLiteral("\"%1\" does not end in .kpt, .kam or .kdw.").arg(path));
    }
    // Without --force an existing file is left as it is and the command fails with exit code 1.
    if (QFileInfo::exists(path) && !replace) {
        throw MirrowError(QStringLiteral("\"%1\" exists already (--force replaces it).").arg(path));
    }
    // Without --name the file name up to its last dot is used: "gear.v2.kpt" gets the name
    // "gear.v2". References are passed on as typed.
    WriteDocument(path, name.isEmpty() ? QFileInfo(path).completeBaseName() : name, references);
    PrintRecord({path});
}

// Why a reference is a null entry of the document's references; empty when it opens.
QString ReferenceProblem(const QString& reference) {
    try {
        // Read only to see whether it throws; the content is dropped. The error's description
        // becomes the result, so one bad reference does not end the listing in Show.
        ReadDocumentFile(reference);
        return {};
    } catch (const MirrowError& error) {
        return error.Description();
    }
}

void Show(QStringList& arguments) {
    RequireCount(arguments, 1, 1);
    const auto server = MirrowServer::Create();
    const auto document = server->Open(arguments.first());
    PrintRecord({QStringLiteral("document"), document->FullFileName()});
    PrintRecord({QStringLiteral("name"), document->DisplayName()});
    PrintRecord({QStringLiteral("reserved-by"), document->ReservedBy()});
    PrintRecord({QStringLiteral("reserved-time"), TimeText(document->ReservedTime())});
    PrintRecord({QStringLiteral("version"), QString::number(document->ReservedVersion())});
    PrintRecord({QStringLiteral("reserved-from"), document->State().reservedFrom});
    // The references are read from the file again instead of through the opened document, so one
    // that cannot be opened is still listed by path, with the reason in the third field. That
    // field is empty when the reference can be read.
    for (const QString& reference : ReadDocumentFile(document->FullFileName()).references) {
        PrintRecord({QStringLiteral("reference"), reference, ReferenceProblem(reference)});
    }
}

// The administrator reserves as the server itself, for any user and in any project mode; a
// document that another user holds is refused all the same.
void Reserve(QStringList& arguments) {
    const QString user = TakeOption(arguments, QStringLiteral("--user"));
    RequireCount(arguments, 1, INT_MAX);
    // Absent and empty users are refused alike, before the store is opened.
    if (user.isEmpty()) {
        throw UsageError(QStringLiteral("reserve needs --user USER"));
    }
    const auto store = OpenStore();
    for (const QString& path : arguments) {
        // The canonical path goes into the key that identifies the document, while the full file
        // name is what is passed along and printed. An unreadable document throws here and ends
        // the command; those before it already have their records.
        const DocumentFile file = ReadDocumentFile(path);
        const DocumentState state =
            store->Reserve(store->DocumentKey(file.canonicalPath), user, file.fullFileName);
        // Prints the holder from the state the store returned, not the name from the command line.
        PrintRecord({file.fullFileName, state.reservedBy});
    }
    store->SettleLog();
}

// Each document with what became of it: "released", or "not reserved" when it was free.
void Release(QStringList& arguments) {
    const QString user = TakeOption(arguments, QStringLiteral("--user"));
    const QString reason = TakeOption(arguments, QStringLiteral("--reason"));
    const bool anyHolder = TakeFlag(arguments, QStringLiteral("--any"));
    RequireCount(arguments, 1, INT_MAX);
    // Throws unless exactly one of the two is given. With neither, both sides are true; with both,
    // both sides are false; with just one they differ and the command goes on.
    if (user.isEmpty() == !anyHolder) {
        throw UsageError(QStringLiteral("release needs either --user USER or --any"));
    }
    // Release by user has no place for a reason below, so one given there is refused rather than
    // silently dropped.
    if (!reason.isEmpty() && !anyHolder) {
        throw UsageError(QStringLiteral("--reason goes with --any"));
    }
    const auto store = OpenStore();
    for (const QString& path : arguments) {
        const DocumentFile file = ReadDocumentFile(path);
        const QString key = store->DocumentKey(file.canonicalPath);
        bool released = false;
        if (anyHolder) {
            released = store->ReleaseAnyHolder(key, file.fullFileName, reason);
        } else {
            // The state is read first because a free document is also unreserved after a release,
            // and could not be told from one just released. For a free document the && stops
            // before Release is called; for a held one, "released" means that the state returned
            // is no longer reserved.
            const bool wasReserved = store->ReadDocument(key).reserved;
            released = wasReserved && !store->Release(key, user, file.fullFileName).reserved;
        }
        PrintRecord({file.fullFileName,
                     released ? QStringLiteral("released") : QStringLiteral("not reserved")});
    }
    store->SettleLog();
}

void ListReservations(QStringList& arguments) {
    RequireCount(arguments, 0, 0);
    for (const ReservationRecord& record : OpenStore()->Reservations()) {
        const DocumentState& state = record.stored.state;
        // The time is converted to local time before printing; one that is not valid leaves its
        // field empty.
        PrintRecord({record.document, state.reservedBy, TimeText(state.reservedTime.toLocalTime()),
                     QString::number(state.version), state.reservedFrom});
    }
}

void AddRoot(QStringList& arguments) {
    RequireCount(arguments, 2, 2);
    const auto store = OpenStore();
    store->AddShareRoot(arguments.at(0), arguments.at(1));
    // The folder is worked out again from the roots as the store now holds them, by resolving a
    // key that is just the name and a colon. Its last character is cut off before printing.
    PrintRecord({arguments.at(0),
                 PathOfKey(arguments.at(0) + QLatin1Char(':'), store->ShareRoots()).chopped(1)});
}

void ListRoots(QStringList& arguments) {
    RequireCount(arguments, 0, 0);
    for (const ShareRoot& root : OpenStore()->ShareRoots()) {
        PrintRecord({root.name, root.folder});
    }
}

void RemoveRoot(QStringList& arguments) {
    RequireCount(arguments, 1, 1);
    // A name the store does not know is an error with exit code 1, so a mistyped name does not
    // look like a removal.
    if (!OpenStore()->RemoveShareRoot(arguments.first())) {
        throw MirrowError(
            QStringLiteral("\"%1\" is not a share root of this server.").arg(arguments.first()));
    }
}

// A time as ISO 8601 ("2025-03-01", "2025-03-01T14:30", with or without a zone); local time
// where it names no zone.
QDateTime ParseTime(const QString& text) {
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid()) {
        // A date alone means the start of that day in local time. Text that is no date either
        // gives an invalid QDate, whose start of day is invalid too, so the test below catches it.
        time = QDate::fromString(text, Qt::ISODate).startOfDay();
    }
    if (!time.isValid()) {
        throw UsageError(
            QStringLiteral("--since needs a time such as 2025-03-01T14:30, not \"%1\"").arg(text));
    }
    return time;
}

// A history time with its offset from UTC, so that members in other zones read one time.
QString HistoryTimeText(const QDateTime& time) {
    QDateTime zoned = time.toLocalTime();
    // Keeps the local clock reading but fixes its offset, which makes toString append it; plain
    // local time would print none. On a machine two hours ahead of UTC, 12:00 UTC prints as
    // 14:00:00.000+02:00. With an offset of zero the text ends in Z.
    zoned.setOffsetFromUtc(zoned.offsetFromUtc());
    return zoned.toString(Qt::ISODateWithMs);
}

QString VersionText(const std::optional<qint64>& version) {
    // No version prints as an empty field, which keeps it apart from version 0.
    return version ? QString::number(*version) : QString();
}

// The documents' keys: the one a path has under the share roots, and the path itself, under
// which the store knew it before a root was added. The files need not exist any more.
QStringList HistoryKeys(MirrowStore& store, const QStringList& paths) {
    QStringList keys;
    for (const QString& path : paths) {
        const QString canonical = CanonicalPath(path);
        keys << store.DocumentKey(canonical);
        // When the key is the path itself it is added once. Otherwise the path yields two keys,
        // and records stored under either one can be found.
        if (!keys.contains(canonical)) {
            keys << canonical;
        }
    }
    return keys;
}

void History(QStringList& arguments) {
    const QString since = TakeOption(arguments, QStringLiteral("--since"));
    RequireCount(arguments, 0, INT_MAX);
    // Without --since this is an invalid time, passed on to stand for no lower limit. A malformed
    // time throws before the store is opened.
    const QDateTime from = since.isEmpty() ? QDateTime() : ParseTime(since);
    const auto store = OpenStore();
    for (const HistoryRecord& record : store->History(HistoryKeys(*store, arguments), from)) {
        // A record with a previous key gets that key's local path added to the change text, in the
        // same field, so the fields after it do not move.
        const QString change = record.previousKey.isEmpty()
                                   ? record.change
                                   : QStringLiteral("%1 from %2")
                                         .arg(record.change, store->LocalPath(record.previousKey));
        // Each record has eleven fields in a fixed order. Missing values stay as empty fields, so
        // a script can count tabs.
        PrintRecord({HistoryTimeText(record.time), store->LocalPath(record.key), change,
                     record.holderBefore, record.holderAfter, VersionText(record.versionBefore),
                     VersionText(record.versionAfter), record.account, record.role, record.reason,
                     record.from});
    }
}

// Blocks until standard input ends (any input is read and ignored).
void WaitForEndOfInput() {
    char buffer[4096];
    while (true) {
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // Zero means end of input. A read interrupted by a signal is tried again, while any other
        // error ends the wait as the end of input does. Received bytes are overwritten by the next
        // read.
        if (count == 0 || (count < 0 && errno != EINTR)) {
            return;
        }
    }
}

void HostApplication(QStringList& arguments) {
    const QString seconds = TakeOption(arguments, QStringLiteral("--seconds"));
    RequireCount(arguments, 0, 0);
    // ParseNumber refuses negative numbers, so -1 can stand for "no limit given". With --seconds 0
    // the command does not wait.
    const int duration = seconds.isEmpty() ? -1 : ParseNumber(seconds, QStringLiteral("--seconds"));
    // Held in a named variable so that it lives through the wait below; a temporary would be gone
    // before the record is printed.
    const InstanceRegistration registration(kHostApplicationName);
    // Printed after registering and before waiting, so a script that has read this line can count
    // on the registration, and has the process id to end it.
    PrintRecord({kHostApplicationName, QStringLiteral("registered"),
                 QString::number(QCoreApplication::applicationPid())});
    if (duration < 0) {
        WaitForEndOfInput();
    } else {
        ::sleep(static_cast<unsigned>(duration));
    }
}

void Demo(QStringList& arguments) {
    RequireCount(arguments, 1, 1);
    // The store is a temporary that stays alive until this call returns. The folder is made
    // absolute first.
    LayOutDemo(*OpenStore(), AbsoluteCleanPath(arguments.first()));
}

// The single table behind both dispatch and help: a command added here can be run and is listed.
// It is built at the first call and kept for the life of the process. As the map sorts by name,
// help prints in that order, not in the order written here.
const std::map<QString, Command>& Commands() {
    static const std::map<QString, Command> commands = {
        {QStringLiteral("init"),
         {QString(), QStringLiteral("create the home folder and the store when missing"), Init}},
        {QStringLiteral("init-database"),
         {QStringLiteral("[--member ROLE]... [--manager ROLE]..."),
          QStringLiteral("create or upgrade the shared tables in the PostgreSQL database of "
                         "KORVANE_MIRROW_DATABASE, saying what changed; give each ROLE a "
                         "member's rights (a lock manager's with --manager)"),
          InitDatabase}},
        {QStringLiteral("set-policy"),
         {QStringLiteral("release-others everyone|managers"),
          QStringLiteral("who may release another member's reservation in the team's database"),
          SetPolicy}},
        {QStringLiteral("status"),
         {QString(), QStringLiteral("the server's settings, one \"key<TAB>value\" record a line"),
          Status}},
        {QStringLiteral("register-project"),
         {QStringLiteral("FILE..."), QStringLiteral("append project files to the server's list"),
          RegisterProjects}},
        {QStringLiteral("unregister-project"),
         {QStringLiteral("FILE..."), QStringLiteral("take project files off the server's list"),
          UnregisterProjects}},
        {QStringLiteral("projects"),
         {QString(), QStringLiteral("the registered project files in their order, one a line"),
          ListProjects}},
        {QStringLiteral("activate"),
         {QStringLiteral("FILE|\"\""),
          QStringLiteral("make a project active (\"\" makes default.kpj active)"), Activate}},
        {QStringLiteral("set-user"),
         {QStringLiteral("NAME"), QStringLiteral("set the server's user name"), SetUser}},
        {QStringLiteral("set-major-version"),
         {QStringLiteral("N"), QStringLiteral("set the major version the server reports"),
          SetMajorVersion}},
        {QStringLiteral("new-document"),
         {QStringLiteral("PATH [--name NAME] [--ref PATH]... [--force]"),
          QStringLiteral("write a part/assembly/drawing with references (relative to its folder)"),
          NewDocument}},
        {QStringLiteral("show"),
         {QStringLiteral("PATH"),
          QStringLiteral("open a document: name, reservation, version, host it was reserved "
                         "from, references"),
          Show}},
        {QStringLiteral("reserve"),
         {QStringLiteral("PATH... --user USER"),
          QStringLiteral("reserve documents for USER as the administrator (any project mode)"),
          Reserve}},
        {QStringLiteral("release"),
         {QStringLiteral("PATH... (--user USER | --any [--reason TEXT])"),
          QStringLiteral("end USER's reservations (--any: whoever holds them, the reason kept in "
                         "the history); says which were released"),
          Release}},
        {QStringLiteral("reservations"),
         {QString(),
          QStringLiteral("every reservation: document, user, time, version, host it was made from"),
          ListReservations}},
        {QStringLiteral("add-root"),
         {QStringLiteral("NAME FOLDER"),
          QStringLiteral("name this machine's folder of a team's share (the same NAME on every "
                         "member's machine)"),
          AddRoot}},
        {QStringLiteral("roots"),
         {QString(), QStringLiteral("the share roots: name and folder, one a line"), ListRoots}},
        {QStringLiteral("remove-root"),
         {QStringLiteral("NAME"), QStringLiteral("forget a share root of this machine"),
          RemoveRoot}},
        {QStringLiteral("history"),
         {QStringLiteral("[PATH...] [--since TIME]"),
          QStringLiteral("every change of reservations, oldest first: time, document, change, "
                         "holder and version before and after, account, role, reason, host of "
                         "the reservation"),
          History}},
        {QStringLiteral("host-app"),
         {QStringLiteral("[--seconds N]"),
          QStringLiteral("stand in for the full host application until killed, input ends or N s"),
          HostApplication}},
        {QStringLiteral("demo"),
         {QStringLiteral("DIR"),
          QStringLiteral("lay out the demo data set under DIR and register its projects"), Demo}},
    };
    return commands;
}

void PrintHelp() {
    std::printf(
        "Usage: mirrow-admin [--home DIR] COMMAND [ARGUMENTS]\n"
        "Administers the local Korvane Mirrow Server whose home folder is DIR, else\n"
        "$KORVANE_MIRROW_HOME, else $XDG_DATA_HOME/korvane/mirrow. Documents, versions and\n"
        "reservations are kept there too, or, when KORVANE_MIRROW_DATABASE holds a PostgreSQL\n"
        "connection string, in that database, which a team's servers share.\n\n");
    for (const auto& [name, command] : Commands()) {
        // Trimming drops the blank left behind when the synopsis is empty, as with "init".
        const QString usage = (name + QLatin1Char(' ') + command.synopsis).trimmed();
        // The width of 50 is a minimum and cuts nothing off: the new-document usage has 57
        // characters, so its summary starts 7 columns further right.
        std::printf("  %-50s %s\n", qPrintable(usage), qPrintable(command.summary));
    }
}

// Takes its own copy of the list, since options and the command name are removed from it on the
// way. It returns 0 whenever it returns; failures leave as exceptions that main turns into exit
// codes.
int RunCommand(QStringList arguments) {
    // The empty test comes first because first() needs an element. --help counts anywhere, so
    // "show --help" prints the help and runs nothing.
    if (arguments.isEmpty() || arguments.contains(QStringLiteral("--help")) ||
        arguments.first() == QLatin1String("help")) {
        PrintHelp();
        return 0;
    }
    // Taken out before the command name, so --home may stand before or after it.
    const QString home = TakeOption(arguments, QStringLiteral("--home"));
    if (!home.isEmpty()) {
        // Has to happen before a command runs, because the store is opened from the default home
        // folder, which this variable decides.
        qputenv("KORVANE_MIRROW_HOME", QFile::encodeName(AbsoluteCleanPath(home)));
    }
    // Tested again because --home DIR may have been all there was.
    if (arguments.isEmpty()) {
        throw UsageError(QStringLiteral("no command given"));
    }
    const QString name = arguments.takeFirst();
    const auto command = Commands().find(name);
    if (command == Commands().end()) {
        throw UsageError(QStringLiteral("unknown command \"%1\"").arg(name));
    }
    command->second.run(arguments);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    try {
        // Skips the program name. The arguments come from the application object, which therefore
        // has to exist first.
        return RunCommand(application.arguments().mid(1));
    } catch (const UsageError& error) {
        // This handler must stay before the one for MirrowError, its base class; the other way
        // round, usage errors would be caught there and exit with 1 instead of 2.
        std::fprintf(stderr, "mirrow-admin: %s (see mirrow-admin --help)\n", error.what());
        return 2;
    } catch (const MirrowError& error) {
        std::fprintf(stderr, "mirrow-admin: %s\n", error.what());
        return 1;
    }
}
