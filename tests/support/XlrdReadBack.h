#pragma once

// Reads an .xls file back with python3-xlrd, a reader we did not write, and hands over what it
// saw: sheets, their flags, every cell, column widths, xlrd's own warnings, and the BIFF records
// of the Workbook stream as xlrd's compound-file reader extracts it.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace xlrdreadback {

inline const char* const kScript = R"PY(
import io, json, struct, sys
import xlrd
from xlrd import compdoc

path = sys.argv[1]
log = io.StringIO()
book = xlrd.open_workbook(path, formatting_info=True, logfile=log)
sheets = []
for s in book.sheets():
    sheets.append({
        "name": s.name,
        "selected": bool(s.sheet_selected),
        "visible": bool(s.sheet_visible),
        "cells": [[s.cell_value(r, c) for c in range(s.ncols)] for r in range(s.nrows)],
        "widths": {str(c): info.width for c, info in s.colinfo_map.items()},
    })
data = open(path, "rb").read()
stream = compdoc.CompDoc(data, logfile=log).get_named_stream("Workbook")
continues = 0
longest = 0
pos = 0
while pos + 4 <= len(stream):
    rid, length = struct.unpack("<HH", stream[pos:pos + 4])
    if rid == 0x003C:
        continues += 1
    longest = max(longest, length)
    pos += 4 + length
json.dump({"sheets": sheets, "log": log.getvalue(), "continues": continues,
           "longestRecord": longest, "biff": book.biff_version}, sys.stdout)
)PY";

struct Sheet {
    QString name;
    bool selected = false;
    bool visible = false;
    QList<QStringList> cells;
    QMap<int, int> widths;  // column (0-based) -> width in 1/256 of a digit
};

struct Result {
    bool ok = false;
    QString error;  // xlrd's failure, when !ok
    QList<Sheet> sheets;
    QString log;  // xlrd's warnings
    int continueRecords = 0;
    int longestRecord = 0;
    int biffVersion = 0;

    const Sheet* Find(const QString& name) const {
        for (const Sheet& sheet : sheets) {
            if (sheet.name == name) {
                return &sheet;
            }
        }
        return nullptr;
    }
};

inline Result Read(const QString& path) {
    Result result;
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QString::fromUtf8(kScript), path});
    if (!python.waitForFinished(300000) || python.exitCode() != 0) {
        result.error = QString::fromUtf8(python.readAllStandardError());
        if (result.error.isEmpty()) {
            result.error = python.errorString();
        }
        return result;
    }
    const QJsonObject root = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    for (const QJsonValue& value : root.value(QStringLiteral("sheets")).toArray()) {
        const QJsonObject object = value.toObject();
        Sheet sheet;
        sheet.name = object.value(QStringLiteral("name")).toString();
        sheet.selected = object.value(QStringLiteral("selected")).toBool();
        sheet.visible = object.value(QStringLiteral("visible")).toBool();
        for (const QJsonValue& row : object.value(QStringLiteral("cells")).toArray()) {
            QStringList texts;
            for (const QJsonValue& cell : row.toArray()) {
                texts.append(cell.toString());
            }
            sheet.cells.append(texts);
        }
        const QJsonObject widths = object.value(QStringLiteral("widths")).toObject();
        for (auto it = widths.begin(); it != widths.end(); ++it) {
            sheet.widths.insert(it.key().toInt(), it.value().toInt());
        }
        result.sheets.append(sheet);
    }
    result.log = root.value(QStringLiteral("log")).toString();
    result.continueRecords = root.value(QStringLiteral("continues")).toInt();
    result.longestRecord = root.value(QStringLiteral("longestRecord")).toInt();
    result.biffVersion = root.value(QStringLiteral("biff")).toInt();
    result.ok = true;
    return result;
}

// The rows as the writer was given them, each padded to `columns` cells, since xlrd shows
// every row of a sheet as wide as its widest row.
inline QList<QStringList> Padded(QList<QStringList> rows, int columns) {
    for (QStringList& row : rows) {
        while (row.size() < columns) {
            row.append(QString());
        }
    }
    return rows;
}

}  // namespace xlrdreadback
