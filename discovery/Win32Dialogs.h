#pragma once

#include <QString>

inline const QString kBrowseForFolderTitle =
    QStringLiteral("Select Directory for search Korvane Files:");

// The folder picker of the search: the chosen folder's full path, or "" when cancelled.
QString BrowseForFolder();
