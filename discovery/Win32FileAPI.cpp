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
std::optional<FolderId> IdOf(const NativePath& path) {
    struct stat status {};
    if (::stat(path.Data(), &status) != 0) {
        return std::nullopt;
    }
    return FolderId{status.st_dev, status.st_ino};
}

std::optional<FolderId> IdOf(const FolderListing& listing, const FolderListing::Entry& entry) {
    struct stat status {};
    if (!listing.Describe(entry, status)) {
        return std::nullopt;
    }
    return FolderId{status.st_dev, status.st_ino};
}

// "*.*" is the system's spelling of every entry, names without a dot included.
bool MatchesPattern(const char* name, const QString& pattern) {
    return pattern == kAllEntries || ::fnmatch(FsEncodeName(pattern).constData(), name, 0) == 0;
}

// A path as the log writes it: a control character, which could end the line early or start
// another one (a document named "x\ncd; rm -r ~ #.kpt"), as \x and its two hex digits, each byte
// of it, and so the backslash too, so that the log reads back as the exact path. The bytes of a
// name that are not UTF-8 stay as they are.
// How many bytes from `at` on make a control character (0: none starts there).
qsizetype ControlLength(const QByteArray& path, qsizetype at) {
    const auto byte = uchar(path[at]);
    if (byte < 0x20 || byte == 0x7F || byte == '\\') {
        return 1;
    }
    const bool c1 = byte == 0xC2 && at + 1 < path.size() && uchar(path[at + 1]) >= 0x80 &&
                    uchar(path[at + 1]) <= 0x9F;
    return c1 ? 2 : 0;
}

QByteArray EscapedForLog(const QByteArray& path) {
    QByteArray escaped;
    escaped.reserve(path.size());
    for (qsizetype at = 0; at < path.size();) {
        const qsizetype length = ControlLength(path, at);
        if (length == 0) {
            escaped += path[at++];
            continue;
        }
        for (const qsizetype end = at + length; at < end; ++at) {
            escaped +=
                "\\x" + QByteArray::number(uchar(path[at]), 16).toUpper().rightJustified(2, '0');
        }
    }
    return escaped;
}

}  // namespace

// In the program's folder, else (installed, or when that fails: a link or anything but a file
// under the log's name among others) in the user's state folder; a log that cannot be written at
// all loses the line and the search goes on.
void AppendToErrorLog(const QString& documentPath) {
    const QByteArray line =
        "File has created Error: " + EscapedForLog(ToLocal8Bit(documentPath)) + "\r\n";
    if (FsProgramFolderTakesFiles() &&
        FsAppendToFile(FsJoin(FsProgramFolder(), kErrorLogName), line)) {
        return;
    }
    static_cast<void>(FsAppendToFile(FsStateFolder().Joined(kErrorLogName), line));
}

FoundDocuments::FoundDocuments() = default;

FoundDocuments::~FoundDocuments() = default;

void FoundDocuments::Add(const NativePath& fullPath) {
    MakeRoomFor(fullPath);
    batch_->Add(fullPath);
}

void FoundDocuments::Add(const NativePath& fullPath, const StoredDocument& known) {
    MakeRoomFor(fullPath);
    batch_->Add(fullPath, known);
}

void FoundDocuments::MakeRoomFor(const NativePath& fullPath) {
    // Those waiting may fill the list: whether this one fits is known once they are recorded.
    if (batch_ && gFiles->Count() + batch_->Size() >= clsFiles::kMaxRecords) {
        Record();
    }
    RequireRoomInList(fullPath.Text());
    if (!batch_) {
        batch_ = gServer->OpenTogether();
    }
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

void FolderQueue::Start(const NativePath& root) {
    Clear();
    searching_ = true;
    Append(root);
    // A link from inside the tree to a folder that holds the root would search the root again.
    NativePath path = root;
    if (root.EndsWithSeparator() && root.Bytes().size() > 1) {
        path = root.Folder();
    }
    while (true) {
        const NativePath parent = path.Folder();
        if (parent.IsEmpty() || parent == path) {
            return;
        }
        Remember(parent);
        path = parent;
    }
}

void FolderQueue::Append(const NativePath& folder) {
    Append(folder, IdOf(folder));
}

void FolderQueue::Append(const NativePath& folder, const std::optional<FolderId>& id) {
    if (!id || seen_.insert(*id).second) {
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

void FolderQueue::Remember(const NativePath& folder) {
    if (const std::optional<FolderId> id = IdOf(folder)) {
        seen_.insert(*id);
    }
}

void ScanDirectory(const NativePath& folder, const QString& pattern, FolderQueue& queue) {
    if (gStopSearch) {
        return;
    }
    const FolderListing listing(folder.Bytes());
    if (!listing.IsOpen()) {
        return;
    }
    FoundDocuments& documents = queue.Found();
    for (const FolderListing::Entry& entry : listing.Entries()) {
        if (!MatchesPattern(listing.Bytes(entry), pattern)) {
            continue;
        }
        if (listing.IsFolder(entry)) {
            if (!entry.name.startsWith(QLatin1Char('.'))) {
                queue.Append(folder.Joined(listing.Bytes(entry), entry.name), IdOf(listing, entry));
            }
        } else if (IsKorvaneDocumentFile(entry.name)) {
            // The path ends in the name, so the name's ending is the path's.
            if (gStopSearch) {
                break;
            }
            documents.Add(folder.Joined(listing.Bytes(entry), entry.name));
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
