/*
 * Turns the text of a database setting into a DatabaseSetting and derives from it what connecting
 * and reporting need. ParseDatabaseSetting has libpq split the text, sorts the pairs into fields
 * and options, and turns the internal NotAConnection into a MirrowError that names the setting.
 * ConnectionKeywords then gives the pairs to connect with, while TransactionSettings gives the
 * switches it holds back from "options". Description and Secrets both rest on IsHarmlessKeyword,
 * so a keyword missing from its list is masked in the one and listed in the other; DatabaseReason
 * uses Secrets to blank error messages.
 */
#include "MirrowDatabase.h"

#include "MirrowServer.h"
#include "PostgresConnection.h"

#include <libpq-fe.h>

#include <QRegularExpression>
#include <QUrl>

namespace {

// libpq's TCP keep-alives: a connection whose peer vanished (a machine switched off, a network
// gone) is noticed within a minute: probes after 30 s without traffic, every 10 s, 3 unanswered.
const QList<QPair<QString, QString>> kKeepAlives = {
    {QStringLiteral("keepalives"), QStringLiteral("1")},
    {QStringLiteral("keepalives_idle"), QStringLiteral("30")},
    {QStringLiteral("keepalives_interval"), QStringLiteral("10")},
    {QStringLiteral("keepalives_count"), QStringLiteral("3")},
};

// Why the text of a setting is not a connection string; ParseDatabaseSetting names the setting.
struct NotAConnection {
    QString reason;
};

// Must not return: ParseConnectionString goes on to walk libpq's result right after its null
// check, relying on this throw to leave first.
[[noreturn]] void NotAConnectionString(const QString& reason) {
    throw NotAConnection{reason};
}

// A port, or for several hosts a list of them: numbers, or empty for libpq's own.
void CheckPorts(const QString& ports) {
    // Splitting an empty text gives one empty entry, so an empty port passes, as does a gap in a
    // list ("5432,,5433"); "0", "70000" and "abc" are refused.
    for (const QString& port : ports.split(QLatin1Char(','))) {
        bool ok = false;
        const int number = port.toInt(&ok);
        if (!port.isEmpty() && (!ok || number < 1 || number > 65535)) {
            NotAConnectionString(QStringLiteral("a port is not a number from 1 to 65535"));
        }
    }
}

// Sorts one keyword into its own field, or into the options, which keep the order of the calls.
void Assign(DatabaseSetting& setting, const QString& name, const QString& value) {
    if (name == QLatin1String("host")) {
        setting.host = value;
    } else if (name == QLatin1String("dbname")) {
        setting.databaseName = value;
    } else if (name == QLatin1String("user")) {
        setting.user = value;
    } else if (name == QLatin1String("password")) {
        setting.password = value;
    } else if (name == QLatin1String("port")) {
        CheckPorts(value);
        bool ok = false;
        const int port = value.toInt(&ok);
        // "5432" becomes port 5432. "5432,5433" is no number, so the port stays -1 and the text
        // goes into the options under "port", from where ConnectionKeywords passes it on; a port
        // is thus given in one of the two places, not both. An empty value leaves -1 and adds
        // nothing.
        setting.port = ok ? port : -1;
        if (!ok && !value.isEmpty()) {  // a list of ports, for a list of hosts: libpq reads it
            setting.options.append({name, value});
        }
    } else {
        setting.options.append({name, value});
    }
}

// What libpq found wrong, in words that quote nothing of the text but a keyword it does not know:
// libpq's own messages quote the part of the text they stumbled on, which may be a password.
QString ParseProblem(const QString& libpqMessage) {
    // Captures just the keyword between the quotes; the rest of libpq's message is dropped.
    static const QRegularExpression unknownKeyword(
        QStringLiteral("(?:invalid connection option|invalid URI query parameter:) \"([^\"]*)\""));
    if (const auto match = unknownKeyword.match(libpqMessage); match.hasMatch()) {
        return QStringLiteral("\"%1\" is not a keyword of libpq").arg(match.captured(1));
    }
    // Each fragment of a libpq message maps to a fixed text of our own, so nothing of the message
    // itself is passed on. The first fragment found decides, and a message with none of them gets
    // the general answer below.
    const struct {
        const char* found;
        const char* reason;
    } kReasons[] = {
        {"missing \"=\"", "an entry is not of the form keyword=value"},
        {"unterminated quoted string", "a quoted value is not closed"},
        {"percent-encoded", "the URI holds a %-escape that is not valid"},
        {"key/value separator", "a parameter of the URI is not keyword=value"},
        {"IPv6 host address", "a host of the URI cannot be read"},
        {"unexpected character", "a host of the URI cannot be read"},
    };
    for (const auto& reason : kReasons) {
        if (libpqMessage.contains(QLatin1String(reason.found))) {
            return QLatin1String(reason.reason);
        }
    }
    return QStringLiteral("libpq cannot read it");
}

// libpq reads the credentials of a URI up to its first "/": a password with an unencoded "/"
// would be read as part of the host and the database's name, which messages show.
void RefuseCredentialsWithSlash(const QString& uri) {
    // The caller has checked the prefix with IsUri, so "://" is present and 3 skips past it.
    const QString rest = uri.mid(uri.indexOf(QLatin1String("://")) + 3);
    // Parameters may hold "/" and "@" of their own, so they are cut off first. Without a "?" the
    // index is -1, for which left() returns the whole text.
    const QString address = rest.left(rest.indexOf(QLatin1Char('?')));
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    const qsizetype slash = address.indexOf(QLatin1Char('/'));
    // In "al:p/w@db1/m" the first "/" is at 4 and the last "@" at 6, so it is refused; in
    // "alice@db1:5432/m" the "@" comes first and it passes.
    if (at >= 0 && slash >= 0 && slash < at) {
        NotAConnectionString(QStringLiteral(
            "the URI holds \"@\" after its host, as an unencoded \"/\" in a password makes it; "
            "write \"/\" as %2F and \"@\" as %40"));
    }
}

bool IsUri(const QString& text) {
    return text.startsWith(QLatin1String("postgresql://")) ||
           text.startsWith(QLatin1String("postgres://"));
}

// The keywords whose values may be shown: none of them holds a secret. Every other keyword's
// value is masked, whatever libpq may add to its keywords.
bool IsHarmlessKeyword(const QString& name) {
    // Adding a name here both shows its value in Description and stops DatabaseReason from
    // blanking it. Entries such as sslkey and passfile name files rather than hold their contents;
    // sslpassword is absent, so its value is masked.
    static const QStringList kHarmless = {
        QStringLiteral("host"),
        QStringLiteral("hostaddr"),
        QStringLiteral("port"),
        QStringLiteral("dbname"),
        QStringLiteral("user"),
        QStringLiteral("passfile"),
        QStringLiteral("connect_timeout"),
        QStringLiteral("client_encoding"),
        QStringLiteral("options"),
        QStringLiteral("application_name"),
        QStringLiteral("fallback_application_name"),
        QStringLiteral("keepalives"),
        QStringLiteral("keepalives_idle"),
        QStringLiteral("keepalives_interval"),
        QStringLiteral("keepalives_count"),
        QStringLiteral("tcp_user_timeout"),
        QStringLiteral("replication"),
        QStringLiteral("sslmode"),
        QStringLiteral("sslnegotiation"),
        QStringLiteral("sslcompression"),
        QStringLiteral("sslcert"),
        QStringLiteral("sslkey"),
        QStringLiteral("sslcertmode"),
        QStringLiteral("sslrootcert"),
        QStringLiteral("sslcrl"),
        QStringLiteral("sslcrldir"),
        QStringLiteral("sslsni"),
        QStringLiteral("requirepeer"),
        QStringLiteral("require_auth"),
        QStringLiteral("ssl_min_protocol_version"),
        QStringLiteral("ssl_max_protocol_version"),
        QStringLiteral("gssencmode"),
        QStringLiteral("krbsrvname"),
        QStringLiteral("gsslib"),
        QStringLiteral("gssdelegation"),
        QStringLiteral("channel_binding"),
        QStringLiteral("service"),
        QStringLiteral("target_session_attrs"),
        QStringLiteral("load_balance_hosts"),
    };
    return kHarmless.contains(name);
}

// Percent-encoding yields plain ASCII, so reading it back as Latin-1 loses nothing.
QString Encoded(const QString& text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

}  // namespace

// Builds the URI piece by piece, leaving out what is empty or not set. The password field is not
// used at all, not even masked; a list of ports appears among the parameters, as Assign put it in
// the options.
QString DatabaseSetting::Description() const {
    QString text = QStringLiteral("postgresql://");
    if (!user.isEmpty()) {
        text += Encoded(user) + QLatin1Char('@');
    }
    // The folder's slashes are encoded as %2F, otherwise the first would end the host part of the
    // URI.
    if (host.startsWith(QLatin1Char('/'))) {  // the folder of a local socket
        text += Encoded(host);
    } else if (host.contains(QLatin1Char(':')) && !host.contains(QLatin1Char(','))) {
        text += QLatin1Char('[') + host + QLatin1Char(']');
    } else {
        text += host;
    }
    if (port > 0) {
        text += QLatin1Char(':') + QString::number(port);
    }
    text += QLatin1Char('/') + Encoded(databaseName);
    QStringList shown;
    for (const auto& [name, value] : options) {
        shown.append(Encoded(name) + QLatin1Char('=') +
                     (IsHarmlessKeyword(name) ? Encoded(value) : QStringLiteral("***")));
    }
    if (!shown.isEmpty()) {
        text += QLatin1Char('?') + shown.join(QLatin1Char('&'));
    }
    return text;
}

QString DatabaseSetting::Option(const QString& name) const {
    for (const auto& [key, value] : options) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

// PGPASSWORD is included because libpq falls back on it when the setting gives no password, so it
// may be the one in use.
QStringList DatabaseSetting::Secrets() const {
    QStringList secrets{password, qEnvironmentVariable("PGPASSWORD")};
    for (const auto& [name, value] : options) {
        if (!IsHarmlessKeyword(name)) {
            secrets.append(value);
        }
    }
    // A null QString equals an empty one, so this drops both kinds. An empty entry would make the
    // replacement in DatabaseReason insert "***" around every character.
    secrets.removeAll(QString());
    return secrets;
}

namespace {

DatabaseSetting ParseConnectionString(const QString& text) {
    const QString trimmed = text.trimmed();
    if (IsUri(trimmed)) {
        RefuseCredentialsWithSlash(trimmed);
    }
    // PQconninfoParse fills in no defaults: keywords the text does not give keep a null value,
    // which the loop below skips, so the setting holds what was written and not what the
    // environment adds.
    char* error = nullptr;
    PQconninfoOption* const parsed = PQconninfoParse(trimmed.toUtf8().constData(), &error);
    if (parsed == nullptr) {
        // libpq may leave the error null when memory runs out. The message is copied before the
        // buffer is freed.
        const QString message = error ? QString::fromUtf8(error) : QString();
        PQfreemem(error);
        NotAConnectionString(ParseProblem(message));
    }
    DatabaseSetting setting;
    // Assign throws on a bad port, and libpq's array has to be freed on that way out too.
    try {
        for (const PQconninfoOption* option = parsed; option->keyword != nullptr; ++option) {
            if (option->val != nullptr) {
                Assign(setting, QString::fromUtf8(option->keyword), QString::fromUtf8(option->val));
            }
        }
    } catch (...) {
        PQconninfoFree(parsed);
        throw;
    }
    PQconninfoFree(parsed);
    return setting;
}

}  // namespace

DatabaseSetting ParseDatabaseSetting(const QString& text, const char* variable) {
    try {
        return ParseConnectionString(text);
    } catch (const NotAConnection& refusal) {
        // Both values go into one arg() call, so a "%2" inside a keyword quoted by the reason is
        // not taken for a placeholder.
        throw MirrowError(
            QStringLiteral("The setting %1 is not a PostgreSQL connection string: %2.")
                .arg(QLatin1String(variable), refusal.reason));
    }
}

QString DatabaseReason(const QString& words, const DatabaseSetting& setting) {
    QString text = words;
    QStringList kept;
    static const QRegularExpression sqlPointer(QStringLiteral("^(LINE \\d+:.*|\\s*\\^\\s*)$"));
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (!sqlPointer.match(line).hasMatch()) {
            kept.append(line);
        }
    }
    text = kept.join(QLatin1Char(' '));
    // Strips the severity and a five-character SQLSTATE at the end: "FATAL:  database "m" does not
    // exist (3D000)" becomes "database "m" does not exist".
    static const QRegularExpression noise(
        QStringLiteral("(ERROR|FATAL):\\s+|\\s*\\([0-9A-Z]{5}\\)\\s*$"));
    text.remove(noise);
    text = text.simplified();
    while (text.endsWith(QLatin1Char('.'))) {
        text.chop(1);
    }
    for (const QString& secret : setting.Secrets()) {
        text.replace(secret, QStringLiteral("***"));
    }
    return text;
}

QList<QPair<QString, QString>> ConnectionKeywords(const DatabaseSetting& setting,
                                                  const QString& applicationName,
                                                  bool serverKeepAlives) {
    QList<QPair<QString, QString>> keywords;
    // Leaves out empty values, so that libpq can look to its own sources for them.
    const auto given = [&](const QString& name, const QString& value) {
        if (!value.isEmpty()) {
            keywords.append({name, value});
        }
    };
    given(QStringLiteral("host"), setting.host);
    given(QStringLiteral("port"), setting.port > 0 ? QString::number(setting.port) : QString());
    given(QStringLiteral("dbname"), setting.databaseName);
    given(QStringLiteral("user"), setting.user);
    given(QStringLiteral("password"), setting.password);
    // Takes the part of "options" that is not a setting; TransactionSettings returns the other
    // part from the same split, so a switch belongs to one of the two.
    QStringList options{SplitPostgresOptions(setting.Option(QStringLiteral("options"))).rest};
    if (serverKeepAlives) {
        // Skips the first entry, the on/off switch, which has no counterpart among the server's
        // settings. The others become "-c tcp_keepalives_idle=30" and so on.
        for (const auto& [name, value] : kKeepAlives.mid(1)) {
            options << QStringLiteral("-c tcp_%1=%2").arg(name, value);
        }
    }
    // With nothing left over and no server keep-alives the list is now empty, so no "options"
    // keyword is sent, which matters to a pooler that refuses it.
    options.removeAll(QString());
    given(QStringLiteral("options"), options.join(QLatin1Char(' ')));
    for (const auto& [name, value] : setting.options) {
        // These three are handled elsewhere: "options" was rebuilt above, the application name
        // comes from the argument, and the timeout is read by ConnectLimitMs.
        if (name != QLatin1String("options") && name != QLatin1String("application_name") &&
            name != QLatin1String("connect_timeout")) {
            keywords.append({name, value});
        }
    }
    keywords.append({QStringLiteral("application_name"), applicationName});
    keywords.append({QStringLiteral("client_encoding"), QStringLiteral("UTF8")});
    for (const auto& [name, value] : kKeepAlives) {
        // Decided keyword by keyword: a setting with keepalives_idle=60 keeps its 60 from the loop
        // above and still gets the other three defaults.
        if (setting.Option(name).isEmpty()) {
            keywords.append({name, value});
        }
    }
    return keywords;
}

bool IsRefusalOfOptions(const QString& state, const QString& message) {
    // 08P01 is the SQLSTATE for protocol violations in general, so the message has to match as
    // well.
    return state == QLatin1String("08P01") &&
           message.contains(QLatin1String("unsupported startup parameter"));
}

QList<QPair<QString, QString>> TransactionSettings(const DatabaseSetting& setting) {
    return SplitPostgresOptions(setting.Option(QStringLiteral("options"))).settings;
}

int ConnectLimitMs(const DatabaseSetting& setting) {
    bool ok = false;
    const int seconds = setting.Option(QStringLiteral("connect_timeout")).toInt(&ok);
    // "5" gives 5000. A missing, unreadable, zero or negative value gives the default, 10000; zero
    // therefore does not mean waiting without limit, as it does to libpq.
    return (ok && seconds > 0 ? seconds : kDefaultConnectTimeoutSeconds) * 1000;
}
