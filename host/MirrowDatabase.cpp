/*
 * Turns a PostgreSQL connection string into a DatabaseSetting, and that setting into a Qt
 * connection that is registered but not yet opened. ParseDatabaseSetting sends the text to the URI
 * parser or the keyword parser; both hand keywords to Assign, which decides whether a value gets a
 * field of its own or goes to the options. AddDatabaseConnection later passes the fields to Qt's
 * setters and the options as one quoted string. Description, Secrets and DatabaseReason produce
 * what messages may show, so a new option that carries a secret has to be known to IsSecretOption.
 */
#include "MirrowDatabase.h"

#include "MirrowServer.h"

#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QUrl>

namespace {

const QString kDriver = QStringLiteral("QPSQL");

// The reasons passed here name at most a keyword that IsKeyword accepted, not a value, since a
// value may be a password.
[[noreturn]] void NotAConnectionString(const QString& reason) {
    throw MirrowError(QStringLiteral("The setting %1 is not a PostgreSQL connection string: %2.")
                          .arg(QLatin1String(kDatabaseVariable), reason));
}

// AddDatabaseConnection writes keywords unquoted into the options string, where a blank or "="
// inside one would break the entry apart.
bool IsKeyword(const QString& name) {
    static const QRegularExpression keyword(QStringLiteral("^[A-Za-z0-9_]+$"));
    return keyword.match(name).hasMatch();
}

// Keeps each keyword once in the options; one that is set again moves to the end.
void SetOption(DatabaseSetting& setting, const QString& name, const QString& value) {
    setting.options.removeIf([&](const auto& option) { return option.first == name; });
    setting.options.append({name, value});
}

// The same keyword given twice counts the last time, as in libpq.
void Assign(DatabaseSetting& setting, const QString& name, const QString& value) {
    if (!IsKeyword(name)) {
        NotAConnectionString(
            QStringLiteral("a keyword holds characters other than letters, "
                           "digits and \"_\""));
    }
    // Host, dbname, user and password reach Qt through setters and not through the options string,
    // so they may hold ";".
    if (name == QLatin1String("host")) {
        setting.host = value;
    } else if (name == QLatin1String("dbname")) {
        setting.databaseName = value;
    } else if (name == QLatin1String("user")) {
        setting.user = value;
    } else if (name == QLatin1String("password")) {
        setting.password = value;
    } else if (name == QLatin1String("port")) {
        bool ok = false;
        const int port = value.toInt(&ok);
        // A port list given earlier has to go, or it would still stand in the options beside the
        // single port that replaces it.
        setting.options.removeIf(
            [](const auto& option) { return option.first == QLatin1String("port"); });
        // "5432" becomes the field; "5432,5433" does not convert, so the field falls back to -1
        // and the text goes to the options. A number out of range, such as 70000, takes the same
        // way and is left for libpq to judge.
        setting.port = ok && port > 0 && port <= 65535 ? port : -1;
        if (setting.port < 0) {  // a list of ports, for a list of hosts: libpq reads it
            SetOption(setting, name, value);
        }
    } else {
        // Qt's driver turns ";" in its options into a blank, so such a value would arrive changed.
        if (value.contains(QLatin1Char(';'))) {
            NotAConnectionString(
                QStringLiteral("the value of \"%1\" holds \";\", which Qt's PostgreSQL driver "
                               "cannot pass on")
                    .arg(name));
        }
        SetOption(setting, name, value);
    }
}

// libpq's keyword form: keyword = value pairs apart by blanks, a value in single quotes when it
// holds blanks, a backslash taking the next character as it is.
DatabaseSetting ParseKeywords(const QString& text) {
    DatabaseSetting setting;
    qsizetype at = 0;
    const qsizetype end = text.size();
    auto skipBlanks = [&] {
        while (at < end && text.at(at).isSpace()) {
            ++at;
        }
    };
    while (true) {
        skipBlanks();
        // The only regular end is between two entries, so an empty text gives a setting with
        // nothing but defaults.
        if (at == end) {
            return setting;
        }
        const qsizetype nameStart = at;
        while (at < end && text.at(at) != QLatin1Char('=') && !text.at(at).isSpace()) {
            ++at;
        }
        const QString name = text.mid(nameStart, at - nameStart);
        skipBlanks();
        if (at == end || text.at(at) != QLatin1Char('=')) {
            NotAConnectionString(QStringLiteral("an entry is not of the form keyword=value"));
        }
        ++at;
        // Blanks after "=" are skipped too, so an empty value before another entry must be written
        // as '': in "host= dbname=x" the host would become "dbname=x".
        skipBlanks();
        QString value;
        if (at < end && text.at(at) == QLatin1Char('\'')) {
            ++at;
            while (true) {
                if (at == end) {
                    NotAConnectionString(QStringLiteral("a quoted value is not closed"));
                }
                const QChar c = text.at(at++);
                if (c == QLatin1Char('\'')) {
                    break;
                }
                // The escaped character is consumed here and so never reaches the test for the
                // closing quote: 'it\'s' gives it's.
                if (c == QLatin1Char('\\') && at < end) {
                    value += text.at(at++);
                } else {
                    value += c;
                }
            }
        } else {
            while (at < end && !text.at(at).isSpace()) {
                const QChar c = text.at(at++);
                if (c == QLatin1Char('\\') && at < end) {
                    value += text.at(at++);
                } else {
                    value += c;
                }
            }
        }
        Assign(setting, name, value);
    }
}

// Refuses an escape such as "%2" or "%zz" instead of passing it on half decoded, and "%00" because
// a NUL would end the value early in libpq's C strings. It must run on parts already split, so
// that an escaped separator stays part of its value.
QString Decode(const QString& part) {
    static const QRegularExpression badEscape(QStringLiteral("%(?![0-9A-Fa-f]{2})|%00"));
    if (badEscape.match(part).hasMatch()) {
        NotAConnectionString(QStringLiteral("the URI holds a %-escape that is not valid"));
    }
    return QString::fromUtf8(QByteArray::fromPercentEncoding(part.toUtf8()));
}

// postgresql://[user[:password]@][host[:port][,...]][/dbname][?keyword=value[&...]]
DatabaseSetting ParseUri(const QString& uri) {
    DatabaseSetting setting;
    // IsUri has made sure that "://" is there. The first "?" ends the address, before the "@" is
    // looked for, so a "?" in a password has to be written as %3F.
    const QString rest = uri.mid(uri.indexOf(QLatin1String("://")) + 3);
    const qsizetype query = rest.indexOf(QLatin1Char('?'));
    const QString parameters = query < 0 ? QString() : rest.mid(query + 1);
    QString address = rest.left(query < 0 ? rest.size() : query);
    // The last "@" ends the credentials, so that a "/" in a password cannot make part of it
    // a host or a database name that messages would show.
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        const QString credentials = address.left(at);
        // The first colon splits, so a password may hold more of them: "al:b:c" is user al with
        // password b:c. A colon in the user name has to be written as %3A.
        const qsizetype colon = credentials.indexOf(QLatin1Char(':'));
        setting.user = Decode(credentials.left(colon < 0 ? credentials.size() : colon));
        if (colon >= 0) {
            setting.password = Decode(credentials.mid(colon + 1));
        }
        address = address.mid(at + 1);
    }
    // The first "/" after the credentials ends the hosts, so a socket folder is given escaped:
    // "%2Frun%2Fpg/mirrow" yields host /run/pg and database mirrow.
    const qsizetype slash = address.indexOf(QLatin1Char('/'));
    const QString authority = address.left(slash < 0 ? address.size() : slash);
    if (slash >= 0 && slash + 1 < address.size()) {
        setting.databaseName = Decode(address.mid(slash + 1));
    }
    QStringList hosts;
    QStringList ports;
    for (const QString& entry : authority.split(QLatin1Char(','))) {
        static const QRegularExpression hostAndPort(
            QStringLiteral("^(\\[[^\\]]*\\]|[^:\\[\\]]*)(?::([^:]*))?$"));
        const auto match = hostAndPort.match(entry);
        if (!match.hasMatch()) {
            NotAConnectionString(QStringLiteral("a host of the URI cannot be read"));
        }
        QString host = match.captured(1);
        // The brackets only keep the colons of an IPv6 address apart from the port: "[::1]:5432"
        // is host ::1, port 5432. Without them "::1" is refused.
        if (host.startsWith(QLatin1Char('['))) {
            host = host.mid(1, host.size() - 2);
        }
        hosts.append(Decode(host));
        ports.append(Decode(match.captured(2)));
    }
    if (hosts.join(QString()).size() > 0) {
        setting.host = hosts.join(QLatin1Char(','));
    }
    // Assign puts a single port in the field and a list in the options.
    if (ports.join(QString()).size() > 0) {
        Assign(setting, QStringLiteral("port"), ports.join(QLatin1Char(',')));
    }
    // Parameters come after the address, so "?host=db2" overrides the host that stands before it.
    for (const QString& parameter : parameters.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        // Only the first "=" splits, so a value such as -csearch_path=plans may hold more.
        const qsizetype equals = parameter.indexOf(QLatin1Char('='));
        if (equals <= 0) {
            NotAConnectionString(QStringLiteral("a parameter of the URI is not keyword=value"));
        }
        QString name = Decode(parameter.left(equals));
        QString value = Decode(parameter.mid(equals + 1));
        if (name == QLatin1String("ssl") && value == QLatin1String("true")) {  // URI only
            name = QStringLiteral("sslmode");
            value = QStringLiteral("require");
        }
        Assign(setting, name, value);
    }
    return setting;
}

// Escapes every reserved character, so that a "/", "&" or "@" in a value cannot pass for a
// separator of the URI. The result is plain ASCII, hence Latin-1 loses nothing.
QString Encoded(const QString& text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// Backslashes are doubled first; the other way round, those just put before quotes would be
// doubled as well. a'b\c becomes 'a\'b\\c', which ParseKeywords reads back unchanged.
QString QuotedOption(const QString& value) {
    QString quoted = value;
    quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    quoted.replace(QLatin1Char('\''), QLatin1String("\\'"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

bool IsUri(const QString& text) {
    return text.startsWith(QLatin1String("postgresql://")) ||
           text.startsWith(QLatin1String("postgres://"));
}

// Assign gives the password a field of its own, whereas sslpassword stays among the options and
// has to be left out of Description and added to Secrets.
bool IsSecretOption(const QString& name) {
    return name == QLatin1String("sslpassword");
}

}  // namespace

QString DatabaseSetting::Description() const {
    QString text = QStringLiteral("postgresql://");
    if (!user.isEmpty()) {
        text += Encoded(user) + QLatin1Char('@');
    }
    if (host.startsWith(QLatin1Char('/'))) {  // the folder of a local socket
        text += Encoded(host);
    } else if (host.contains(QLatin1Char(':')) && !host.contains(QLatin1Char(','))) {
        // A lone IPv6 address gets its brackets back, so that ::1 with port 5432 reads [::1]:5432.
        // A list of hosts is shown as it is.
        text += QLatin1Char('[') + host + QLatin1Char(']');
    } else {
        text += host;
    }
    if (port > 0) {
        text += QLatin1Char(':') + QString::number(port);
    }
    text += QLatin1Char('/') + Encoded(databaseName);
    QStringList shown;
    // A port list turns up here, as port=5432%2C5433.
    for (const auto& [name, value] : options) {
        if (!IsSecretOption(name)) {
            shown.append(Encoded(name) + QLatin1Char('=') + Encoded(value));
        }
    }
    if (!shown.isEmpty()) {
        text += QLatin1Char('?') + shown.join(QLatin1Char('&'));
    }
    return text;
}

QStringList DatabaseSetting::Secrets() const {
    QStringList secrets{password, qEnvironmentVariable("PGPASSWORD")};
    for (const auto& [name, value] : options) {
        if (IsSecretOption(name)) {
            secrets.append(value);
        }
    }
    // DatabaseReason replaces each secret in a text, and replacing an empty string would put "***"
    // between all the characters.
    secrets.removeAll(QString());
    return secrets;
}

DatabaseSetting ParseDatabaseSetting(const QString& text) {
    const QString trimmed = text.trimmed();
    if (IsUri(trimmed)) {
        return ParseUri(trimmed);
    }
    return ParseKeywords(trimmed);
}

// Relies on the last mention of a keyword winning when the result is parsed, so the entry must
// stay at the end. "host=db1" with schema plans becomes "host=db1 options='-c search_path=plans'";
// all earlier options of that entry are lost, not merged.
QString WithSearchPath(const QString& setting, const QString& schema) {
    const QString trimmed = setting.trimmed();
    if (IsUri(trimmed)) {
        return trimmed +
               (trimmed.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?')) +
               QStringLiteral("options=") + Encoded(QStringLiteral("-c search_path=") + schema);
    }
    return trimmed + QStringLiteral(" options=") +
           QuotedOption(QStringLiteral("-c search_path=") + schema);
}

QString DatabaseReason(const QSqlError& error, const DatabaseSetting& setting) {
    QString text = error.databaseText().isEmpty() ? error.driverText() : error.databaseText();
    QStringList kept;
    static const QRegularExpression sqlPointer(QStringLiteral("^(LINE \\d+:.*|\\s*\\^\\s*)$"));
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (!sqlPointer.match(line).hasMatch()) {
            kept.append(line);
        }
    }
    text = kept.join(QLatin1Char(' '));
    // Takes away the severity and a five-character code in parentheses at the end: "ERROR:
    // relation does not exist (42P01)" becomes "relation does not exist".
    static const QRegularExpression noise(
        QStringLiteral("(ERROR|FATAL):\\s+|\\s*\\([0-9A-Z]{5}\\)\\s*$"));
    text.remove(noise);
    text = text.simplified();
    // The full stop is left to the callers, which put the reason into sentences of their own.
    while (text.endsWith(QLatin1Char('.'))) {
        text.chop(1);
    }
    for (const QString& secret : setting.Secrets()) {
        text.replace(secret, QStringLiteral("***"));
    }
    return text;
}

QSqlDatabase AddDatabaseConnection(const DatabaseSetting& setting, const QString& name,
                                   int connectTimeoutSeconds) {
    // Asked first, because addDatabase would only warn about a missing driver and return a
    // connection that is not valid.
    if (!QSqlDatabase::isDriverAvailable(kDriver)) {
        throw MirrowError(QStringLiteral("The shared store \"%1\" cannot be used: Qt's PostgreSQL "
                                         "driver (QPSQL, Debian package libqt6sql6-psql) is not "
                                         "installed.")
                              .arg(setting.Description()));
    }
    // The connection stays registered under `name` until the caller removes it. A name still in
    // use would have its old connection replaced, so callers need distinct names.
    QSqlDatabase db = QSqlDatabase::addDatabase(kDriver, name);
    db.setHostName(setting.host);
    db.setPort(setting.port);
    db.setDatabaseName(setting.databaseName);
    db.setUserName(setting.user);
    db.setPassword(setting.password);
    QStringList options;
    bool timeoutGiven = false;
    for (const auto& [key, value] : setting.options) {
        // Entries are parted by blanks, so each value is quoted: '-c search_path=plans' has to
        // arrive as one value.
        options.append(key + QLatin1Char('=') + QuotedOption(value));
        timeoutGiven = timeoutGiven || key == QLatin1String("connect_timeout");
    }
    if (!timeoutGiven) {
        options.append(QStringLiteral("connect_timeout=%1").arg(connectTimeoutSeconds));
    }
    db.setConnectOptions(options.join(QLatin1Char(' ')));
    return db;
}
