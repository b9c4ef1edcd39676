// Writing whole files: the tool's own files by a new file renamed into place, and the files a
// user chose (reports) the same way where that keeps everything the file had, else in place
// after a backup copy.

#include "FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <QByteArrayList>
#include <cerrno>
#include <climits>
#include <vector>

#include "FileNames.h"
#include "FilePlacing.h"

namespace {

constexpr mode_t kPermissionBits = 0777;
constexpr mode_t kAnyWrite = 0222;
constexpr int kMostLinksFollowed = 40;
constexpr qsizetype kCopyPiece = 1024 * 1024;
const QByteArray kBackupName = QByteArrayLiteral("backup");

// The usual mode of a new file, as the umask leaves it.
mode_t NewFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// A read-only file is refused, as the tool's home platform refuses to write it, also for a user
// whom the system would let write it all the same (the superuser).
FsResult<> CheckWritable(int folder, const QByteArray& name, const struct stat& existing) {
    if ((existing.st_mode & kAnyWrite) == 0) {
        return FsError{QStringLiteral("the file is read-only")};
    }
    if (::faccessat(folder, name.constData(), W_OK, 0) != 0) {
        return FsErrnoError();
    }
    return FsDone{};
}

// The mode the new file takes: that of the file it replaces, so that a private file stays
// private, or the usual mode where nothing (or only a link, which is replaced) has the name.
FsResult<mode_t> ReplacedFileMode(int folder, const QByteArray& name) {
    struct stat existing {};
    if (::fstatat(folder, name.constData(), &existing, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(existing.st_mode)) {
        return NewFileMode();
    }
    if (const FsResult<> writable = CheckWritable(folder, name, existing); !writable) {
        return writable.Error();
    }
    return mode_t(existing.st_mode & kPermissionBits);
}

// Writes the content into the new file and makes it durable; the new file is given up when that
// fails or the writer raises.
FsResult<> FillNewFile(int folder, FsNewFile& newFile, const FileContentWriter& writeContent) {
    FsResult<> filled = FsDone{};
    try {
        filled = writeContent(newFile.file.Get());
    } catch (...) {
        FsDiscardNewFile(folder, newFile);
        throw;
    }
    if (filled) {
        filled = FsMakeDurable(newFile.file.Get());
    }
    if (!filled) {
        FsDiscardNewFile(folder, newFile);
    }
    return filled;
}

FsResult<> PlaceAndSync(int folder, FsNewFile& newFile, const QByteArray& name) {
    if (const FsResult<> placed = FsPlaceReplacing(folder, newFile, name); !placed) {
        FsDiscardNewFile(folder, newFile);
        return placed;
    }
    return FsSyncFolder(folder);
}

// Copies the whole content of `from` to the end of `to`.
FsResult<> CopyContent(int from, int to) {
    std::vector<char> piece(kCopyPiece);
    for (off_t offset = 0;;) {
        const ssize_t count = ::pread(from, piece.data(), piece.size(), offset);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return FsErrnoError();
        }
        if (count == 0) {
            return FsDone{};
        }
        if (FsResult<> written = FsWriteAll(to, piece.data(), count); !written) {
            return written;
        }
        offset += count;
    }
}

// Empties the open file for a new content, written from its start.
FsResult<> Empty(int fd) {
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        return FsErrnoError();
    }
    return FsDone{};
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// --- Following the links of a path the user chose ------------------------------------------------

// The folder of the path; "." for a name without one.
NativePath FolderOf(const NativePath& path) {
    const NativePath folder = path.Folder();
    return folder.IsEmpty() ? NativePath::FromBytes(".") : folder;
}

// A link is followed when it is the user's own, root's, or the owner's of the folder it lies in,
// as the system itself follows links in folders that everyone may write: a link a teammate
// planted under the report's name does not send the report into another file of the user's.
bool LinkMayBeFollowed(const NativePath& link, const struct stat& status) {
    struct stat folder {};
    const uid_t user = ::geteuid();
    return status.st_uid == user || status.st_uid == 0 ||
           (::stat(FolderOf(link).Data(), &folder) == 0 && folder.st_uid == status.st_uid);
}

// The path with its links followed to a name that is not a link (which may not exist yet). A
// link's target comes as bytes and is decoded once, for the messages.
FsResult<NativePath> FollowLinks(NativePath path) {
    for (int followed = 0; followed < kMostLinksFollowed; ++followed) {
        struct stat status {};
        if (::lstat(path.Data(), &status) != 0) {
            if (errno == ENOENT) {
                return path;
            }
            return FsErrnoError();
        }
        if (!S_ISLNK(status.st_mode)) {
            return path;
        }
        if (!LinkMayBeFollowed(path, status)) {
            return FsError{
                QStringLiteral("it is a link that another user made, which is not followed")};
        }
        QByteArray target(PATH_MAX, Qt::Uninitialized);
        const ssize_t length = ::readlink(path.Data(), target.data(), target.size());
        if (length < 0) {
            return FsErrnoError();
        }
        if (length == target.size()) {
            return FsError{QStringLiteral("the link is too long")};
        }
        target.truncate(length);
        path = target.startsWith('/') ? NativePath::FromBytes(target)
                                      : FolderOf(path).Joined(target, FsDecodeName(target));
    }
    errno = ELOOP;
    return FsErrnoError();
}

// --- What a replacement must keep
// ------------------------------------------------------------------

bool InGroups(gid_t group) {
    if (group == ::getegid()) {
        return true;
    }
    std::vector<gid_t> groups(NGROUPS_MAX);
    const int count = ::getgroups(int(groups.size()), groups.data());
    for (int i = 0; i < count; ++i) {
        if (groups[size_t(i)] == group) {
            return true;
        }
    }
    return false;
}

// Whether a new file renamed over the old one can keep all the old one has, as far as can be
// told before writing: no other name of the file (hard link), an owner and group the new file
// can be given, a rename the folder allows (a sticky folder keeps others from replacing a file
// they do not own) and a hidden name that fits beside it.
bool RenameCanKeepEverything(int folder, const QByteArray& name, const struct stat& existing) {
    const uid_t user = ::geteuid();
    struct stat folderStatus {};
    if (existing.st_nlink != 1 || ::fstat(folder, &folderStatus) != 0) {
        return false;
    }
    if (user != 0) {
        const bool ownerKept = existing.st_uid == user && InGroups(existing.st_gid);
        const bool stickyRefuses = (folderStatus.st_mode & S_ISVTX) && existing.st_uid != user &&
                                   folderStatus.st_uid != user;
        if (!ownerKept || stickyRefuses) {
            return false;
        }
    }
    const long longestName = ::fpathconf(folder, _PC_NAME_MAX);
    const qsizetype hiddenLength = FsHiddenPrefix(name).size() + kFsHiddenSuffixLength;
    return longestName < 0 || hiddenLength <= longestName;
}

std::optional<QByteArray> AttributeOf(int fd, const QByteArray& attribute) {
    const ssize_t length = ::fgetxattr(fd, attribute.constData(), nullptr, 0);
    if (length < 0) {
        return std::nullopt;
    }
    QByteArray value(length, Qt::Uninitialized);
    if (::fgetxattr(fd, attribute.constData(), value.data(), size_t(value.size())) != length) {
        return std::nullopt;
    }
    return value;
}

// Gives the new file the old one's extended attributes, the ACL among them (it is the attribute
// system.posix_acl_access). False when one of them cannot be given; one that the system gives
// every new file (a security label) may be refused but be there already.
bool CopyAttributes(int from, int to) {
    const ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size <= 0) {
        return size == 0 || errno == ENOTSUP;
    }
    QByteArray names(size, Qt::Uninitialized);
    const ssize_t listed = ::flistxattr(from, names.data(), size_t(names.size()));
    if (listed < 0) {
        return false;
    }
    names.truncate(listed);
    for (const QByteArray& attribute : names.split('\0')) {
        if (attribute.isEmpty()) {
            continue;
        }
        const std::optional<QByteArray> value = AttributeOf(from, attribute);
        if (!value) {
            return false;
        }
        const bool given = ::fsetxattr(to, attribute.constData(), value->constData(),
                                       size_t(value->size()), 0) == 0;
        if (!given && AttributeOf(to, attribute) != value) {
            return false;
        }
    }
    return true;
}

// Gives the new file the old one's owner and group; false when the system refuses.
bool TakeOwner(int fd, const struct stat& existing) {
    struct stat made {};
    if (::fstat(fd, &made) != 0) {
        return false;
    }
    return (made.st_uid == existing.st_uid && made.st_gid == existing.st_gid) ||
           ::fchown(fd, existing.st_uid, existing.st_gid) == 0;
}

// Backups in the state folder that saves which were cut off left there.
void RemoveLeftoverBackups() {
    if (const FsResult<FsDescriptor> state = FsOpenFolder(FsStateFolderPath().Bytes())) {
        FsRemoveLeftovers(state->Get(), FsHiddenPrefix(kBackupName));
    }
}

// --- Writing in place ----------------------------------------------------------------------------

// A copy of the old content, kept until the new content is on the disk, so that a failed write
// can put it back. It lies beside the file, or, where the folder takes no new file (or no name
// that long), in the user's state folder.
struct Backup {
    FsDescriptor folder;
    FsNewFile made;
    NativePath path;  // for the user, when it has to be kept
};

void RemoveBackup(Backup& backup) {
    FsDiscardNewFile(backup.folder.Get(), backup.made);
    static_cast<void>(FsSyncFolder(backup.folder.Get()));  // the copy is of no use any more
}

FsResult<Backup> CreateBackupIn(FsResult<FsDescriptor> folder, const QByteArray& name,
                                const NativePath& folderPath) {
    if (!folder) {
        return folder.Error();
    }
    FsResult<FsNewFile> made = FsCreateHiddenFile(folder->Get(), name);
    if (!made) {
        return made.Error();
    }
    NativePath path = folderPath.Joined(made->hiddenName, FsDecodeName(made->hiddenName));
    return Backup{std::move(*folder), std::move(*made), std::move(path)};
}

FsResult<Backup> BackupFailure(const QString& reason) {
    return FsError{QStringLiteral("no backup copy of it could be made: ") + reason};
}

FsResult<Backup> MakeBackup(int folder, const QByteArray& name, const NativePath& folderPath,
                            int fd) {
    FsDescriptor beside(::dup(folder));
    FsResult<Backup> backup =
        beside.IsOpen() ? CreateBackupIn(std::move(beside), name, folderPath) : FsErrnoError();
    if (!backup) {
        const NativePath state = FsStateFolder();
        backup = CreateBackupIn(FsOpenFolder(state.Bytes()), kBackupName, state);
    }
    if (!backup) {
        return BackupFailure(backup.Reason());
    }
    FsResult<> copied = CopyContent(fd, backup->made.file.Get());
    if (copied) {
        copied = FsMakeDurable(backup->made.file.Get());
    }
    if (copied) {
        copied = FsSyncFolder(backup->folder.Get());
    }
    if (!copied) {
        RemoveBackup(*backup);
        return BackupFailure(copied.Reason());
    }
    return backup;
}

// Puts the old content back after a failed write; what became of it, for the message.
QString PutBack(int fd, Backup& backup) {
    if (Empty(fd) && CopyContent(backup.made.file.Get(), fd) && FsSync(fd) == 0) {
        RemoveBackup(backup);
        return QStringLiteral("; the earlier content of the file was put back");
    }
    return QStringLiteral("; the earlier content of the file is kept in \"%1\"")
        .arg(backup.path.Text());
}

// Writes the new content into the file itself, which keeps everything it has, after a backup
// copy of its old content.
FsResult<> WriteInPlace(int folder, const QByteArray& name, const NativePath& folderPath,
                        const struct stat& existing, const FileContentWriter& writeContent) {
    const FsDescriptor file(::openat(folder, name.constData(),
                                     O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat opened {};
    if (!file.IsOpen() || ::fstat(file.Get(), &opened) != 0) {
        return FsErrnoError();
    }
    if (!SameFile(opened, existing)) {
        return FsError{QStringLiteral("the file was replaced while it was being saved")};
    }
    FsResult<Backup> backup = MakeBackup(folder, name, folderPath, file.Get());
    if (!backup) {
        return backup.Error();
    }
    FsResult<> written = Empty(file.Get());
    try {
        if (written) {
            written = writeContent(file.Get());
        }
    } catch (...) {
        PutBack(file.Get(), *backup);
        throw;
    }
    if (written) {
        written = FsMakeDurable(file.Get());
    }
    if (!written) {
        return FsError{written.Reason() + PutBack(file.Get(), *backup), written.Code()};
    }
    RemoveBackup(*backup);
    return FsDone{};
}

// --- Replacing ---------------------------------------------------------------------------------

// How a replacement that keeps everything went: done or failed (with its reason), or to be made
// in place instead.
struct Replacement {
    enum class Way { Done, InPlace };
    Way way = Way::InPlace;
    std::optional<FsNewFile> written;  // InPlace: the new content, where it was written already
};

Replacement InPlace() {
    return {};
}

// A new file that takes over the old one's owner, group, mode and attributes, written and
// renamed into place. InPlace where it cannot take them over or the folder takes no new file or
// refuses the rename.
FsResult<Replacement> ReplaceKeeping(int folder, const QByteArray& name,
                                     const struct stat& existing,
                                     const FileContentWriter& writeContent) {
    const FsDescriptor old(::openat(folder, name.constData(),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat opened {};
    if (!old.IsOpen() || ::fstat(old.Get(), &opened) != 0) {
        return FsErrnoError();
    }
    FsResult<FsNewFile> newFile = FsCreateNewFile(folder, name);
    if (!newFile) {
        return InPlace();
    }
    const int fd = newFile->file.Get();
    if (!SameFile(opened, existing) || !TakeOwner(fd, existing)) {
        FsDiscardNewFile(folder, *newFile);
        return InPlace();
    }
    if (::fchmod(fd, existing.st_mode & kPermissionBits) != 0) {
        const FsError failed = FsErrnoError();
        FsDiscardNewFile(folder, *newFile);
        return failed;
    }
    if (!CopyAttributes(old.Get(), fd)) {
        FsDiscardNewFile(folder, *newFile);
        return InPlace();
    }
    if (const FsResult<> filled = FillNewFile(folder, *newFile, writeContent); !filled) {
        return filled.Error();
    }
    if (const FsResult<> placed = FsPlaceReplacing(folder, *newFile, name); !placed) {
        const int code = placed.Code();
        if (code == EPERM || code == EACCES || code == ENAMETOOLONG) {
            return Replacement{Replacement::Way::InPlace, std::move(*newFile)};
        }
        FsDiscardNewFile(folder, *newFile);
        return placed.Error();
    }
    if (const FsResult<> synced = FsSyncFolder(folder); !synced) {
        return synced.Error();
    }
    return Replacement{Replacement::Way::Done, std::nullopt};
}

FsResult<> SaveNewFile(int folder, const QByteArray& name, const FileContentWriter& writeContent) {
    FsResult<FsNewFile> newFile = FsCreateNewFile(folder, name);
    if (!newFile) {
        return newFile.Error();
    }
    if (::fchmod(newFile->file.Get(), NewFileMode()) != 0) {
        const FsError failed = FsErrnoError();
        FsDiscardNewFile(folder, *newFile);
        return failed;
    }
    if (FsResult<> filled = FillNewFile(folder, *newFile, writeContent); !filled) {
        return filled;
    }
    // Linked straight to its name where it has none yet, so a long name needs no longer one.
    FsResult<> placed = FsPlaceWhereFree(folder, *newFile, name);
    if (!placed && placed.Code() == EEXIST) {
        placed = FsPlaceReplacing(folder, *newFile, name);
    }
    if (!placed) {
        FsDiscardNewFile(folder, *newFile);
        return placed;
    }
    return FsSyncFolder(folder);
}

}  // namespace

FsResult<> FsWriteFileAtomically(const NativePath& path, const QByteArray& content) {
    return FsWriteFileAtomically(
        path, [&content](int fd) { return FsWriteAll(fd, content.constData(), content.size()); });
}

FsResult<> FsWriteFileAtomically(const NativePath& path, const FileContentWriter& writeContent) {
    FsResult<FsPlace> place = FsOpenPlace(path.Bytes());
    if (!place) {
        return place.Error();
    }
    const int folder = place->folder.Get();
    FsRemoveLeftovers(folder, FsHiddenPrefix(place->name));
    const FsResult<mode_t> mode = ReplacedFileMode(folder, place->name);
    if (!mode) {
        return mode.Error();
    }
    FsResult<FsNewFile> newFile = FsCreateNewFile(folder, place->name);
    if (!newFile) {
        return newFile.Error();
    }
    if (::fchmod(newFile->file.Get(), *mode) != 0) {
        const FsError failed = FsErrnoError();
        FsDiscardNewFile(folder, *newFile);
        return failed;
    }
    if (FsResult<> filled = FillNewFile(folder, *newFile, writeContent); !filled) {
        return filled;
    }
    return PlaceAndSync(folder, *newFile, place->name);
}

FsResult<> FsSaveFile(const NativePath& path, const FileContentWriter& writeContent) {
    const FsResult<NativePath> target = FollowLinks(path);
    if (!target) {
        return target.Error();
    }
    FsResult<FsPlace> place = FsOpenPlace(target->Bytes());
    if (!place) {
        return place.Error();
    }
    const int folder = place->folder.Get();
    const QByteArray& name = place->name;
    const NativePath folderPath = FolderOf(*target);
    FsRemoveLeftovers(folder, FsHiddenPrefix(name));
    RemoveLeftoverBackups();
    struct stat existing {};
    if (::fstatat(folder, name.constData(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return SaveNewFile(folder, name, writeContent);
        }
        return FsErrnoError();
    }
    if (!S_ISREG(existing.st_mode)) {
        return FsError{S_ISDIR(existing.st_mode) ? QStringLiteral("it is a folder")
                                                 : QStringLiteral("it is not a regular file")};
    }
    if (FsResult<> writable = CheckWritable(folder, name, existing); !writable) {
        return writable;
    }
    std::optional<FsNewFile> written;
    if (RenameCanKeepEverything(folder, name, existing)) {
        FsResult<Replacement> replaced = ReplaceKeeping(folder, name, existing, writeContent);
        if (!replaced) {
            return replaced.Error();
        }
        if (replaced->way == Replacement::Way::Done) {
            return FsDone{};
        }
        written = std::move(replaced->written);
    }
    if (!written) {
        return WriteInPlace(folder, name, folderPath, existing, writeContent);
    }
    const int content = written->file.Get();
    FsResult<> saved = WriteInPlace(folder, name, folderPath, existing,
                                    [content](int fd) { return CopyContent(content, fd); });
    FsDiscardNewFile(folder, *written);
    return saved;
}
