#pragma once

// What mirrow-admin's commands write: records on standard output, document files.

#include <QString>
#include <QStringList>

class QDateTime;

// Writes a document file (creating its folder); raises MirrowError when it cannot.
void WriteDocument(const QString& path, const QString& displayName, const QStringList& references);

// A field as a record shows it: a backslash, a tab, a line break and every other control
// character written as "\\", "\t", "\n", "\r" and "\xHH", so that a field never breaks its
// record nor its line, whatever a path or a name holds.
QString EscapedField(const QString& field);

// Prints one record: the fields, each escaped, joined by tabs, on one line of standard output.
void PrintRecord(const QStringList& fields);

// The text a script reads for a reservation time.
QString TimeText(const QDateTime& time);
