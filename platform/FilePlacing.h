#pragma once

// The steps that the tool's writes into folders share: a folder held open so that every later
// step works on that folder whatever its path comes to name meanwhile, new files made in it
// without a name (or under a hidden name of their own), given their name at the end, the
// folder synced, and the leftovers of runs that were cut off removed.

#include <sys/stat.h>
#include <sys/types.h>
#include <QByteArray>
#include <QString>

#include "FsResult.h"
#include "NativePath.h"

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
    // Closes it now; fails when the close reported a failure (a write that the file system could
    // not finish shows there, on NFS among others).
    FsResult<> Close();

private:
    int fd_ = -1;
};

// The folder that holds a path, opened, and the path's last component.
struct FsPlace {
    FsDescriptor folder;
    QByteArray name;
};

// Opens the folder part of `path` (its own folder for a name without one).
FsResult<FsPlace> FsOpenPlace(const QByteArray& path);
// Opens a folder by a path of any length: a path longer than the system takes in one call is
// opened a part at a time, each relative to the folder before.
FsResult<FsDescriptor> FsOpenFolder(const QByteArray& path);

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
FsResult<FsNewFile> FsCreateNewFile(int folder, const QByteArray& name);
// The same under a hidden name from the start, for a file that has to outlive a run that is
// killed (a backup copy).
FsResult<FsNewFile> FsCreateHiddenFile(int folder, const QByteArray& name);
// Gives the new file the name `name`, replacing whatever has that name (a link there is replaced,
// never followed).
FsResult<> FsPlaceReplacing(int folder, FsNewFile& newFile, const QByteArray& name);
// Gives the new file the name `name` only while nothing has it; fails with the code EEXIST
// otherwise.
FsResult<> FsPlaceWhereFree(int folder, FsNewFile& newFile, const QByteArray& name);
// Removes the hidden name a new file that is given up still has.
void FsDiscardNewFile(int folder, FsNewFile& newFile);

// Whether `name` in the folder, links not followed, is the file open at `fd`.
bool FsNameIsFile(int folder, const QByteArray& name, int fd);
// Makes the folder's changes of names durable: a rename is on the disk only once its folder is.
FsResult<> FsSyncFolder(int folder);

// The one fsync of the file layer, of files and folders alike: the system's own, or the call a
// test watches the syncs through (it calls the system's fsync itself and gives back its result).
// Nothing else of the layer calls fsync, so a test sees every file and folder made durable, and
// in what order with what the names name at the moment.
int FsSync(int fd);
using FsSyncCall = int (*)(int fd);
void FsSetSyncCall(FsSyncCall call);  // nullptr: the system's own

// Removes the files that runs of this user which were cut off left in the folder under hidden
// names that begin with `prefix`: regular files owned by this user, made before this process
// started and held by no process (no lock on them).
void FsRemoveLeftovers(int folder, const QByteArray& prefix);

// Reads the open file from where it stands to its end, which may lie past the `expected` size it
// had a moment ago, but no more than `maxBytes`; fails when it is larger or cannot be read.
FsResult<QByteArray> FsReadOpenFile(int fd, qint64 expected, qint64 maxBytes);
// Makes what was written into the open file durable: on the disk (fsync), and with the file
// system's last word on it (NFS, among others, reports a failed write only when a descriptor of
// the file is closed), while the file stays open.
FsResult<> FsMakeDurable(int fd);

// Whether the file is locked by another open file (another run): tried without waiting.
bool FsTryLock(int fd);

// Where FsStateFolder is, without making it.
NativePath FsStateFolderPath();
