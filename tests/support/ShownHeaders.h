#pragma once

#include <QStringList>

// The column headers as the list and the reports show them, written out here rather than taken
// from the code that shows them.
inline const QStringList kShownHeaders = {"Checked Out By", "Checked Out Time",
                                          "File Name",      "File Path",
                                          "Browser Name",   "Checked Out Version"};
