#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <QByteArray>
#include <QString>
#include <vector>

// A folder's entries as the system lists them, their names as bytes, in the order of their names
// without regard to letter case (each UTF-16 unit upper-cased, names alike but for case in the
// order of their bytes), as the tool's home platform keeps a folder and a file manager shows it,
// rather than in the order the file system happens to store them: the one listing of
// the folder search and of the file dialogs, so that names that are not UTF-8 reach both. The
// folder stays open while the listing lives, and its entries are looked at relative to it, so a
// folder deeper than the longest path the system takes is listed all the same.
class FolderListing {
public:
    struct Entry {
        qsizetype at;  // where its name's bytes start among the listing's (Bytes)
        QString name;  // the tool's lossless form (FileNames.h)
        unsigned char type;
    };

    // `folder` in the system's bytes, with or without the separator at its end.
    explicit FolderListing(const QByteArray& folder);
    ~FolderListing();
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;

    bool IsOpen() const { return handle_ != nullptr; }
    // Why the folder could not be listed, in words; empty when it was.
    const QString& Failure() const { return failure_; }
    // "." and "..", then every other entry in name order; empty when the folder could not be
    // listed.
    const std::vector<Entry>& Entries() const { return entries_; }
    // The entry's name as the system has it.
    const char* Bytes(const Entry& entry) const { return bytes_.constData() + entry.at; }
    // A link to a folder counts as a folder, as on the system the tool was made for.
    bool IsFolder(const Entry& entry) const;
    // What the entry names, links followed; false when that cannot be looked at.
    bool Describe(const Entry& entry, struct stat& status) const;
    // The entry itself, a link as the link.
    bool DescribeItself(const Entry& entry, struct stat& status) const;

private:
    void ReadEntries();

    DIR* handle_ = nullptr;
    QString failure_;
    QByteArray bytes_;  // every name, each ended by a NUL
    std::vector<Entry> entries_;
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
    std::vector<FolderEntry> entries;  // in the listing's name order, without "." and ".."
};

FolderContents FsListFolder(const QString& folder);
