#include "Tools.h"

#include "FileSystem.h"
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

void DeleteTempProject(const QString& path) {
    if (FsFileName(path) != kTempProjectName) {
        return;
    }
    if (!FsFileExists(path)) {
        return;
    }
    FsDeleteFile(path);
}

bool IsHostApplicationRunning() {
    return IsInstanceRunning(kHostApplicationName);
}
