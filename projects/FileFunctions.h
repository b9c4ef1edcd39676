#pragma once

#include <QString>

// Path splitting as pure string operations; the path need not exist.

// The path without its last component: for a project file, the folder that holds it.
QString GetParentFolder(const QString& path);
// The last component: for a project file, its name with extension.
QString GetFileName(const QString& path);
