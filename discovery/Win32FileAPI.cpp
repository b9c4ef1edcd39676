#include "Win32FileAPI.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <QCoreApplication>
#include <QDir>
#include <optional>
#include <vector>

#include "FileNames.h"
#include "FileProcessing.h"
#include "FileSystem.h"
#include "MirrowServer.h"

bool gStopSearch = false;

namespace {
const QString kAllEntries = QStringLiteral("*.*");

struct FolderId {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderId&) const = default;
};

// What the path names on disk, links followed.
std::optional<FolderId> IdOf(const QByteArray& path) {
    struct stat status {};
    if (::stat(path.constData(), &status) != 0) {
        return std::nullopt;
    }
    return FolderId{status.st_dev, status.st_ino};
}

// A link to a folder counts as a folder, as on the system this search was made for.
bool IsFolderEntry(const dirent& entry, const QByteArray& encodedFolder) {
    if (entry.d_type == DT_DIR) {
        return true;
    }
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) {
        return false;
    }
    struct stat status {};
    return ::stat((encodedFolder + entry.d_name).constData(), &status) == 0 &&
           S_ISDIR(status.st_mode);
}

// "*.*" is the system's spelling of every entry, names without a dot included.
bool MatchesPattern(const char* name, const QString& pattern) {
    return pattern == kAllEntries || ::fnmatch(FsEncodeName(pattern).constData(), name, 0) == 0;
}

QString WithTrailingSeparator(const QString& folderPath) {
    return folderPath.endsWith(kPathSeparator) ? folderPath : folderPath + kPathSeparator;
}

// The folders that a folder path passes through, itself included, as they lie on disk. Taken
// only when the folder has subfolders.
class Ancestors {
public:
    explicit Ancestors(const QString& folder) : folder_(folder) {}

    bool Contains(const FolderId& id) {
        if (!ids_) {
            ids_ = Collect();
        }
        for (const FolderId& ancestor : *ids_) {
            if (ancestor == id) {
                return true;
            }
        }
        return false;
    }

private:
    std::vector<FolderId> Collect() const {
        std::vector<FolderId> ids;
        QString path =
            folder_.size() > 1 && folder_.endsWith(kPathSeparator) ? folder_.chopped(1) : folder_;
        while (!path.isEmpty()) {
            if (const auto id = IdOf(FsEncodeName(path))) {
                ids.push_back(*id);
            }
            const QString parent = FsParentFolderName(path);
            if (parent == path) {
                break;
            }
            path = parent;
        }
        return ids;
    }

    QString folder_;
    std::optional<std::vector<FolderId>> ids_;
};

class FolderListing {
public:
    explicit FolderListing(const QByteArray& folder) : handle_(::opendir(folder.constData())) {}
    ~FolderListing() {
        if (handle_) {
            ::closedir(handle_);
        }
    }
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;

    bool IsOpen() const { return handle_ != nullptr; }
    // Null at the end of the listing, or when reading it fails.
    const dirent* Next() { return ::readdir(handle_); }

private:
    DIR* handle_;
};

QString StateFolder() {
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (!QDir::isAbsolutePath(state)) {
        state = QDir::homePath() + QStringLiteral("/.local/state");
    }
    return FsJoin(state, QStringLiteral("korvane-tessaly"));
}

// In the program's folder, else in the user's state folder; a log that cannot be written at all
// loses the line and the search goes on.
void AppendToErrorLog(const QString& documentPath) {
    const QByteArray line = ToLocal8Bit(QStringLiteral("File has created Error: ") + documentPath +
                                        QStringLiteral("\r\n"));
    if (FsAppendToFile(FsJoin(FsProgramFolder(), kErrorLogName), line)) {
        return;
    }
    const QString fallback = StateFolder();
    QDir().mkpath(fallback);
    FsAppendToFile(FsJoin(fallback, kErrorLogName), line);
}

void RecordFoundDocument(const QString& fullPath) {
    try {
        const auto document = gServer->Open(fullPath);
        AddDocumentRecord(*document);
    } catch (const MirrowError&) {
        AppendToErrorLog(fullPath);
    }
}

void QueueSubfolder(const QString& folder, const QByteArray& encodedFolder, const char* name,
                    Ancestors& ancestors, std::deque<QString>& queue) {
    // A folder that is one of its own ancestors on disk (a link back up the tree) would be
    // searched without end.
    const auto id = IdOf(encodedFolder + name);
    if (id && ancestors.Contains(*id)) {
        return;
    }
    queue.push_back(folder + FsDecodeName(name));
}
}  // namespace

void ScanDirectory(const QString& folderPath, const QString& pattern, std::deque<QString>& queue) {
    if (gStopSearch) {
        return;
    }
    const QString folder = WithTrailingSeparator(folderPath);
    const QByteArray encodedFolder = FsEncodeName(folder);
    FolderListing listing(encodedFolder);
    if (!listing.IsOpen()) {
        return;
    }
    Ancestors ancestors(folder);
    while (const dirent* entry = listing.Next()) {
        const char* name = entry->d_name;
        if (!MatchesPattern(name, pattern)) {
            continue;
        }
        if (IsFolderEntry(*entry, encodedFolder)) {
            if (name[0] != '.') {
                QueueSubfolder(folder, encodedFolder, name, ancestors, queue);
            }
        } else {
            // The path ends in the name, so the name's ending is the path's.
            const QString fileName = FsDecodeName(name);
            if (IsKorvaneDocumentFile(fileName)) {
                if (gStopSearch) {
                    return;
                }
                const QString path = folder + fileName;
                RequireRoomInList(path);
                RecordFoundDocument(path);
            }
        }
        QCoreApplication::processEvents();
    }
}

QString TrimAtNull(const QString& text) {
    const qsizetype nul = text.indexOf(QChar(0));
    return nul < 0 ? text : text.left(nul);
}

bool IsKorvaneDocumentFile(const QString& path) {
    const QString ending = path.right(3).toUpper();
    return ending == QLatin1String("KPT") || ending == QLatin1String("KAM") ||
           ending == QLatin1String("KDW");
}
