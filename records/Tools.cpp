#include "Tools.h"

#include "FileSystem.h"
#include "ProfileService.h"
#include "RunningInstance.h"
#include "clsFiles.h"

void ClearFileRecords() {
    if (!gFiles) {
        return;
    }
    // Taken from the back: the same empty collection as removing position 1 each time, without
    // moving every later record on each removal.
    for (qint32 position = gFiles->Count(); position >= 1; --position) {
        gFiles->Remove(position);
    }
}

bool IsTemporaryCopy(const QString& projectFile) {
    // One character of the mark's value tells a mark from none.
    return FsFileName(projectFile) == kTempProjectName && FsFileExists(projectFile) &&
           !ProfileReadString(kTempProjectMarkSection, kTempProjectMarkKey, QString(), 2,
                              projectFile)
                .isEmpty();
}

void DeleteTempProject(const QString& path) {
    if (IsTemporaryCopy(path)) {
        FsDeleteFile(path);
    }
}

bool IsHostApplicationRunning() {
    return IsInstanceRunning(kHostApplicationName);
}
