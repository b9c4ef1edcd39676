#pragma once

#include <QString>
#include <QStringList>

class ListView;

// `count` part documents of the server's own format under `root`, 100 a folder ("Folder 0/Part
// 0.kpt", ...); their paths in that order.
QStringList LayOutPartDocuments(const QString& root, int count);

// How many rows of `list` name `holder` as the one who has the document checked out.
int RowsShowing(const ListView& list, const QString& holder);
