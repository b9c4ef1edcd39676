#include "FilePlacing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>
#include <QRandomGenerator>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int kAttempts = 100;  // hidden names tried before giving up

std::atomic<FsSyncCall> syncCall{nullptr};

timespec Now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// What a file must be older than to count as left by a run that has ended.
const timespec kStartOfThisProcess = Now();

bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

QByteArray RandomSuffix() {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray suffix(kFsHiddenSuffixLength, Qt::Uninitialized);
    for (char& letter : suffix) {
        letter = kLetters[QRandomGenerator::system()->bounded(int(sizeof kLetters - 1))];
    }
    return suffix;
}

bool TemporaryFilesUnsupported(int error) {
    // EISDIR: a kernel that does not know O_TMPFILE takes it for O_DIRECTORY.
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// A hidden name of its own beside `name` for what `make` creates under it (false with EEXIST
// when the name is taken, and a new one is tried).
template <typename Make>
FsResult<QByteArray> UnderHiddenName(const QByteArray& name, Make make) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const QByteArray hidden = FsHiddenPrefix(name) + RandomSuffix();
        if (make(hidden)) {
            return hidden;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    return FsErrnoError();
}

// Links the open file without a name to `name`, through /proc, which every user may, or else
// through the descriptor itself, which needs a privilege.
bool LinkUnnamed(int fd, int folder, const QByteArray& name) {
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    if (::linkat(AT_FDCWD, self.constData(), folder, name.constData(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    if (errno != ENOENT) {
        return false;
    }
    return ::linkat(fd, "", folder, name.constData(), AT_EMPTY_PATH) == 0;
}

// Closes a duplicate of `fd`, which gives the file system's last word on what was written to
// the file while the file stays open.
FsResult<> CloseDuplicate(int fd) {
    FsDescriptor duplicate(::dup(fd));
    if (!duplicate.IsOpen()) {
        return FsErrnoError();
    }
    return duplicate.Close();
}

}  // namespace

FsDescriptor::~FsDescriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

FsDescriptor& FsDescriptor::operator=(FsDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.Release();
    }
    return *this;
}

int FsDescriptor::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

FsResult<> FsDescriptor::Close() {
    // The descriptor is gone after an interrupted close too; only a real failure counts.
    if (::close(Release()) == 0 || errno == EINTR) {
        return FsDone{};
    }
    return FsErrnoError();
}

FsResult<FsDescriptor> FsOpenFolder(const QByteArray& path) {
    QByteArray rest = path;
    while (rest.size() > 1 && rest.endsWith('/')) {
        rest.chop(1);
    }
    if (rest.size() < PATH_MAX) {
        FsDescriptor folder(::open(rest.constData(), kFolderFlags));
        if (!folder.IsOpen()) {
            return FsErrnoError();
        }
        return folder;
    }
    FsDescriptor current;
    while (!rest.isEmpty()) {
        qsizetype end = rest.size();
        if (end >= PATH_MAX) {
            end = rest.lastIndexOf('/', PATH_MAX - 1);
            if (end <= 0) {
                errno = ENAMETOOLONG;
                return FsErrnoError();
            }
        }
        const QByteArray part = rest.left(end);
        FsDescriptor next(
            ::openat(current.IsOpen() ? current.Get() : AT_FDCWD, part.constData(), kFolderFlags));
        if (!next.IsOpen()) {
            return FsErrnoError();
        }
        current = std::move(next);
        rest = rest.mid(end + 1);
    }
    return current;
}

FsResult<FsPlace> FsOpenPlace(const QByteArray& path) {
    const qsizetype separator = path.lastIndexOf('/');
    const QByteArray folder = separator < 0 ? QByteArray(".") : path.left(qMax(separator, 1));
    FsResult<FsDescriptor> opened = FsOpenFolder(folder);
    if (!opened) {
        return opened.Error();
    }
    const QByteArray name = path.mid(separator + 1);
    if (name.isEmpty()) {
        errno = EISDIR;
        return FsErrnoError();
    }
    return FsPlace{std::move(*opened), name};
}

QByteArray FsHiddenPrefix(const QByteArray& name) {
    return '.' + name + '.';
}

FsResult<FsNewFile> FsCreateHiddenFile(int folder, const QByteArray& name) {
    FsNewFile made;
    const FsResult<QByteArray> hidden = UnderHiddenName(name, [&](const QByteArray& h) {
        made.file = FsDescriptor(::openat(
            folder, h.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return made.file.IsOpen();
    });
    if (!hidden) {
        return hidden.Error();
    }
    made.hiddenName = *hidden;
    // Made just now under a name of its own, so the lock is granted at once; the leftovers of
    // other runs that are removed were all made before those runs started.
    ::flock(made.file.Get(), LOCK_EX | LOCK_NB);
    return made;
}

FsResult<FsNewFile> FsCreateNewFile(int folder, const QByteArray& name) {
    FsNewFile made{FsDescriptor(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)), {}};
    if (!made.file.IsOpen()) {
        if (TemporaryFilesUnsupported(errno)) {
            return FsCreateHiddenFile(folder, name);
        }
        return FsErrnoError();
    }
    // It may be given a hidden name before its own, and is a held file's from the start.
    ::flock(made.file.Get(), LOCK_EX | LOCK_NB);
    return made;
}

FsResult<> FsPlaceReplacing(int folder, FsNewFile& newFile, const QByteArray& name) {
    if (newFile.hiddenName.isEmpty()) {
        const FsResult<QByteArray> hidden = UnderHiddenName(
            name, [&](const QByteArray& h) { return LinkUnnamed(newFile.file.Get(), folder, h); });
        if (!hidden) {
            return hidden.Error();
        }
        newFile.hiddenName = *hidden;
    }
    if (::renameat(folder, newFile.hiddenName.constData(), folder, name.constData()) != 0) {
        return FsErrnoError();
    }
    newFile.hiddenName.clear();
    return FsDone{};
}

FsResult<> FsPlaceWhereFree(int folder, FsNewFile& newFile, const QByteArray& name) {
    if (newFile.hiddenName.isEmpty()) {
        if (!LinkUnnamed(newFile.file.Get(), folder, name)) {
            return FsErrnoError();
        }
        return FsDone{};
    }
    if (::linkat(folder, newFile.hiddenName.constData(), folder, name.constData(), 0) != 0) {
        return FsErrnoError();
    }
    FsDiscardNewFile(folder, newFile);
    return FsDone{};
}

void FsDiscardNewFile(int folder, FsNewFile& newFile) {
    if (!newFile.hiddenName.isEmpty()) {
        ::unlinkat(folder, newFile.hiddenName.constData(), 0);
        newFile.hiddenName.clear();
    }
}

bool FsNameIsFile(int folder, const QByteArray& name, int fd) {
    struct stat named {};
    struct stat open {};
    return ::fstatat(folder, name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

int FsSync(int fd) {
    const FsSyncCall call = syncCall.load(std::memory_order_relaxed);
    return call ? call(fd) : ::fsync(fd);
}

void FsSetSyncCall(FsSyncCall call) {
    syncCall.store(call, std::memory_order_relaxed);
}

FsResult<> FsSyncFolder(int folder) {
    // A file system that cannot sync a folder says so with EINVAL; there is nothing to wait for.
    if (FsSync(folder) == 0 || errno == EINVAL) {
        return FsDone{};
    }
    return FsErrnoError();
}

FsResult<> FsMakeDurable(int fd) {
    if (FsSync(fd) != 0) {
        return FsErrnoError();
    }
    return CloseDuplicate(fd);
}

bool FsTryLock(int fd) {
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

void FsRemoveLeftovers(int folder, const QByteArray& prefix) {
    const int listed = ::openat(folder, ".", kFolderFlags);
    DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!listing) {
        if (listed >= 0) {
            ::close(listed);
        }
        return;
    }
    const uid_t user = ::geteuid();
    while (const dirent* entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        struct stat status {};
        if (!name.startsWith(prefix) || name.size() != prefix.size() + kFsHiddenSuffixLength ||
            ::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode) || status.st_uid != user ||
            !Before(status.st_mtim, kStartOfThisProcess)) {
            continue;
        }
        const FsDescriptor file(::openat(
            folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (file.IsOpen() && FsTryLock(file.Get()) && FsNameIsFile(folder, name, file.Get())) {
            ::unlinkat(folder, entry->d_name, 0);
        }
    }
    ::closedir(listing);
}

FsError FsErrnoError() {
    const int code = errno;
    return {QString::fromLocal8Bit(std::strerror(code)), code};
}
