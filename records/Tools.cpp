#include "Tools.h"

#include "FileSystem.h"
#include "ProfileService.h"
#include "RunningInstance.h"
#include "clsFiles.h"

namespace {
const QString kTempProjectMarkSection = QStringLiteral("Korvane Tessaly");
const QString kTempProjectMarkKey = QStringLiteral("Temporary Copy Of");
}  // namespace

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

bool MarkAsTemporaryCopy(ProfileEdit& copy, const QString& source) {
    return copy.WriteString(kTempProjectMarkSection, kTempProjectMarkKey, source);
}

bool IsTemporaryCopyContent(const QByteArray& content) {
    // One character of the mark's value tells a mark from none.
    return !ProfileEdit::FromContent(content)
                .ReadString(kTempProjectMarkSection, kTempProjectMarkKey, QString(), 2)
                .isEmpty();
}

bool IsTemporaryCopy(const QString& projectFile) {
    if (FsFileName(projectFile) != kTempProjectName) {
        return false;
    }
    // The copy's name is the tool's own: a link planted under it is not followed.
    const FsResult<QByteArray> content =
        FsReadRegularFile(projectFile, kFsMaxHeldFileBytes, FsLinks::Refuse);
    return content && IsTemporaryCopyContent(*content);
}

void DeleteTempProject(const QString& path) {
    if (FsFileName(path) == kTempProjectName) {
        FsDeleteUnheldFile(path, IsTemporaryCopyContent);
    }
}

bool IsHostApplicationRunning() {
    return IsInstanceRunning(kHostApplicationName);
}
