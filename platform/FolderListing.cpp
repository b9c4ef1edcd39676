#include "FolderListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>

#include "FileNames.h"
#include "FilePlacing.h"

namespace {
bool IsDotOrDotDot(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// A UTF-16 unit upper-cased on its own, as the home platform's table does; ASCII without a
// lookup, which is nearly every name.
char16_t UpperUnit(char16_t unit) {
    if (unit < 0x80) {
        return unit >= u'a' && unit <= u'z' ? char16_t(unit - (u'a' - u'A')) : unit;
    }
    return char16_t(QChar::toUpper(char32_t(unit)));
}

// Entries in the order of their names (each unit upper-cased), names alike but for case in the
// order of their bytes.
class NameOrder {
public:
    explicit NameOrder(const FolderListing& listing) : listing_(listing) {}
    bool operator()(const FolderListing::Entry& a, const FolderListing::Entry& b) const {
        const qsizetype common = std::min(a.name.size(), b.name.size());
        for (qsizetype i = 0; i < common; ++i) {
            const char16_t left = UpperUnit(a.name[i].unicode());
            const char16_t right = UpperUnit(b.name[i].unicode());
            if (left != right) {
                return left < right;
            }
        }
        if (a.name.size() != b.name.size()) {
            return a.name.size() < b.name.size();
        }
        return std::strcmp(listing_.Bytes(a), listing_.Bytes(b)) < 0;
    }

private:
    const FolderListing& listing_;
};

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

FolderListing::FolderListing(const QByteArray& folder) {
    FsResult<FsDescriptor> opened = FsOpenFolder(folder);
    if (!opened) {
        failure_ = opened.Reason();
        return;
    }
    handle_ = ::fdopendir(opened->Get());
    if (!handle_) {
        failure_ = FsErrnoError().reason;
        return;
    }
    opened->Release();  // the listing's own now
    ReadEntries();
}

FolderListing::~FolderListing() {
    if (handle_) {
        ::closedir(handle_);
    }
}

// The folder itself and the one above it come first, as the home platform lists them; the
// others follow in name order.
void FolderListing::ReadEntries() {
    for (const char* dots : {".", ".."}) {
        entries_.push_back({bytes_.size(), QString::fromLatin1(dots), DT_DIR});
        bytes_.append(dots, qsizetype(std::strlen(dots)) + 1);
    }
    while (const dirent* entry = ::readdir(handle_)) {
        if (!IsDotOrDotDot(entry->d_name)) {
            const auto length = qsizetype(std::strlen(entry->d_name));
            entries_.push_back({bytes_.size(), FsDecodeName(QByteArrayView(entry->d_name, length)),
                                entry->d_type});
            bytes_.append(entry->d_name, length + 1);
        }
    }
    std::sort(entries_.begin() + 2, entries_.end(), NameOrder(*this));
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
    return ::fstatat(::dirfd(handle_), Bytes(entry), &status, 0) == 0;
}

bool FolderListing::DescribeItself(const Entry& entry, struct stat& status) const {
    return ::fstatat(::dirfd(handle_), Bytes(entry), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

FolderContents FsListFolder(const QString& folder) {
    FolderContents contents;
    const FolderListing listing(FsEncodeName(folder));
    if (!listing.IsOpen()) {
        contents.error = listing.Failure();
        return contents;
    }
    contents.entries.reserve(listing.Entries().size());
    for (const FolderListing::Entry& entry : listing.Entries()) {
        if (!IsDotOrDotDot(listing.Bytes(entry))) {
            contents.entries.push_back(DescribeForDialog(listing, entry));
        }
    }
    contents.listed = true;
    return contents;
}
