#include "Win32FileAPI.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <QCoreApplication>
#include <QDir>
#include <functional>
#include <optional>

#include "FileNames.h"
#include "FileProcessing.h"
#include "FileSystem.h"
#include "FolderListing.h"
#include "MirrowServer.h"
#include "clsFiles.h"

bool gStopSearch = false;

namespace {
const QString kAllEntries = QStringLiteral("*.*");

// What the path names on disk, links followed.
std::optional<FolderId> IdOf(const QString& path) {
    struct stat status {};
    if (::stat(FsEncodeName(path).constData(), &status) != 0) {
        return std::nullopt;
    }
    return FolderId{status.st_dev, status.st_ino};
}

// "*.*" is the system's spelling of every entry, names without a dot included.
bool MatchesPattern(const char* name, const QString& pattern) {
    return pattern == kAllEntries || ::fnmatch(FsEncodeName(pattern).constData(), name, 0) == 0;
}

QString WithTrailingSeparator(const QString& folderPath) {
    return folderPath.endsWith(kPathSeparator) ? folderPath : folderPath + kPathSeparator;
}

QString StateFolder() {
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (!QDir::isAbsolutePath(state)) {
        state = QDir::homePath() + QStringLiteral("/.local/state");
    }
    return FsJoin(state, QStringLiteral("korvane-tessaly"));
}

// In the program's folder, else (installed, or when that fails) in the user's state folder; a log
// that cannot be written at all loses the line and the search goes on.
void AppendToErrorLog(const QString& documentPath) {
    const QByteArray line = ToLocal8Bit(QStringLiteral("File has created Error: ") + documentPath +
                                        QStringLiteral("\r\n"));
    if (FsProgramFolderTakesFiles() &&
        FsAppendToFile(FsJoin(FsProgramFolder(), kErrorLogName), line)) {
        return;
    }
    const QString fallback = StateFolder();
    QDir().mkpath(fallback);
    FsAppendToFile(FsJoin(fallback, kErrorLogName), line);
}

}  // namespace

FoundDocuments::FoundDocuments() = default;

FoundDocuments::~FoundDocuments() = default;

void FoundDocuments::Add(const QString& fullPath) {
    // Those waiting may fill the list: whether this one fits is known once they are recorded.
    if (batch_ && gFiles->Count() + batch_->Size() >= clsFiles::kMaxRecords) {
        Record();
    }
    RequireRoomInList(fullPath);
    if (!batch_) {
        batch_ = gServer->OpenTogether();
    }
    batch_->Add(fullPath);
}

void FoundDocuments::Record() {
    if (!batch_) {
        return;
    }
    for (const MirrowDocumentBatch::Opened& opened : batch_->Take()) {
        if (opened.document) {
            AddDocumentRecord(*opened.document);
        } else {
            AppendToErrorLog(opened.path);
        }
    }
    // The server may be another by the next search.
    batch_.reset();
}

void FoundDocuments::Drop() {
    batch_.reset();
}

bool SearchPace::YieldIsDue() const {
    return !lastYield_.isValid() ||
           lastYield_.nsecsElapsed() >= std::chrono::nanoseconds(kSearchYieldInterval).count();
}

void SearchPace::Yield() {
    lastYield_.start();
    QCoreApplication::processEvents();
}

size_t FolderIdHash::operator()(const FolderId& id) const noexcept {
    return std::hash<dev_t>()(id.device) * 31 + std::hash<ino_t>()(id.inode);
}

void FolderQueue::Start(const QString& root) {
    Clear();
    searching_ = true;
    Append(root);
    // A link from inside the tree to a folder that holds the root would search the root again.
    QString path = root.size() > 1 && root.endsWith(kPathSeparator) ? root.chopped(1) : root;
    while (true) {
        const QString parent = FsParentFolderName(path);
        if (parent.isEmpty() || parent == path) {
            return;
        }
        Remember(parent);
        path = parent;
    }
}

void FolderQueue::Append(const QString& folder) {
    if (Remember(folder)) {
        folders_.push_back(folder);
    }
}

void FolderQueue::RemoveFront() {
    folders_.pop_front();
    if (folders_.empty()) {
        seen_.clear();
        searching_ = false;
        found_.Record();
    }
}

void FolderQueue::Clear() {
    folders_.clear();
    seen_.clear();
    found_.Drop();
    pace_.Restart();
    searching_ = false;
}

bool FolderQueue::Remember(const QString& folder) {
    const std::optional<FolderId> id = IdOf(folder);
    return !id || seen_.insert(*id).second;
}

void ScanDirectory(const QString& folderPath, const QString& pattern, FolderQueue& queue) {
    if (gStopSearch) {
        return;
    }
    const QString folder = WithTrailingSeparator(folderPath);
    const QByteArray encodedFolder = FsEncodeName(folder);
    FolderListing listing(encodedFolder);
    if (!listing.IsOpen()) {
        return;
    }
    FoundDocuments& documents = queue.Found();
    while (const dirent* entry = listing.Next()) {
        const char* name = entry->d_name;
        if (!MatchesPattern(name, pattern)) {
            continue;
        }
        if (listing.IsFolder(*entry)) {
            if (name[0] != '.') {
                queue.Append(folder + FsDecodeName(name));
            }
        } else {
            // The path ends in the name, so the name's ending is the path's.
            const QString fileName = FsDecodeName(name);
            if (IsKorvaneDocumentFile(fileName)) {
                if (gStopSearch) {
                    break;
                }
                documents.Add(folder + fileName);
            }
        }
        if (queue.Pace().YieldIsDue()) {
            documents.Record();
            queue.Pace().Yield();
        }
    }
    if (!queue.IsSearching()) {
        documents.Record();
    }
}

QString TrimAtNull(const QString& text) {
    const qsizetype nul = text.indexOf(QChar(0));
    return nul < 0 ? text : text.left(nul);
}

bool IsKorvaneDocumentFile(const QString& path) {
    if (path.size() < 3) {
        return false;
    }
    // Upper-cased a character at a time, which no text of three characters can tell from
    // upper-casing the text, without a text of its own for every name.
    char16_t ending[3];
    for (qsizetype at = 0; at < 3; ++at) {
        ending[at] = path.at(path.size() - 3 + at).toUpper().unicode();
    }
    const QStringView upper(ending, 3);
    return upper == u"KPT" || upper == u"KAM" || upper == u"KDW";
}
