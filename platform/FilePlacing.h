#pragma once

// The steps that the tool's writes into folders share: a folder held open so that every later
// step works on that folder whatever its path comes to name meanwhile, new files made in it
// without a name (or under a hidden name of their own), given their name at the end, the
// folder synced, and the leftovers of runs that were cut off removed.

#include <sys/stat.h>
#include <sys/types.h>
#include <QByteArray>
#include <QString>
#include <optional>

// A descriptor closed with the object; -1 when it holds none.
class FsDescriptor {
public:
    FsDescriptor() = default;
    explicit FsDescriptor(int fd) : fd_(fd) {}
    ~FsDescriptor();
    FsDescriptor(FsDescriptor&& other) noexcept : fd_(other.Release()) {}
    FsDescriptor& operator=(FsDescriptor&& other) noexcept;
    FsDescriptor(const FsDescriptor&) = delete;
    FsDescriptor& operator=(const FsDescriptor&) = delete;

    int Get() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }
    int Release();
    // Closes it now; false, with errno, when the close reported a failure (a write that the file
    // system could not finish shows there, on NFS among others).
    bool Close();

private:
    int fd_ = -1;
};

// The folder that holds a path, opened, and the path's last component.
struct FsPlace {
    FsDescriptor folder;
    QByteArray name;
};

// Opens the folder part of `path` (its own folder for a name without one); nothing, with errno,
// when it cannot be opened.
std::optional<FsPlace> FsOpenPlace(const QByteArray& path);
// Opens a folder by a path of any length: a path longer than the system takes in one call is
// opened a part at a time, each relative to the folder before. -1, with errno, when it cannot.
int FsOpenFolder(const QByteArray& path);

// The hidden names that the tool gives its files in the making beside `name`: ".name." and six
// characters of its own.
QByteArray FsHiddenPrefix(const QByteArray& name);
inline constexpr int kFsHiddenSuffixLength = 6;

// A file in the making: without a name where the file system allows it (O_TMPFILE), so that a
// run cut off leaves nothing, else under a hidden name of its own. Either way it is locked
// (flock) from the start, so that no other run takes it for a leftover.
struct FsNewFile {
    FsDescriptor file;
    QByteArray hiddenName;  // empty while it has no name
};

// Makes a new file in the folder, beside `name`, readable and writable by its owner only.
std::optional<FsNewFile> FsCreateNewFile(int folder, const QByteArray& name);
// The same under a hidden name from the start, for a file that has to outlive a run that is
// killed (a backup copy).
std::optional<FsNewFile> FsCreateHiddenFile(int folder, const QByteArray& name);
// Gives the new file the name `name`, replacing whatever has that name (a link there is replaced,
// never followed). False, with errno, when it could not.
bool FsPlaceReplacing(int folder, FsNewFile& newFile, const QByteArray& name);
// Gives the new file the name `name` only while nothing has it; false with EEXIST otherwise.
bool FsPlaceWhereFree(int folder, FsNewFile& newFile, const QByteArray& name);
// Removes the hidden name a new file that is given up still has.
void FsDiscardNewFile(int folder, FsNewFile& newFile);

// Whether `name` in the folder, links not followed, is the file open at `fd`.
bool FsNameIsFile(int folder, const QByteArray& name, int fd);
// Makes the folder's changes of names durable: a rename is on the disk only once its folder is.
bool FsSyncFolder(int folder);

// Removes the files that runs of this user which were cut off left in the folder under hidden
// names that begin with `prefix`: regular files owned by this user, made before this process
// started and held by no process (no lock on them).
void FsRemoveLeftovers(int folder, const QByteArray& prefix);

// Reads the open file from where it stands to its end, which may lie past the `expected` size it
// had a moment ago, but no more than `maxBytes`; nothing (with FsLastError) when it is larger or
// cannot be read.
std::optional<QByteArray> FsReadOpenFile(int fd, qint64 expected, qint64 maxBytes);
// Closes a duplicate of `fd`, which gives the file system's last word on what was written to
// the file (NFS reports a failed write there) while the file stays open. False, with errno.
bool FsCloseDuplicate(int fd);

// Whether the file is locked by another open file (another run): tried without waiting.
bool FsTryLock(int fd);

// Where FsStateFolder is, without making it.
QString FsStateFolderPath();

// The reason of errno, in words.
QString FsErrnoReason();
// Sets the reason that FsLastError gives; false.
bool FsFail(const QString& reason);
