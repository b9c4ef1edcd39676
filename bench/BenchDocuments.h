#pragma once

#include <QString>
#include <QStringList>

// `count` part documents of the server's own format under `root`, 100 a folder ("Folder 0/Part
// 0.kpt", ...); their paths in that order.
QStringList LayOutPartDocuments(const QString& root, int count);
