#pragma once

#include <QString>

inline const QString kTempProjectName = QStringLiteral("Temp$$$00.kpj");

// Empties gFiles through its public operations; nothing when it does not exist.
void ClearFileRecords();
// Deletes the file only when its name is exactly the temporary project's and it exists.
void DeleteTempProject(const QString& path);
// True while the full host application runs.
bool IsHostApplicationRunning();
