#pragma once

#include <QString>

inline const QString kTempProjectName = QStringLiteral("Temp$$$00.kpj");
// Every copy a run makes carries this entry, naming the file it was copied from, so that a
// leftover copy can be told from a user's own project that merely has the copy's name.
inline const QString kTempProjectMarkSection = QStringLiteral("Korvane Tessaly");
inline const QString kTempProjectMarkKey = QStringLiteral("Temporary Copy Of");

// Empties gFiles through its public operations; nothing when it does not exist.
void ClearFileRecords();
// A copy that a run of this tool made (its exact name and its mark), not a user's project of
// that name.
bool IsTemporaryCopy(const QString& projectFile);
// Deletes the file only when it is a temporary copy (IsTemporaryCopy): a user's own file of that
// name is never deleted.
void DeleteTempProject(const QString& path);
// True while the full host application runs.
bool IsHostApplicationRunning();
