// Files the tool makes in shared folders and holds while it works with them.

#include "FileSystem.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <thread>

#include "FilePlacing.h"

namespace {

// Spent only when the name turned out to belong to another file; waiting for a holder spends none
// of them.
constexpr int kAttempts = 100;  // times a name is looked at again after it changed meanwhile
constexpr std::chrono::milliseconds kHolderPollInterval(50);
// O_NOFOLLOW makes a link fail with ELOOP, which TakeName tells apart from a missing file;
// O_NONBLOCK keeps the open from waiting on a named pipe without a writer.
constexpr int kOpenExisting = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// The folder's descriptor and the name are kept rather than the path, so that checking or deleting
// the file still works in the same folder after a folder above it was renamed. The entry owns both
// descriptors.
struct HeldFile {
    FsDescriptor folder;
    QByteArray name;
    FsDescriptor file;
};

using HeldFiles = std::map<QByteArray, HeldFile>;

// The table of held files, keyed by the bytes of the path each was placed under. No mutex guards
// it, so the functions that use it must not run on two threads at once.
HeldFiles& Held() {
    static HeldFiles held;
    return held;
}

// The file this process holds that `status` describes, whatever path it was held under.
HeldFiles::iterator HeldAs(const struct stat& status) {
    HeldFiles& held = Held();
    for (auto it = held.begin(); it != held.end(); ++it) {
        // Device and inode identify a file under any spelling of its path and any hard link. The
        // held descriptor keeps the inode in use, so its number cannot pass to a new file
        // meanwhile.
        struct stat own {};
        if (::fstat(it->second.file.Get(), &own) == 0 && own.st_dev == status.st_dev &&
            own.st_ino == status.st_ino) {
            return it;
        }
    }
    return held.end();
}

// Deletes a held file, unless its name was given to another file meanwhile, and lets it go.
void DeleteHeld(HeldFiles::iterator held) {
    HeldFile& file = held->second;
    if (FsNameIsFile(file.folder.Get(), file.name, file.file.Get())) {
        ::unlinkat(file.folder.Get(), file.name.constData(), 0);
        static_cast<void>(FsSyncFolder(file.folder.Get()));  // gone either way
    }
    // Erasing comes last because `file` refers into this entry, which dies here.
    Held().erase(held);
}

// A user without an entry gives a return of 0 with `found` null, so both are tested: user number
// 1005 then reads "the user 1005". The name lies in `buffer` and is copied out before that goes.
QString OwnerName(uid_t owner) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(owner, &entry, buffer, sizeof buffer, &found) == 0 && found) {
        return QString::fromLocal8Bit(found->pw_name);
    }
    return QStringLiteral("the user %1").arg(owner);
}

FsPlacement Placed() {
    return {FsPlacement::Outcome::Placed, {}};
}

FsPlacement Failed(const QString& reason) {
    return {FsPlacement::Outcome::Failed, reason};
}

FsPlacement Failed(const FsError& error) {
    return Failed(error.reason);
}

// Writes the content into the new file with its mode and makes it durable.
FsResult<> WriteDurably(int fd, const QByteArray& content, mode_t mode) {
    if (FsResult<> written = FsWriteAll(fd, content.constData(), content.size()); !written) {
        return written;
    }
    // Set on the descriptor after creation, so the umask takes nothing from the mode.
    if (::fchmod(fd, mode) != 0) {
        return FsErrnoError();
    }
    return FsMakeDurable(fd);
}

// Both tests are needed: for root the access check passes even on a file of mode 0444, where 0444
// & 0222 is 0; a file of mode 0644 keeps 0200 there, and the access check then says whether this
// user may write it.
bool IsReadOnly(int folder, const QByteArray& name, const struct stat& status) {
    return (status.st_mode & 0222) == 0 || ::faccessat(folder, name.constData(), W_OK, 0) != 0;
}

// Gives the new file the name: where nothing has it, or in place of a link, or of a file that no
// other process holds (waited for until `deadline`) and that `replaceable` accepts.
FsPlacement TakeName(int folder, const QByteArray& name, FsNewFile& newFile,
                     const FsContentTest& replaceable,
                     std::chrono::steady_clock::time_point deadline) {
    // Each round opens the name afresh, since a holder may have replaced or deleted its file
    // meanwhile. The count bounds rounds in which the name changed, the deadline those spent on a
    // lock.
    for (int attempt = 0; attempt < kAttempts;) {
        const FsDescriptor existing(::openat(folder, name.constData(), kOpenExisting));
        if (!existing.IsOpen()) {
            const FsError missing = FsErrnoError();
            if (missing.code != ENOENT && missing.code != ELOOP) {
                return Failed(missing);
            }
            // Nothing has the name, or a link that is replaced, never followed.
            const FsResult<> placed = missing.code == ENOENT
                                          ? FsPlaceWhereFree(folder, newFile, name)
                                          : FsPlaceReplacing(folder, newFile, name);
            if (placed) {
                return Placed();
            }
            // Somebody took the free name between the open and the placing, so what lies there now
            // is looked at from the start.
            if (missing.code == ENOENT && placed.Code() == EEXIST) {
                ++attempt;
                continue;
            }
            return Failed(placed.Error());
        }
        struct stat status {};
        if (::fstat(existing.Get(), &status) != 0) {
            return Failed(FsErrnoError());
        }
        if (S_ISDIR(status.st_mode)) {
            return Failed(QStringLiteral("a folder of that name is in the way"));
        }
        if (!S_ISREG(status.st_mode)) {
            return Failed(
                QStringLiteral("a file of that name that is not a regular file is in the way"));
        }
        // A file this process holds already is known by its identity and needs no second lock.
        const HeldFiles::iterator own = HeldAs(status);
        if (own == Held().end() && !FsTryLock(existing.Get())) {
            // Tested after the lock was tried, so a wait of 0 still gets one try. With a wait of
            // 120 ms the tries come at about 0, 50, 100 and 150 ms, and the last one gives up.
            if (std::chrono::steady_clock::now() >= deadline) {
                return {FsPlacement::Outcome::Held, OwnerName(status.st_uid)};
            }
            std::this_thread::sleep_for(kHolderPollInterval);
            continue;
        }
        // The lock is on the file that was opened, which may have lost its name before the lock
        // was won; its content would then say nothing about the file now in the way.
        if (!FsNameIsFile(folder, name, existing.Get())) {
            ++attempt;
            continue;
        }
        const FsResult<QByteArray> content =
            FsReadOpenFile(existing.Get(), status.st_size, kFsMaxHeldFileBytes);
        // Content that cannot be read counts as not replaceable. This comes before the read-only
        // test, so a foreign file is reported as such whatever its mode.
        if (!content || !replaceable(*content)) {
            return {FsPlacement::Outcome::NotReplaceable, {}};
        }
        if (IsReadOnly(folder, name, status)) {
            return Failed(QStringLiteral("a read-only file of that name is in the way"));
        }
        if (const FsResult<> placed = FsPlaceReplacing(folder, newFile, name); !placed) {
            return Failed(placed.Error());
        }
        // Let go only once the new file has the name, so a failed replacement keeps the old hold.
        // The entry may stand under another path, where the caller's new entry would not overwrite
        // it.
        if (own != Held().end()) {
            Held().erase(own);
        }
        return Placed();
    }
    return Failed(QStringLiteral("other files took its name again and again while it was made"));
}

}  // namespace

// The content is written in full under a name of its own before TakeName gives it the real one, so
// nobody can open a half-written file at `path`.
FsPlacement FsPlaceHeldFile(const NativePath& path, const QByteArray& content, mode_t mode,
                            const FsContentTest& replaceable, std::chrono::milliseconds wait) {
    FsResult<FsPlace> place = FsOpenPlace(path.Bytes());
    if (!place) {
        return Failed(place.Error());
    }
    const int folder = place->folder.Get();
    FsRemoveLeftovers(folder, FsHiddenPrefix(place->name));
    FsResult<FsNewFile> newFile = FsCreateNewFile(folder, place->name);
    if (!newFile) {
        return Failed(newFile.Error());
    }
    if (const FsResult<> written = WriteDurably(newFile->file.Get(), content, mode); !written) {
        FsDiscardNewFile(folder, *newFile);
        return Failed(written.Error());
    }
    // The wait starts here, after the writing, so a slow disk does not shorten it.
    const FsPlacement placed = TakeName(folder, place->name, *newFile, replaceable,
                                        std::chrono::steady_clock::now() + wait);
    if (placed.outcome != FsPlacement::Outcome::Placed) {
        FsDiscardNewFile(folder, *newFile);
        return placed;
    }
    // Whoever can write the folder may put another file under the name at any moment; the run
    // must not go on with one that is not its own.
    if (!FsNameIsFile(folder, place->name, newFile->file.Get())) {
        return Failed(QStringLiteral("another file took its name while it was made"));
    }
    if (const FsResult<> synced = FsSyncFolder(folder); !synced) {
        return Failed(synced.Error());
    }
    // Entered only when every step succeeded; the map takes over both descriptors, and an older
    // entry of the same path is let go by the assignment.
    Held()[path.Bytes()] =
        HeldFile{std::move(place->folder), place->name, std::move(newFile->file)};
    return placed;
}

// Looks up the path's bytes only, so the path must be spelled as it was for FsPlaceHeldFile.
bool FsHeldFileIsInPlace(const NativePath& path) {
    const auto held = Held().find(path.Bytes());
    return held != Held().end() &&
           FsNameIsFile(held->second.folder.Get(), held->second.name, held->second.file.Get());
}

void FsDeleteUnheldFile(const NativePath& path, const FsContentTest& deletable) {
    // The process's own file is deleted without asking `deletable`. When its name went to another
    // file, DeleteHeld leaves that one alone and only lets go.
    if (const auto own = Held().find(path.Bytes()); own != Held().end()) {
        DeleteHeld(own);
        return;
    }
    const FsResult<FsPlace> place = FsOpenPlace(path.Bytes());
    if (!place) {
        return;
    }
    const int folder = place->folder.Get();
    const FsDescriptor existing(::openat(folder, place->name.constData(), kOpenExisting));
    struct stat status {};
    if (!existing.IsOpen() || ::fstat(existing.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return;
    }
    // Catches a held file reached by another spelling of its path.
    if (const auto own = HeldAs(status); own != Held().end()) {
        DeleteHeld(own);
        return;
    }
    // Locked first and checked against the name after, so that the content judged below belongs to
    // the file that still has the name.
    if (!FsTryLock(existing.Get()) || !FsNameIsFile(folder, place->name, existing.Get())) {
        return;
    }
    const FsResult<QByteArray> content =
        FsReadOpenFile(existing.Get(), status.st_size, kFsMaxHeldFileBytes);
    if (content && deletable(*content)) {
        ::unlinkat(folder, place->name.constData(), 0);
        static_cast<void>(FsSyncFolder(folder));  // gone either way
    }
}
