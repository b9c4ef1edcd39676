/*
 * Runs SQL statements on a PostgreSQL server through libpq's non-blocking calls, so that one
 * deadline bounds connecting, sending and reading. Connecting and running leave their waits to
 * AwaitSocket, which polls the socket in slices and runs the process-wide wait hook between them.
 * Run turns each ? into a numbered place, sends the transaction's settings and the statements as
 * one pipeline, and reads the answers in the order sent. A statement that the server refuses
 * raises its SQLSTATE once the pipeline is drained, while a loss or a timeout closes the
 * connection, and later runs then fail as lost. Splitting an options text into settings needs no
 * connection.
 */
#include "PostgresConnection.h"

#include "StoreWait.h"

#include <libpq-fe.h>

#include <poll.h>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>

namespace {

// How long a wait lasts before the wait hook runs, and between two of its runs.
constexpr int kWaitHookIntervalMs = 25;

// PostgreSQL's type numbers (pg_type.oid) of the results the store reads as numbers.
constexpr Oid kBoolType = 16;
constexpr Oid kInt8Type = 20;
constexpr Oid kInt2Type = 21;
constexpr Oid kInt4Type = 23;
constexpr Oid kOidType = 26;
constexpr Oid kFloat4Type = 700;
constexpr Oid kFloat8Type = 701;

// There is one hook for the whole process, and it runs only on the thread that set it; waits on
// other threads pass it by.
struct WaitHook {
    std::function<void()> hook;
    QThread* thread = nullptr;  // the one it was set on: the window's
};

WaitHook& TheWaitHook() {
    static WaitHook hook;
    return hook;
}

// Kept per thread, and true while this thread is inside the hook, so that a wait which the hook
// itself causes does not start the hook again.
thread_local bool waitHookRunning = false;

void RunWaitHook() {
    const WaitHook& wait = TheWaitHook();
    if (!wait.hook || waitHookRunning || QThread::currentThread() != wait.thread) {
        return;
    }
    waitHookRunning = true;
    // The guard clears the flag when the hook throws too; otherwise the hook would never run again
    // on this thread.
    const auto done = qScopeGuard([] { waitHookRunning = false; });
    wait.hook();
}

// Gives the type of a NULL's variant. The cases must match those of PostgresResult::Value, so that
// a column has the same type whether or not its value is NULL.
QMetaType TypeOf(Oid type) {
    switch (type) {
        case kBoolType:
            return QMetaType::fromType<bool>();
        case kInt2Type:
        case kInt4Type:
            return QMetaType::fromType<int>();
        case kInt8Type:
        case kOidType:
            return QMetaType::fromType<qlonglong>();
        case kFloat4Type:
        case kFloat8Type:
            return QMetaType::fromType<double>();
        default:
            return QMetaType::fromType<QString>();
    }
}

// As Qt's SQL drivers bind them: a null text or bytes is SQL's NULL too.
bool IsNullValue(const QVariant& value) {
    if (value.isNull()) {
        return true;
    }
    // In Qt 6 a variant that holds a null QString or QByteArray is not null itself, so the value
    // inside has to be asked. An empty text that is not null stays an empty text.
    switch (value.typeId()) {
        case QMetaType::QString:
            return value.toString().isNull();
        case QMetaType::QByteArray:
            return value.toByteArray().isNull();
        default:
            return false;
    }
}

// Writes a parameter in the text form that Send passes to the server. NULL has no text form, so
// IsNullValue must be asked first.
QByteArray TextOf(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::Bool:
            return value.toBool() ? QByteArrayLiteral("true") : QByteArrayLiteral("false");
        case QMetaType::Int:
        case QMetaType::Short:
        case QMetaType::Long:
        case QMetaType::LongLong:
            return QByteArray::number(value.toLongLong());
        case QMetaType::UInt:
        case QMetaType::UShort:
        case QMetaType::ULong:
        case QMetaType::ULongLong:
            return QByteArray::number(value.toULongLong());
        case QMetaType::Double:
        case QMetaType::Float:
            // Seventeen significant digits are enough to read back the very same double: 0.1 goes
            // out as 0.10000000000000001.
            return QByteArray::number(value.toDouble(), 'g', 17);
        case QMetaType::QByteArray:
            return value.toByteArray();
        default:
            return value.toString().toUtf8();
    }
}

// Copies libpq's text, which usually ends with a line break, so the result outlives the connection
// or result it came from. A null pointer gives an empty text.
QString TextOfLibpq(const char* text) {
    QString message = QString::fromUtf8(text ? text : "");
    while (message.endsWith(QLatin1Char('\n'))) {
        message.chop(1);
    }
    return message;
}

// A connection's failure in libpq's verbose words, which name the server's SQLSTATE
// ("FATAL:  53300: sorry, too many clients already"): the SQLSTATE, and the words as libpq
// gives them by default.
std::pair<QString, QString> StateAndWords(const QString& verbose) {
    static const QRegularExpression coded(
        QStringLiteral("\\b(FATAL|ERROR|PANIC):  ([0-9A-Z]{5}): "));
    QString state;
    QString words = verbose;
    if (const QRegularExpressionMatch match = coded.match(words); match.hasMatch()) {
        state = match.captured(2);
        words.replace(match.capturedStart(), match.capturedLength(),
                      match.captured(1) + QStringLiteral(":  "));
    }
    QStringList lines = words.split(QLatin1Char('\n'));
    // Verbose messages add a line with the place in the server's source; it is dropped to get back
    // to the default wording.
    lines.removeIf([](const QString& line) { return line.startsWith(QLatin1String("LOCATION:")); });
    return {state, lines.join(QLatin1Char('\n'))};
}

bool IsNameCharacter(QChar character) {
    return character.isLetterOrNumber() || character == QLatin1Char('_') ||
           character.unicode() >= 0x80;
}

// Where the dollar quote that opens at `at` ("$$", "$body$") ends with its closing tag; -1 when
// `at` opens none.
qsizetype DollarQuoteEnd(const QString& sql, qsizetype at) {
    // A tag cannot begin with a digit, so a place such as $1 opens no quote. In "$$a?$$" the tag
    // is "$$", its closing one is found at 4, and the end is 6.
    qsizetype tagEnd = at + 1;
    while (tagEnd < sql.size() && sql[tagEnd] != QLatin1Char('$')) {
        const QChar character = sql[tagEnd];
        const bool first = tagEnd == at + 1;
        if (!IsNameCharacter(character) || (first && character.isDigit())) {
            return -1;
        }
        ++tagEnd;
    }
    if (tagEnd >= sql.size()) {
        return -1;
    }
    const QString tag = sql.mid(at, tagEnd - at + 1);
    const qsizetype closing = sql.indexOf(tag, tagEnd + 1);
    // A quote that is never closed reaches to the end of the statement, so no ? in it is numbered;
    // the server reports the error.
    return closing < 0 ? sql.size() : closing + tag.size();
}

// Where the quoted text or name that opens at `at` ends; `backslashes` for an E'...' text.
qsizetype QuotedEnd(const QString& sql, qsizetype at, bool backslashes) {
    const QChar quote = sql[at];
    for (qsizetype next = at + 1; next < sql.size(); ++next) {
        if (backslashes && sql[next] == QLatin1Char('\\')) {
            ++next;
        } else if (sql[next] == quote) {
            // A doubled quote stands for one quote inside the text: in 'it''s' the pair at 3 and 4
            // is skipped and the end is 7.
            if (next + 1 < sql.size() && sql[next + 1] == quote) {
                ++next;
            } else {
                return next + 1;
            }
        }
    }
    return sql.size();
}

qsizetype CommentEnd(const QString& sql, qsizetype at) {
    if (sql[at + 1] == QLatin1Char('-')) {
        const qsizetype line = sql.indexOf(QLatin1Char('\n'), at);
        return line < 0 ? sql.size() : line + 1;
    }
    int depth = 0;
    for (qsizetype next = at; next + 1 < sql.size(); ++next) {
        if (sql[next] == QLatin1Char('/') && sql[next + 1] == QLatin1Char('*')) {
            ++depth;
            ++next;
        } else if (sql[next] == QLatin1Char('*') && sql[next + 1] == QLatin1Char('/')) {
            ++next;
            if (--depth == 0) {
                return next + 1;
            }
        }
    }
    return sql.size();
}

}  // namespace

// Binds the hook to the calling thread, so it must be called on the thread where the hook is to
// run. An empty function switches the hook off.
void SetStoreWaitHook(std::function<void()> hook) {
    WaitHook& wait = TheWaitHook();
    wait.hook = std::move(hook);
    wait.thread = QThread::currentThread();
}

// Answers for the calling thread only, as the flag is kept per thread.
bool StoreWaitHookRunning() {
    return waitHookRunning;
}

// The bytes are made from the member message, because words has been moved from by then; message
// must therefore be declared before text_.
PostgresFailure::PostgresFailure(Kind failed, QString sqlState, QString words)
    : kind(failed),
      state(std::move(sqlState)),
      message(std::move(words)),
      text_(message.toUtf8()) {}

// Takes over the libpq result, which PQclear frees; the caller must not clear it as well.
PostgresResult::PostgresResult(pg_result* result) : result_(result, PQclear) {}

int PostgresResult::Rows() const {
    return result_ ? PQntuples(result_.get()) : 0;
}

int PostgresResult::Columns() const {
    return result_ ? PQnfields(result_.get()) : 0;
}

// A row or column out of range gives an invalid variant, and SQL's NULL a null variant of the
// column's type. Everything else is parsed from text, as Send asks for results in text format.
QVariant PostgresResult::Value(int row, int column) const {
    if (!result_ || row < 0 || row >= Rows() || column < 0 || column >= Columns()) {
        return {};
    }
    const Oid type = PQftype(result_.get(), column);
    if (PQgetisnull(result_.get(), row, column)) {
        return QVariant(TypeOf(type));
    }
    const char* text = PQgetvalue(result_.get(), row, column);
    switch (type) {
        case kBoolType:
            return text[0] == 't';
        case kInt2Type:
        case kInt4Type:
            return std::atoi(text);
        case kInt8Type:
        case kOidType:
            return static_cast<qlonglong>(std::strtoll(text, nullptr, 10));
        case kFloat4Type:
        case kFloat8Type:
            return std::strtod(text, nullptr);
        default:
            return QString::fromUtf8(text, PQgetlength(result_.get(), row, column));
    }
}

// libpq gives an empty text for a statement that counts no rows, which reads as 0.
int PostgresResult::RowsAffected() const {
    return result_ ? std::atoi(PQcmdTuples(result_.get())) : 0;
}

// No destructor runs when a constructor throws, so Connect's failures close the connection
// themselves before they are raised.
PostgresConnection::PostgresConnection(const Keywords& keywords, PostgresDeadline deadline) {
    Connect(keywords, deadline);
}

PostgresConnection::~PostgresConnection() {
    Close();
}

void PostgresConnection::Connect(const Keywords& keywords, PostgresDeadline deadline) {
    std::vector<QByteArray> texts;
    // The two pointer arrays point into these texts, which must live until PQconnectStartParams
    // has copied them. Each keyword needs two, its name and its value.
    texts.reserve(static_cast<size_t>(keywords.size()) * 2);
    std::vector<const char*> names;
    std::vector<const char*> values;
    for (const auto& [name, value] : keywords) {
        texts.push_back(name.toUtf8());
        names.push_back(texts.back().constData());
        texts.push_back(value.toUtf8());
        values.push_back(texts.back().constData());
    }
    // libpq finds the end of both arrays by a null pointer.
    names.push_back(nullptr);
    values.push_back(nullptr);
    // The last argument, 0, has a dbname value taken as a plain name and not expanded as a
    // connection string.
    connection_ = PQconnectStartParams(names.data(), values.data(), 0);
    if (connection_ == nullptr) {
        throw PostgresFailure(PostgresFailure::Kind::Lost, {},
                              QStringLiteral("libpq could not make a connection"));
    }
    // Its words then name the SQLSTATE of a refusal, which a connection keeps nowhere else.
    PQsetErrorVerbosity(connection_, PQERRORS_VERBOSE);
    // The server's notices would go to standard error, among a program's output.
    PQsetNoticeProcessor(
        connection_, [](void*, const char*) {}, nullptr);
    // libpq asks that a new connection be treated as if the last poll had said writing: wait until
    // the socket can be written, then poll.
    PostgresPollingStatusType status =
        PQstatus(connection_) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (status != PGRES_POLLING_OK) {
        if (status == PGRES_POLLING_FAILED) {
            // The words are copied before Close frees the connection that holds them. A SQLSTATE
            // shows that a server answered and refused; without one the failure counts as a lost
            // connection.
            const auto [state, words] = StateAndWords(TextOfLibpq(PQerrorMessage(connection_)));
            Close();
            throw PostgresFailure(
                state.isEmpty() ? PostgresFailure::Kind::Lost : PostgresFailure::Kind::Refused,
                state, words);
        }
        AwaitSocket(status == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
        status = PQconnectPoll(connection_);
    }
    // Failed statements carry their SQLSTATE in a field of the result, so their words need no
    // verbose form.
    PQsetErrorVerbosity(connection_, PQERRORS_DEFAULT);
    // Sending never blocks: a full socket is waited for, within the deadline.
    if (PQsetnonblocking(connection_, 1) != 0) {
        Lost(TextOfLibpq(PQerrorMessage(connection_)));
    }
}

// Only stores the settings; each later Run that states them sends them ahead of its statements.
void PostgresConnection::SetTransactionSettings(const QList<QPair<QString, QString>>& settings) {
    settings_ = settings;
}

PostgresResult PostgresConnection::Run(const QString& sql, const QVariantList& values,
                                       PostgresDeadline deadline, Settings settings) {
    // The other overload returns one result for each statement or throws, so front() is there.
    return Run(std::vector<PostgresStatement>{{sql, values}}, deadline, settings).front();
}

std::vector<PostgresResult> PostgresConnection::Run(
    const std::vector<PostgresStatement>& statements, PostgresDeadline deadline,
    Settings settings) {
    if (!IsOpen()) {
        Lost(QStringLiteral("the connection is closed"));
    }
    // The wait hook can call back into this connection while Run waits. A second statement would
    // mix its answers with those under way, so it is refused, and the outer run goes on untouched.
    if (running_) {
        throw std::logic_error("a statement of this connection is already under way");
    }
    running_ = true;
    const auto done = qScopeGuard([this] { running_ = false; });
    // In pipeline mode the statements go out without waiting for each other's answers. Outside an
    // explicit transaction, those up to the sync form one implicit transaction: when one fails,
    // the earlier ones are undone and the later ones skipped.
    if (PQenterPipelineMode(connection_) != 1) {
        Lost(TextOfLibpq(PQerrorMessage(connection_)));
    }
    // Within a transaction the settings were stated when it began.
    const bool stating = settings == Settings::Stated && !settings_.isEmpty() &&
                         PQtransactionStatus(connection_) == PQTRANS_IDLE;
    // The third argument true keeps a setting to the current transaction, so it holds for this
    // pipeline and is gone afterwards. Two settings become one SELECT with two set_config calls
    // and four values.
    if (stating) {
        PostgresStatement statement;
        QStringList calls;
        for (const auto& [name, value] : settings_) {
            calls << QStringLiteral("set_config(?, ?, true)");
            statement.values << name << value;
        }
        statement.sql = QStringLiteral("SELECT ") + calls.join(QStringLiteral(", "));
        Send(statement);
    }
    for (const PostgresStatement& statement : statements) {
        Send(statement);
    }
    if (PQpipelineSync(connection_) != 1) {
        Lost(TextOfLibpq(PQerrorMessage(connection_)));
    }
    Flush(deadline);
    std::optional<PostgresFailure> failure;
    std::vector<PostgresResult> results;
    results.reserve(statements.size());
    // The settings' SELECT has an answer of its own. With two statements and settings there are
    // three answers; the first is read and dropped, and results gets two.
    for (size_t answer = 0; answer < statements.size() + (stating ? 1 : 0); ++answer) {
        PostgresResult kept;
        // A null result ends the answer of one statement, so the inner loop must read up to it
        // before the next answer can begin.
        while (pg_result* result = NextResult(deadline)) {
            const ExecStatusType status = PQresultStatus(result);
            // Only the first failure is kept, as the later statements were merely skipped. Reading
            // goes on to the sync, without which the connection could not leave pipeline mode.
            if (status == PGRES_FATAL_ERROR && !failure) {
                const QString state = TextOfLibpq(PQresultErrorField(result, PG_DIAG_SQLSTATE));
                const QString words = TextOfLibpq(PQresultErrorMessage(result));
                PQclear(result);
                // An error without a SQLSTATE was made by libpq and not by the server, so the
                // connection counts as lost. The result is cleared before this, because Lost
                // throws.
                if (state.isEmpty() || PQstatus(connection_) == CONNECTION_BAD) {
                    Lost(words);
                }
                failure.emplace(PostgresFailure::Kind::Refused, state, words);
            } else if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
                kept = PostgresResult(result);
            } else {
                PQclear(result);  // a statement left out after a failure, or a second error
            }
        }
        if (answer >= (stating ? 1u : 0u)) {
            results.push_back(kept);
        }
    }
    // The sync has a result of its own after the last answer. Leaving pipeline mode succeeds only
    // when everything has been read.
    pg_result* sync = NextResult(deadline);
    const bool synced = sync != nullptr && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    PQclear(sync);
    if (!synced || PQexitPipelineMode(connection_) != 1) {
        Lost(TextOfLibpq(PQerrorMessage(connection_)));
    }
    // Thrown only now, with the pipeline drained and left, so that the connection can run further
    // statements after a refusal.
    if (failure) {
        throw *failure;
    }
    return results;
}

// Queues one statement; Run must be in pipeline mode, and Flush sends what is left in the buffer.
// The texts need to live only until PQsendQueryParams returns, as libpq copies them.
void PostgresConnection::Send(const PostgresStatement& statement) {
    std::vector<QByteArray> texts;
    std::vector<const char*> values;
    texts.reserve(static_cast<size_t>(statement.values.size()));
    for (const QVariant& value : statement.values) {
        if (IsNullValue(value)) {
            values.push_back(nullptr);
        } else {
            texts.push_back(TextOf(value));
            values.push_back(texts.back().constData());
        }
    }
    const QByteArray sql = NumberedPlaces(statement.sql).toUtf8();
    // Without parameter types the server infers each from its place in the statement. The last 0
    // asks for results as text, which PostgresResult::Value parses.
    if (PQsendQueryParams(connection_, sql.constData(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0) != 1) {
        Lost(TextOfLibpq(PQerrorMessage(connection_)));
    }
}

// Writes out the queued statements; PQflush returns 0 when all is sent, 1 when some is left, and
// -1 on failure.
void PostgresConnection::Flush(PostgresDeadline deadline) {
    while (true) {
        const int flushed = PQflush(connection_);
        if (flushed == 0) {
            return;
        }
        if (flushed < 0) {
            Lost(TextOfLibpq(PQerrorMessage(connection_)));
        }
        // The server may wait for its answers to be read before it reads on.
        AwaitSocket(POLLIN | POLLOUT, deadline);
        // Reading while still sending keeps both sides from waiting on each other's full buffers.
        // The call does no harm when only writing became possible.
        if (PQconsumeInput(connection_) == 0) {
            Lost(TextOfLibpq(PQerrorMessage(connection_)));
        }
    }
}

// Waits until PQgetResult can answer without blocking. Null marks the end of one statement's
// results; any other result belongs to the caller.
pg_result* PostgresConnection::NextResult(PostgresDeadline deadline) {
    while (PQisBusy(connection_)) {
        AwaitSocket(POLLIN, deadline);
        if (PQconsumeInput(connection_) == 0) {
            Lost(TextOfLibpq(PQerrorMessage(connection_)));
        }
    }
    return PQgetResult(connection_);
}

// Returns once the socket is ready for one of the events, and throws when the deadline passes or
// the connection fails. Time spent in the hook counts against the deadline.
void PostgresConnection::AwaitSocket(short events, PostgresDeadline deadline) {
    while (true) {
        // Asked anew each time, because libpq may change the socket while it connects, as when it
        // tries another address.
        const int socket = PQsocket(connection_);
        if (socket < 0) {
            Lost(TextOfLibpq(PQerrorMessage(connection_)));
        }
        const auto now = PostgresClock::now();
        if (now >= deadline) {
            TimedOut();
        }
        // Rounded up, so that a remaining 0.4 ms waits 1 ms; rounded down to 0, poll would return
        // at once and the loop would spin until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        const bool hooked = static_cast<bool>(TheWaitHook().hook);
        // With a hook set, 60 ms left are waited for in slices of 25, 25 and 10 ms when the hook
        // takes no time itself. Without a hook one slice covers the whole wait.
        const int slice = static_cast<int>(std::min<long long>(
            left, hooked ? kWaitHookIntervalMs : std::numeric_limits<int>::max()));
        pollfd watched{socket, events, 0};
        const int ready = ::poll(&watched, 1, slice);
        if (ready > 0) {
            return;  // ready, or a failure that libpq reports next
        }
        // A signal that interrupts poll is no failure: the loop starts over and works out the time
        // left again.
        if (ready < 0 && errno != EINTR) {
            Lost(QString::fromLocal8Bit(std::strerror(errno)));
        }
        if (ready == 0) {
            RunWaitHook();
        }
    }
}

void PostgresConnection::TimedOut() {
    // The answer may still arrive and would be taken for that of the next statement, so the
    // connection cannot be kept. The caller does not learn whether the server carried the
    // statement out.
    Close();
    throw PostgresFailure(PostgresFailure::Kind::TimedOut, {},
                          QStringLiteral("the database did not answer in time"));
}

// Does not return, which the callers rely on. The reason is a copy, so closing first does not take
// it away.
void PostgresConnection::Lost(const QString& why) {
    Close();
    throw PostgresFailure(PostgresFailure::Kind::Lost, {}, why);
}

void PostgresConnection::Close() {
    if (connection_ != nullptr) {
        PQfinish(connection_);
        connection_ = nullptr;
    }
}

// Takes what has arrived without waiting. While a statement runs it returns nothing and leaves the
// notifications to a later call. A loss closes the connection without throwing, so the caller
// learns of it from IsOpen.
std::vector<PostgresConnection::Notification> PostgresConnection::TakeNotifications() {
    std::vector<Notification> notifications;
    if (!IsOpen() || running_) {
        return notifications;
    }
    if (PQconsumeInput(connection_) == 0) {
        Close();
        return notifications;
    }
    while (PGnotify* notify = PQnotifies(connection_)) {
        notifications.push_back(
            {QString::fromUtf8(notify->relname), QString::fromUtf8(notify->extra)});
        PQfreemem(notify);
    }
    if (PQstatus(connection_) == CONNECTION_BAD) {
        Close();
    }
    return notifications;
}

// Tells what libpq last knew and sends nothing; a connection that broke unnoticed still counts as
// open until the next reading or writing.
bool PostgresConnection::IsOpen() const {
    return connection_ != nullptr && PQstatus(connection_) == CONNECTION_OK;
}

// Replaces each ? outside quotes and comments by $1, $2 and so on, from left to right: "a = ? AND
// b = '?' AND c = ?" becomes "a = $1 AND b = '?' AND c = $2". PostgreSQL's operators that contain
// a ? cannot be written in such a statement.
QString NumberedPlaces(const QString& sql) {
    QString numbered;
    numbered.reserve(sql.size() + 16);
    int places = 0;
    qsizetype at = 0;
    while (at < sql.size()) {
        const QChar character = sql[at];
        const QChar next = at + 1 < sql.size() ? sql[at + 1] : QChar();
        // A name may contain a dollar sign, so one that follows a name character opens no dollar
        // quote.
        const bool afterName = at > 0 && IsNameCharacter(sql[at - 1]);
        qsizetype end = -1;
        if (character == QLatin1Char('\'')) {
            // Backslashes escape only when the E stands alone before the quote. In LIKE'a' the E
            // ends a longer word, so the text is an ordinary one.
            const bool escaped =
                at > 0 && (sql[at - 1] == QLatin1Char('E') || sql[at - 1] == QLatin1Char('e')) &&
                !(at > 1 && IsNameCharacter(sql[at - 2]));
            end = QuotedEnd(sql, at, escaped);
        } else if (character == QLatin1Char('"')) {
            end = QuotedEnd(sql, at, false);
        } else if (character == QLatin1Char('$') && !afterName) {
            end = DollarQuoteEnd(sql, at);
        } else if ((character == QLatin1Char('-') && next == QLatin1Char('-')) ||
                   (character == QLatin1Char('/') && next == QLatin1Char('*'))) {
            end = CommentEnd(sql, at);
        } else if (character == QLatin1Char('?')) {
            numbered += QLatin1Char('$') + QString::number(++places);
            ++at;
            continue;
        }
        // An ordinary character, or a dollar sign that opens no quote, is copied by itself.
        if (end < 0) {
            end = at + 1;
        }
        numbered += QStringView(sql).mid(at, end - at);
        at = end;
    }
    return numbered;
}

// Separates the settings in a server options text from its other words: "-c search_path=a -B 5"
// gives the setting search_path with the value a, and the rest "-B 5".
PostgresOptions SplitPostgresOptions(const QString& options) {
    // The server splits them at blanks; a backslash keeps the next character as it is.
    QStringList words;
    QString word;
    bool inWord = false;
    for (qsizetype at = 0; at < options.size(); ++at) {
        const QChar character = options[at];
        if (character.isSpace()) {
            if (inWord) {
                words << word;
                word.clear();
                inWord = false;
            }
            continue;
        }
        inWord = true;
        if (character == QLatin1Char('\\') && at + 1 < options.size()) {
            word += options[++at];
        } else {
            word += character;
        }
    }
    if (inWord) {
        words << word;
    }
    PostgresOptions split;
    QStringList rest;
    const auto take = [&](const QString& setting) {
        const qsizetype equals = setting.indexOf(QLatin1Char('='));
        // A word without an equals sign, or with no name before it, is no setting and stays in the
        // rest. Only the first equals sign divides, so a value may contain others.
        if (equals <= 0) {
            return false;
        }
        // The server reads dashes in a setting's name as underscores, so statement-timeout and
        // statement_timeout come out alike; the value is left as it is.
        split.settings.append({setting.left(equals).replace(QLatin1Char('-'), QLatin1Char('_')),
                               setting.mid(equals + 1)});
        return true;
    };
    // "-c name=value", "-cname=value" and "--name=value" are settings.
    const auto taken = [&](qsizetype& at) {
        const QString& word = words[at];
        if (word == QLatin1String("-c")) {
            if (at + 1 < words.size() && take(words[at + 1])) {
                ++at;  // the setting's word is taken too
                return true;
            }
            // The -c then stays in the rest, and the word after it is looked at on its own.
            return false;
        }
        return (word.startsWith(QLatin1String("-c")) && take(word.mid(2))) ||
               (word.startsWith(QLatin1String("--")) && take(word.mid(2)));
    };
    for (qsizetype at = 0; at < words.size(); ++at) {
        if (!taken(at)) {
            QString kept = words[at];
            // The rest is escaped again so that it splits into the same words. Backslashes come
            // first; otherwise those added before spaces would be doubled.
            kept.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
            kept.replace(QLatin1Char(' '), QLatin1String("\\ "));
            rest << kept;
        }
    }
    split.rest = rest.join(QLatin1Char(' '));
    return split;
}
