#pragma once

// A store in a PostgreSQL schema of its own, beside the other stores of the shared test
// database: the connection setting that looks its tables up there.

#include <QString>
#include <QUrl>

// `setting` with the store's tables looked up in the schema `schema`; an "options" entry it
// holds already gives way, as libpq takes the last one.
inline QString WithSearchPath(const QString& setting, const QString& schema) {
    const QString trimmed = setting.trimmed();
    const QString option = QStringLiteral("-c search_path=") + schema;
    if (trimmed.startsWith(QLatin1String("postgresql://")) ||
        trimmed.startsWith(QLatin1String("postgres://"))) {
        return trimmed +
               (trimmed.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?')) +
               QStringLiteral("options=") + QString::fromLatin1(QUrl::toPercentEncoding(option));
    }
    QString quoted = option;
    quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    quoted.replace(QLatin1Char('\''), QLatin1String("\\'"));
    return trimmed + QStringLiteral(" options='") + quoted + QLatin1Char('\'');
}
