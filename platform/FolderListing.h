#pragma once

#include <dirent.h>
#include <QByteArray>
#include <QString>
#include <vector>

// A folder's entries as the system lists them, their names as bytes: the one listing of the
// folder search and of the file dialogs, so that names that are not UTF-8 reach both.
class FolderListing {
public:
    // `folder` in the system's bytes, ending in the separator.
    explicit FolderListing(const QByteArray& folder);
    ~FolderListing();
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;

    bool IsOpen() const { return handle_ != nullptr; }
    // Null at the end of the listing, or when reading it fails.
    const dirent* Next() { return ::readdir(handle_); }
    // A link to a folder counts as a folder, as on the system the tool was made for.
    bool IsFolder(const dirent& entry) const;

private:
    QByteArray folder_;
    DIR* handle_;
};

// One entry of a folder as a file dialog shows it.
struct FolderEntry {
    QString name;  // the tool's lossless form (FileNames.h)
    bool isFolder = false;
    qint64 size = 0;
    qint64 modified = 0;  // seconds since the epoch
};

struct FolderContents {
    bool listed = false;
    QString error;                     // why the folder could not be listed
    std::vector<FolderEntry> entries;  // in listing order, without "." and ".."
};

FolderContents FsListFolder(const QString& folder);
