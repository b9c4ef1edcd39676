#pragma once

#include <sys/types.h>
#include <QElapsedTimer>
#include <QString>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_set>

#include "NativePath.h"

class MirrowDocumentBatch;
struct StoredDocument;

// Stop request of a running folder search.
extern bool gStopSearch;

// A folder as it lies on disk, whatever path reaches it (links, bind mounts).
struct FolderId {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderId&) const = default;
};

struct FolderIdHash {
    size_t operator()(const FolderId& id) const noexcept;
};

// When a search lets the window's events run: after the first entry it looks at, then once
// this long has passed since the window's events last began to run. Often enough for the window to
// answer and paint the search's progress, seldom enough to cost the search next to nothing.
inline constexpr std::chrono::milliseconds kSearchYieldInterval(5);

class SearchPace {
public:
    bool YieldIsDue() const;
    void Yield();
    // The next entry yields again, as the first of a search.
    void Restart() { lastYield_.invalidate(); }

private:
    QElapsedTimer lastYield_;
};

// The document files that a search found, opened together through gServer, so that the store is
// read once for many of them, and recorded in gFiles in the order found.
class FoundDocuments {
public:
    FoundDocuments();
    ~FoundDocuments();
    FoundDocuments(const FoundDocuments&) = delete;
    FoundDocuments& operator=(const FoundDocuments&) = delete;

    // Reads the document now; raises CollectingStopped, naming it, when the list cannot take it.
    void Add(const NativePath& fullPath);
    // The same for a document the store has just named with its state (a reservation it holds),
    // which the store is not asked for again.
    void Add(const NativePath& fullPath, const StoredDocument& known);
    // Records those found since the last time; one that could not be opened is written to the
    // error log instead.
    void Record();
    // Forgets those found since the last time.
    void Drop();

private:
    // Records those waiting when the list could not take them all and this one, raising
    // CollectingStopped when it cannot take this one; a batch is there afterwards.
    void MakeRoomFor(const NativePath& fullPath);

    std::unique_ptr<MirrowDocumentBatch> batch_;  // from the first found after the last time
};

// The folder queue of a search: first in, first out, and each folder on disk queued at most
// once, so that links which fan out or loop cannot multiply the search. The folders that the
// search's root lies in count as queued, so a link back up the tree is never followed. It keeps
// the search's pace too, and, from Start until its last folder is removed, the documents found
// that wait for the search's next yield or its end to be recorded. Its folders are paths as the
// listings gave their names, bytes and text.
class FolderQueue {
public:
    // Empties the queue and starts a search with the search's root.
    void Start(const NativePath& root);
    // At the end, unless its folder on disk was queued before; a folder that cannot be looked
    // at is queued, and its scan skips it.
    void Append(const NativePath& folder);
    // The same for a folder whose identity on disk is known already (none: it cannot be looked at).
    void Append(const NativePath& folder, const std::optional<FolderId>& id);
    bool IsEmpty() const { return folders_.empty(); }
    const NativePath& Front() const { return folders_.front(); }
    // The folders seen are forgotten with the last one, and the documents found are recorded:
    // the search is over then.
    void RemoveFront();
    // Ends the search, forgetting the folders and the documents found that wait.
    void Clear();
    const std::deque<NativePath>& Entries() const { return folders_; }
    // From Start until the last folder is removed.
    bool IsSearching() const { return searching_; }
    SearchPace& Pace() { return pace_; }
    FoundDocuments& Found() { return found_; }

private:
    void Remember(const NativePath& folder);

    std::deque<NativePath> folders_;
    std::unordered_set<FolderId, FolderIdHash> seen_;
    SearchPace pace_;
    FoundDocuments found_;
    bool searching_ = false;
};

// One folder of the search: appends its subfolders to the end of `queue` and records its
// document files in gFiles, yielding to the window at the queue's pace. The documents found are
// recorded before each yield, and, while the queue's search runs, the others with its end; else
// before the scan returns. A folder that cannot be listed contributes nothing; a document that
// cannot be opened or read is written to the error log. Raises CollectingStopped when the list
// is full. The paths of its entries are the folder's and the listing's bytes, never encoded again.
void ScanDirectory(const NativePath& folder, const QString& pattern, FolderQueue& queue);

// The part of the text before its first NUL character; the whole text when it has none.
QString TrimAtNull(const QString& text);

// A part, assembly or drawing file: the last three characters of the path, upper-cased, are
// KPT, KAM or KDW. There is no test for the dot before them.
bool IsKorvaneDocumentFile(const QString& path);

inline const QString kErrorLogName = QStringLiteral("Error.log");

// Names a document that could not be opened or read in the error log, as a search does.
void AppendToErrorLog(const QString& documentPath);
