#pragma once

#include <QString>
#include <QStringList>

class MirrowStore;

// Writes a document file (creating its folder); raises MirrowError when it cannot.
void WriteDocument(const QString& path, const QString& displayName, const QStringList& references);

// Prints one record: the fields joined by tabs, on one line of standard output.
void PrintRecord(const QStringList& fields);

// The text a script reads for a reservation time.
QString TimeText(const class QDateTime& time);

// Lays out the demo data set under `folder`, registers its projects with the store and prints
// one record per thing it made.
void LayOutDemo(MirrowStore& store, const QString& folder);
