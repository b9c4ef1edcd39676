#pragma once

// Tables read back by programs we did not write: CSV through Python's csv module, and what
// LibreOffice makes of a file when it turns it into CSV.

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace tablereadback {

using Rows = QList<QStringList>;

// A text's length and its first UTF-16 units in hex, for a message about a cell.
inline QString Shown(const QString& text) {
    QStringList units;
    for (QChar unit : text.left(12)) {
        units.append(QString::number(unit.unicode(), 16));
    }
    return QStringLiteral("%1 units [%2%3]")
        .arg(text.size())
        .arg(units.join(' '), text.size() > 12 ? QStringLiteral(" ...") : QString());
}

// The first cell that differs, by 1-based row and column, or "" when all are equal.
inline QString FirstDifference(const Rows& expected, const Rows& read) {
    for (qsizetype r = 0; r < qMax(expected.size(), read.size()); ++r) {
        const QStringList wanted = expected.value(r);
        const QStringList got = read.value(r);
        for (qsizetype c = 0; c < qMax(wanted.size(), got.size()); ++c) {
            if (wanted.value(c) != got.value(c)) {
                return QStringLiteral("row %1, column %2: written %3, read %4")
                    .arg(r + 1)
                    .arg(c + 1)
                    .arg(Shown(wanted.value(c)), Shown(got.value(c)));
            }
        }
    }
    return {};
}

// A CSV file as Python's csv module reads it, which knows quoting and line breaks in cells.
inline Rows ReadCsv(const QString& path) {
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import csv, json, sys\n"
                                 "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                                 "    json.dump(list(csv.reader(f)), sys.stdout)\n"),
                  path});
    python.waitForFinished(120000);
    Rows rows;
    for (const QJsonValue& row : QJsonDocument::fromJson(python.readAllStandardOutput()).array()) {
        QStringList texts;
        for (const QJsonValue& cell : row.toArray()) {
            texts.append(cell.toString());
        }
        rows.append(texts);
    }
    return rows;
}

// Runs a converter; its output and exit status when it fails.
inline QString Run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(300000)) {
        return program + QStringLiteral(" did not finish: ") + process.errorString();
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return program + QStringLiteral(" failed: ") + QString::fromUtf8(process.readAll());
    }
    return {};
}

// LibreOffice's first sheet of `path`, read through its import filter `inputFilter` (its own
// choice when empty), as UTF-8 CSV in `folder`, which also holds LibreOffice's profile. The path
// of the CSV file, or "" with `error` set.
inline QString LibreOfficeCsv(const QString& path, const QString& inputFilter,
                              const QString& folder, QString& error) {
    const QString out =
        QDir(folder).filePath(QStringLiteral("csv-of-") + QFileInfo(path).fileName());
    QStringList arguments{QStringLiteral("-env:UserInstallation=file://") +
                              QDir(folder).filePath(QStringLiteral("office-profile")),
                          QStringLiteral("--headless")};
    if (!inputFilter.isEmpty()) {
        arguments << QStringLiteral("--infilter=") + inputFilter;
    }
    arguments << QStringLiteral("--convert-to")
              << QStringLiteral(
                     "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,"
                     "false,-1")
              << QStringLiteral("--outdir") << out << path;
    error = Run(QStringLiteral("soffice"), arguments);
    if (!error.isEmpty()) {
        return {};
    }
    const QStringList csvFiles = QDir(out).entryList({QStringLiteral("*.csv")});
    if (csvFiles.size() != 1) {
        error = QStringLiteral("LibreOffice wrote %1 CSV files").arg(csvFiles.size());
        return {};
    }
    return QDir(out).filePath(csvFiles.first());
}

}  // namespace tablereadback
