/*
 * Lists a folder through opendir and readdir and describes its entries for display. FolderListing
 * owns the directory handle, while FsListFolder encodes the path, opens it and steps through the
 * entries. An entry's path is the folder's bytes plus its name, so the folder must end in a
 * separator.
 */
#include "FolderListing.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstring>

#include "FileNames.h"

FolderListing::FolderListing(const QByteArray& folder)
    : folder_(folder), handle_(::opendir(folder.constData())) {}

FolderListing::~FolderListing() {
    if (handle_) {
        ::closedir(handle_);
    }
}

bool FolderListing::IsFolder(const dirent& entry) const {
    if (entry.d_type == DT_DIR) {
        return true;
    }
    // Only links and entries whose type the file system does not report cost a stat; a broken link
    // counts as no folder.
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) {
        return false;
    }
    struct stat status {};
    return ::stat((folder_ + entry.d_name).constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

namespace {
bool IsDotOrDotDot(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Size and time of what the entry names, links followed; a broken link keeps its own.
FolderEntry DescribeEntry(const QByteArray& path, const char* name, bool isFolder) {
    FolderEntry entry{FsDecodeName(name), isFolder, 0, 0};
    struct stat status {};
    // If both calls fail, the entry is still listed, with size and time 0.
    if (::stat(path.constData(), &status) == 0 || ::lstat(path.constData(), &status) == 0) {
        entry.size = status.st_size;
        entry.modified = status.st_mtim.tv_sec;
    }
    return entry;
}
}  // namespace

FolderContents FsListFolder(const QString& folder) {
    QByteArray encoded = FsEncodeName(folder);
    if (!encoded.endsWith('/')) {
        encoded += '/';
    }
    FolderContents contents;
    FolderListing listing(encoded);
    if (!listing.IsOpen()) {
        // errno is still opendir's here; another system call in between could overwrite it.
        contents.error = QString::fromLocal8Bit(std::strerror(errno));
        return contents;
    }
    while (const dirent* entry = listing.Next()) {
        if (!IsDotOrDotDot(entry->d_name)) {
            contents.entries.push_back(
                DescribeEntry(encoded + entry->d_name, entry->d_name, listing.IsFolder(*entry)));
        }
    }
    contents.listed = true;
    return contents;
}
