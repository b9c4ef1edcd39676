#pragma once

#include <QByteArray>
#include <QString>

class ProfileEdit;

inline const QString kTempProjectName = QStringLiteral("Temp$$$00.kpj");

// Empties gFiles through its public operations; nothing when it does not exist.
void ClearFileRecords();
// Every copy a run makes carries the tool's mark, naming the file it was copied from, so that a
// leftover copy can be told from a user's own project that merely has the copy's name. False
// when the mark cannot name `source` (its path holds a line break).
bool MarkAsTemporaryCopy(ProfileEdit& copy, const QString& source);
// Content with the tool's mark.
bool IsTemporaryCopyContent(const QByteArray& content);
// A copy that a run of this tool made (its exact name and its mark, a regular file and not a
// link), not a user's project of that name.
bool IsTemporaryCopy(const QString& projectFile);
// Deletes the file only when it is a temporary copy that no other run holds, or the one this
// run holds: a user's own file of that name, a link, or another run's copy is never deleted.
void DeleteTempProject(const QString& path);
// True while the full host application runs.
bool IsHostApplicationRunning();
