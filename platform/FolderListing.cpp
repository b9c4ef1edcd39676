#include "FolderListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "FileNames.h"

namespace {
bool IsDotOrDotDot(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// The name with each UTF-16 unit upper-cased on its own, as the home platform's table does.
QString UpperUnits(const QString& name) {
    QString upper = name;
    for (QChar& unit : upper) {
        unit = unit.toUpper();
    }
    return upper;
}

// Every entry of the open folder; the folder's own descriptor stays open.
std::vector<FolderListing::Entry> ReadEntries(int folder) {
    std::vector<FolderListing::Entry> entries;
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!listing) {
        if (listed >= 0) {
            ::close(listed);
        }
        return entries;
    }
    while (const dirent* entry = ::readdir(listing)) {
        if (!IsDotOrDotDot(entry->d_name)) {
            const QByteArray bytes(entry->d_name);
            entries.push_back({bytes, FsDecodeName(bytes), entry->d_type});
        }
    }
    ::closedir(listing);
    return entries;
}

void SortByName(std::vector<FolderListing::Entry>& entries) {
    struct Keyed {
        QString key;
        FolderListing::Entry* entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    for (FolderListing::Entry& entry : entries) {
        keyed.push_back({UpperUnits(entry.name), &entry});
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        const int order = QStringView(a.key).compare(QStringView(b.key));
        return order != 0 ? order < 0 : a.entry->bytes < b.entry->bytes;
    });
    std::vector<FolderListing::Entry> sorted;
    sorted.reserve(entries.size());
    for (Keyed& item : keyed) {
        sorted.push_back(std::move(*item.entry));
    }
    entries = std::move(sorted);
}

// Size and time of what the entry names, links followed; a broken link keeps its own.
FolderEntry DescribeForDialog(const FolderListing& listing, const FolderListing::Entry& entry) {
    FolderEntry described{entry.name, listing.IsFolder(entry), 0, 0};
    struct stat status {};
    if (listing.Describe(entry, status) || listing.DescribeItself(entry, status)) {
        described.size = status.st_size;
        described.modified = status.st_mtim.tv_sec;
    }
    return described;
}
}  // namespace

FolderListing::FolderListing(const QByteArray& folder) : folder_(FsOpenFolder(folder)) {
    if (!folder_.IsOpen()) {
        return;
    }
    std::vector<Entry> named = ReadEntries(folder_.Get());
    SortByName(named);
    // The folder itself and the one above it come first, as the home platform lists them.
    entries_.reserve(named.size() + 2);
    for (const char* dots : {".", ".."}) {
        entries_.push_back({QByteArray(dots), QString::fromLatin1(dots), DT_DIR});
    }
    std::move(named.begin(), named.end(), std::back_inserter(entries_));
}

bool FolderListing::IsFolder(const Entry& entry) const {
    if (entry.type == DT_DIR) {
        return true;
    }
    if (entry.type != DT_LNK && entry.type != DT_UNKNOWN) {
        return false;
    }
    struct stat status {};
    return Describe(entry, status) && S_ISDIR(status.st_mode);
}

bool FolderListing::Describe(const Entry& entry, struct stat& status) const {
    return ::fstatat(folder_.Get(), entry.bytes.constData(), &status, 0) == 0;
}

bool FolderListing::DescribeItself(const Entry& entry, struct stat& status) const {
    return ::fstatat(folder_.Get(), entry.bytes.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

FolderContents FsListFolder(const QString& folder) {
    FolderContents contents;
    const FolderListing listing(FsEncodeName(folder));
    if (!listing.IsOpen()) {
        contents.error = QString::fromLocal8Bit(std::strerror(errno));
        return contents;
    }
    contents.entries.reserve(listing.Entries().size());
    for (const FolderListing::Entry& entry : listing.Entries()) {
        if (!IsDotOrDotDot(entry.bytes.constData())) {
            contents.entries.push_back(DescribeForDialog(listing, entry));
        }
    }
    contents.listed = true;
    return contents;
}
