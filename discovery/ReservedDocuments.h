#pragma once

#include <QString>
#include <functional>
#include <optional>

// Records in gFiles every document that the store holds a reservation for, those of `holder`
// (of anyone without one), in the order of their reservations' time, as a folder search records the
// documents it finds: read in batches, with the window's events let run at the search's pace
// (`progress` names the document reached), until gStopSearch asks it to stop. A document this
// machine cannot reach (a share it has no root for, a file it cannot open) is named in the error
// log. Raises CollectingStopped when the list is full, MirrowError when the store cannot be read.
void CollectReservedDocuments(const std::optional<QString>& holder,
                              const std::function<void(const QString&)>& progress);
