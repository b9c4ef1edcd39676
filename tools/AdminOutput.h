#pragma once

// What mirrow-admin's commands write: records on standard output, document files.

#include <QString>
#include <QStringList>

class QDateTime;

// Writes a document file (creating its folder); raises MirrowError when it cannot.
void WriteDocument(const QString& path, const QString& displayName, const QStringList& references);

// Prints one record: the fields joined by tabs, on one line of standard output.
void PrintRecord(const QStringList& fields);

// The text a script reads for a reservation time.
QString TimeText(const QDateTime& time);
