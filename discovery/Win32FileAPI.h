#pragma once

#include <QString>
#include <deque>

// Stop request of a running folder search.
extern bool gStopSearch;

// One folder of the search: appends its subfolders to the end of `queue` and records its
// document files in gFiles, yielding to the window after every entry. A folder that cannot be
// listed contributes nothing; a document that cannot be opened or read is written to the error
// log. Raises CollectingStopped when the list is full.
void ScanDirectory(const QString& folderPath, const QString& pattern, std::deque<QString>& queue);

// The part of the text before its first NUL character; the whole text when it has none.
QString TrimAtNull(const QString& text);

// A part, assembly or drawing file: the last three characters of the path, upper-cased, are
// KPT, KAM or KDW. There is no test for the dot before them.
bool IsKorvaneDocumentFile(const QString& path);

inline const QString kErrorLogName = QStringLiteral("Error.log");
