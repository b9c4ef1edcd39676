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

bool FailWithErrno() {
    return FsFail(FsErrnoReason());
}

// The usual mode of a new file, as the umask leaves it.
mode_t NewFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// A read-only file is refused, as the tool's home platform refuses to write it, also for a user
// whom the system would let write it all the same (the superuser).
bool CheckWritable(int folder, const QByteArray& name, const struct stat& existing) {
    if ((existing.st_mode & kAnyWrite) == 0) {
        return FsFail(QStringLiteral("the file is read-only"));
    }
    return ::faccessat(folder, name.constData(), W_OK, 0) == 0 || FailWithErrno();
}

// The mode the new file takes: that of the file it replaces, so that a private file stays
// private, or the usual mode where nothing (or only a link, which is replaced) has the name.
std::optional<mode_t> ReplacedFileMode(int folder, const QByteArray& name) {
    struct stat existing {};
    if (::fstatat(folder, name.constData(), &existing, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(existing.st_mode)) {
        return NewFileMode();
    }
    if (!CheckWritable(folder, name, existing)) {
        return std::nullopt;
    }
    return existing.st_mode & kPermissionBits;
}

// Writes the content into the new file and makes it durable; the new file is given up when that
// fails or the writer raises. The reason it failed, or empty.
QString FillNewFile(int folder, FsNewFile& newFile, const FileContentWriter& writeContent) {
    QString reason;
    try {
        reason = writeContent(newFile.file.Get());
    } catch (...) {
        FsDiscardNewFile(folder, newFile);
        throw;
    }
    if (reason.isEmpty() &&
        (::fsync(newFile.file.Get()) != 0 || !FsCloseDuplicate(newFile.file.Get()))) {
        reason = FsErrnoReason();
    }
    if (!reason.isEmpty()) {
        FsDiscardNewFile(folder, newFile);
    }
    return reason;
}

bool PlaceAndSync(int folder, FsNewFile& newFile, const QByteArray& name) {
    if (!FsPlaceReplacing(folder, newFile, name)) {
        FsDiscardNewFile(folder, newFile);
        return FailWithErrno();
    }
    return FsSyncFolder(folder) || FailWithErrno();
}

// Copies the whole content of `from` to the end of `to`.
QString CopyContent(int from, int to) {
    std::vector<char> piece(kCopyPiece);
    for (off_t offset = 0;;) {
        const ssize_t count = ::pread(from, piece.data(), piece.size(), offset);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return FsErrnoReason();
        }
        if (count == 0) {
            return {};
        }
        if (const QString failed = FsWriteAll(to, piece.data(), count); !failed.isEmpty()) {
            return failed;
        }
        offset += count;
    }
}

// Empties the open file for a new content, written from its start.
bool Empty(int fd) {
    return ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// --- Following the links of a path the user chose ------------------------------------------------

QByteArray FolderOf(const QByteArray& path) {
    const qsizetype separator = path.lastIndexOf('/');
    return separator < 0 ? QByteArray(".") : path.left(qMax(separator, 1));
}

// A link is followed when it is the user's own, root's, or the owner's of the folder it lies in,
// as the system itself follows links in folders that everyone may write: a link a teammate
// planted under the report's name does not send the report into another file of the user's.
bool LinkMayBeFollowed(const QByteArray& link, const struct stat& status) {
    struct stat folder {};
    const uid_t user = ::geteuid();
    return status.st_uid == user || status.st_uid == 0 ||
           (::stat(FolderOf(link).constData(), &folder) == 0 && folder.st_uid == status.st_uid);
}

// The path with its links followed to a name that is not a link (which may not exist yet).
std::optional<QByteArray> FollowLinks(QByteArray path) {
    for (int followed = 0; followed < kMostLinksFollowed; ++followed) {
        struct stat status {};
        if (::lstat(path.constData(), &status) != 0) {
            if (errno == ENOENT) {
                return path;
            }
            FailWithErrno();
            return std::nullopt;
        }
        if (!S_ISLNK(status.st_mode)) {
            return path;
        }
        if (!LinkMayBeFollowed(path, status)) {
            FsFail(QStringLiteral("it is a link that another user made, which is not followed"));
            return std::nullopt;
        }
        QByteArray target(PATH_MAX, Qt::Uninitialized);
        const ssize_t length = ::readlink(path.constData(), target.data(), target.size());
        if (length < 0 || length == target.size()) {
            FsFail(length < 0 ? FsErrnoReason() : QStringLiteral("the link is too long"));
            return std::nullopt;
        }
        target.truncate(length);
        path = target.startsWith('/') ? target : FolderOf(path) + '/' + target;
    }
    errno = ELOOP;
    FailWithErrno();
    return std::nullopt;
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
    const FsDescriptor state(FsOpenFolder(FsEncodeName(FsStateFolderPath())));
    if (state.IsOpen()) {
        FsRemoveLeftovers(state.Get(), FsHiddenPrefix(kBackupName));
    }
}

// --- Writing in place ----------------------------------------------------------------------------

// A copy of the old content, kept until the new content is on the disk, so that a failed write
// can put it back. It lies beside the file, or, where the folder takes no new file (or no name
// that long), in the user's state folder.
struct Backup {
    FsDescriptor folder;
    FsNewFile made;
    QString path;  // for the user, when it has to be kept
};

void RemoveBackup(Backup& backup) {
    FsDiscardNewFile(backup.folder.Get(), backup.made);
    FsSyncFolder(backup.folder.Get());
}

std::optional<Backup> CreateBackupIn(FsDescriptor folder, const QByteArray& name,
                                     const QString& folderPath) {
    if (!folder.IsOpen()) {
        return std::nullopt;
    }
    std::optional<FsNewFile> made = FsCreateHiddenFile(folder.Get(), name);
    if (!made) {
        return std::nullopt;
    }
    const QString path = FsJoin(folderPath, FsDecodeName(made->hiddenName));
    return Backup{std::move(folder), std::move(*made), path};
}

std::optional<Backup> MakeBackup(int folder, const QByteArray& name, const QString& folderPath,
                                 int fd) {
    std::optional<Backup> backup = CreateBackupIn(FsDescriptor(::dup(folder)), name, folderPath);
    if (!backup) {
        const QString state = FsStateFolder();
        backup =
            CreateBackupIn(FsDescriptor(FsOpenFolder(FsEncodeName(state))), kBackupName, state);
    }
    if (!backup) {
        FsFail(QStringLiteral("no backup copy of it could be made: ") + FsErrnoReason());
        return std::nullopt;
    }
    QString failed = CopyContent(fd, backup->made.file.Get());
    const int backupFd = backup->made.file.Get();
    if (failed.isEmpty() && (::fsync(backupFd) != 0 || !FsCloseDuplicate(backupFd) ||
                             !FsSyncFolder(backup->folder.Get()))) {
        failed = FsErrnoReason();
    }
    if (!failed.isEmpty()) {
        RemoveBackup(*backup);
        FsFail(QStringLiteral("no backup copy of it could be made: ") + failed);
        return std::nullopt;
    }
    return backup;
}

// Puts the old content back after a failed write; what became of it, for the message.
QString PutBack(int fd, Backup& backup) {
    if (Empty(fd) && CopyContent(backup.made.file.Get(), fd).isEmpty() && ::fsync(fd) == 0) {
        RemoveBackup(backup);
        return QStringLiteral("; the earlier content of the file was put back");
    }
    return QStringLiteral("; the earlier content of the file is kept in \"%1\"").arg(backup.path);
}

// Writes the new content into the file itself, which keeps everything it has, after a backup
// copy of its old content.
bool WriteInPlace(int folder, const QByteArray& name, const QString& folderPath,
                  const struct stat& existing, const FileContentWriter& writeContent) {
    const FsDescriptor file(::openat(folder, name.constData(),
                                     O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat opened {};
    if (!file.IsOpen() || ::fstat(file.Get(), &opened) != 0) {
        return FailWithErrno();
    }
    if (!SameFile(opened, existing)) {
        return FsFail(QStringLiteral("the file was replaced while it was being saved"));
    }
    std::optional<Backup> backup = MakeBackup(folder, name, folderPath, file.Get());
    if (!backup) {
        return false;
    }
    QString reason;
    try {
        reason = Empty(file.Get()) ? writeContent(file.Get()) : FsErrnoReason();
    } catch (...) {
        PutBack(file.Get(), *backup);
        throw;
    }
    if (reason.isEmpty() && (::fsync(file.Get()) != 0 || !FsCloseDuplicate(file.Get()))) {
        reason = FsErrnoReason();
    }
    if (!reason.isEmpty()) {
        return FsFail(reason + PutBack(file.Get(), *backup));
    }
    RemoveBackup(*backup);
    return true;
}

// --- Replacing ---------------------------------------------------------------------------------

enum class Replacement { Done, Failed, InPlace };

// A new file that takes over the old one's owner, group, mode and attributes, written and
// renamed into place. InPlace where it cannot take them over or the folder takes no new file or
// refuses the rename; `written` then holds the new content when it was written already.
Replacement ReplaceKeeping(int folder, const QByteArray& name, const struct stat& existing,
                           const FileContentWriter& writeContent,
                           std::optional<FsNewFile>& written) {
    const FsDescriptor old(::openat(folder, name.constData(),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat opened {};
    if (!old.IsOpen() || ::fstat(old.Get(), &opened) != 0) {
        FailWithErrno();
        return Replacement::Failed;
    }
    std::optional<FsNewFile> newFile = FsCreateNewFile(folder, name);
    if (!newFile) {
        return Replacement::InPlace;
    }
    const int fd = newFile->file.Get();
    if (!SameFile(opened, existing) || !TakeOwner(fd, existing)) {
        FsDiscardNewFile(folder, *newFile);
        return Replacement::InPlace;
    }
    if (::fchmod(fd, existing.st_mode & kPermissionBits) != 0) {
        FailWithErrno();
        FsDiscardNewFile(folder, *newFile);
        return Replacement::Failed;
    }
    if (!CopyAttributes(old.Get(), fd)) {
        FsDiscardNewFile(folder, *newFile);
        return Replacement::InPlace;
    }
    if (const QString reason = FillNewFile(folder, *newFile, writeContent); !reason.isEmpty()) {
        FsFail(reason);
        return Replacement::Failed;
    }
    if (!FsPlaceReplacing(folder, *newFile, name)) {
        if (errno == EPERM || errno == EACCES || errno == ENAMETOOLONG) {
            written = std::move(newFile);
            return Replacement::InPlace;
        }
        FailWithErrno();
        FsDiscardNewFile(folder, *newFile);
        return Replacement::Failed;
    }
    return FsSyncFolder(folder) || FailWithErrno() ? Replacement::Done : Replacement::Failed;
}

bool SaveNewFile(int folder, const QByteArray& name, const FileContentWriter& writeContent) {
    std::optional<FsNewFile> newFile = FsCreateNewFile(folder, name);
    if (!newFile) {
        return FailWithErrno();
    }
    if (::fchmod(newFile->file.Get(), NewFileMode()) != 0) {
        FailWithErrno();
        FsDiscardNewFile(folder, *newFile);
        return false;
    }
    if (const QString reason = FillNewFile(folder, *newFile, writeContent); !reason.isEmpty()) {
        return FsFail(reason);
    }
    // Linked straight to its name where it has none yet, so a long name needs no longer one.
    const bool placed = FsPlaceWhereFree(folder, *newFile, name) ||
                        (errno == EEXIST && FsPlaceReplacing(folder, *newFile, name));
    if (!placed) {
        FailWithErrno();
        FsDiscardNewFile(folder, *newFile);
        return false;
    }
    return FsSyncFolder(folder) || FailWithErrno();
}

}  // namespace

bool FsWriteFileAtomically(const QString& path, const QByteArray& content) {
    return FsWriteFileAtomically(
        path, [&content](int fd) { return FsWriteAll(fd, content.constData(), content.size()); });
}

bool FsWriteFileAtomically(const QString& path, const FileContentWriter& writeContent) {
    std::optional<FsPlace> place = FsOpenPlace(FsEncodeName(path));
    if (!place) {
        return FailWithErrno();
    }
    const int folder = place->folder.Get();
    FsRemoveLeftovers(folder, FsHiddenPrefix(place->name));
    const std::optional<mode_t> mode = ReplacedFileMode(folder, place->name);
    if (!mode) {
        return false;
    }
    std::optional<FsNewFile> newFile = FsCreateNewFile(folder, place->name);
    if (!newFile) {
        return FailWithErrno();
    }
    if (::fchmod(newFile->file.Get(), *mode) != 0) {
        FailWithErrno();
        FsDiscardNewFile(folder, *newFile);
        return false;
    }
    if (const QString reason = FillNewFile(folder, *newFile, writeContent); !reason.isEmpty()) {
        return FsFail(reason);
    }
    return PlaceAndSync(folder, *newFile, place->name);
}

bool FsSaveFile(const QString& path, const FileContentWriter& writeContent) {
    const std::optional<QByteArray> target = FollowLinks(FsEncodeName(path));
    if (!target) {
        return false;
    }
    std::optional<FsPlace> place = FsOpenPlace(*target);
    if (!place) {
        return FailWithErrno();
    }
    const int folder = place->folder.Get();
    const QByteArray& name = place->name;
    const QString folderPath = FsDecodeName(FolderOf(*target));
    FsRemoveLeftovers(folder, FsHiddenPrefix(name));
    RemoveLeftoverBackups();
    struct stat existing {};
    if (::fstatat(folder, name.constData(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? SaveNewFile(folder, name, writeContent) : FailWithErrno();
    }
    if (!S_ISREG(existing.st_mode)) {
        return FsFail(S_ISDIR(existing.st_mode) ? QStringLiteral("it is a folder")
                                                : QStringLiteral("it is not a regular file"));
    }
    if (!CheckWritable(folder, name, existing)) {
        return false;
    }
    std::optional<FsNewFile> written;
    if (RenameCanKeepEverything(folder, name, existing)) {
        switch (ReplaceKeeping(folder, name, existing, writeContent, written)) {
            case Replacement::Done:
                return true;
            case Replacement::Failed:
                return false;
            case Replacement::InPlace:
                break;
        }
    }
    if (!written) {
        return WriteInPlace(folder, name, folderPath, existing, writeContent);
    }
    const int content = written->file.Get();
    const bool saved = WriteInPlace(folder, name, folderPath, existing,
                                    [content](int fd) { return CopyContent(content, fd); });
    FsDiscardNewFile(folder, *written);
    return saved;
}
