#include "DocumentIdentity.h"

#include "FileNames.h"
#include "MirrowDocumentFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <climits>
#include <cstdlib>
#include <mutex>

namespace {

constexpr QChar kKeySeparator = QLatin1Char(':');

struct Mount {
    QString device;  // "major:minor"
    QString root;    // the folder of its file system that it shows
    QString point;   // where it shows it
};

// "/" joined with a path below it, or the path itself.
QString Below(const QString& folder, const QString& rest) {
    if (rest.isEmpty()) {
        return folder;
    }
    return folder == QLatin1String("/") ? rest : folder + rest;
}

// What follows `folder` in `path` ("" or "/a/b"); `path` must be at or below it.
QString RestBelow(const QString& path, const QString& folder) {
    return folder == QLatin1String("/") ? (path == folder ? QString() : path)
                                        : path.mid(folder.size());
}

// mountinfo writes a space, tab, newline and backslash of a path as \ and three octal digits.
QByteArray Unescape(const QByteArray& field) {
    QByteArray bytes;
    bytes.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                bytes.append(char(code));
                i += 3;
                continue;
            }
        }
        bytes.append(field[i]);
    }
    return bytes;
}

bool SameFile(const QString& first, const QString& second) {
    struct stat a {};
    struct stat b {};
    return ::stat(FsEncodeName(first).constData(), &a) == 0 &&
           ::stat(FsEncodeName(second).constData(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// The mounts of this process, read again whenever the kernel says they changed, and the
// canonical folders found so far.
class MountTable {
public:
    static MountTable& Instance() {
        static MountTable table;
        return table;
    }

    QString CanonicalFolder(const QString& resolved) {
        const std::lock_guard lock(mutex_);
        ReadAgainIfChanged();
        const auto known = canonical_.constFind(resolved);
        if (known != canonical_.cend()) {
            return known.value();
        }
        const QString folder = Find(resolved);
        canonical_.insert(resolved, folder);
        return folder;
    }

private:
    MountTable() {
        fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        Read();
    }
    ~MountTable() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // The kernel marks the open file with POLLPRI once the mounts change.
    void ReadAgainIfChanged() {
        pollfd watched{fd_, POLLPRI, 0};
        if (fd_ < 0 || (::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLPRI | POLLERR)))) {
            Read();
        }
    }

    void Read() {
        mounts_.clear();
        canonical_.clear();
        QFile file(QStringLiteral("/proc/self/mountinfo"));
        if (!file.open(QIODevice::ReadOnly)) {
            return;
        }
        // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw"
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() >= 5) {
                mounts_.append({QString::fromLatin1(fields[2]), FsDecodeName(Unescape(fields[3])),
                                FsDecodeName(Unescape(fields[4]))});
            }
        }
    }

    // The mount through which `resolved` is reached: the deepest mount point above it, and of
    // several on one point the last, which hides the others.
    const Mount* Reaching(const QString& resolved) const {
        const Mount* found = nullptr;
        for (const Mount& mount : mounts_) {
            if (IsAtOrBelow(resolved, mount.point) &&
                (!found || mount.point.size() >= found->point.size())) {
                found = &mount;
            }
        }
        return found;
    }

    QString Find(const QString& resolved) const {
        const Mount* reaching = Reaching(resolved);
        if (!reaching) {
            return resolved;
        }
        // The folder as its file system knows it, then every place where a mount shows it.
        const QString inFileSystem = Below(reaching->root, RestBelow(resolved, reaching->point));
        // In the order the mounts were made (mountinfo lists them so): the first place that still
        // shows the folder names it, and a mount made later never renames it.
        QStringList places;
        for (const Mount& mount : mounts_) {
            if (mount.device == reaching->device && IsAtOrBelow(inFileSystem, mount.root)) {
                places.append(Below(mount.point, RestBelow(inFileSystem, mount.root)));
            }
        }
        if (places.size() < 2) {
            return resolved;
        }
        // A place that another mount covers shows something else: only one that reaches the
        // same folder counts.
        for (const QString& place : places) {
            if (place == resolved || SameFile(place, resolved)) {
                return place;
            }
        }
        return resolved;
    }

    std::mutex mutex_;
    int fd_ = -1;
    QList<Mount> mounts_;
    QHash<QString, QString> canonical_;
};

QString Resolved(const QString& path) {
    char resolved[PATH_MAX];
    if (::realpath(FsEncodeName(path).constData(), resolved) == nullptr) {
        return {};
    }
    return FsDecodeName(resolved);
}

}  // namespace

bool IsAtOrBelow(const QString& path, const QString& folder) {
    if (folder == QLatin1String("/")) {
        return path.startsWith(folder);
    }
    return path.startsWith(folder) &&
           (path.size() == folder.size() || path.at(folder.size()) == QLatin1Char('/'));
}

QString CanonicalPath(const QString& path) {
    const QString resolved = Resolved(path);
    if (resolved.isEmpty()) {
        // Gone, or not there yet: its folder may still be there.
        const QString absolute = AbsoluteCleanPath(path);
        const qsizetype slash = absolute.lastIndexOf(QLatin1Char('/'));
        const QString folder = Resolved(slash > 0 ? absolute.left(slash) : QStringLiteral("/"));
        if (folder.isEmpty()) {
            return absolute;
        }
        return Below(MountTable::Instance().CanonicalFolder(folder), absolute.mid(slash));
    }
    return CanonicalPathOfResolved(resolved);
}

QString CanonicalPathOfResolved(const QString& resolved) {
    const qsizetype slash = resolved.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0) {
        return MountTable::Instance().CanonicalFolder(resolved);
    }
    return MountTable::Instance().CanonicalFolder(resolved.left(slash)) + resolved.mid(slash);
}

QString CanonicalFolder(const QString& folder) {
    const QString resolved = Resolved(folder);
    return resolved.isEmpty() ? QString() : CanonicalFolderOfResolved(resolved);
}

QString CanonicalFolderOfResolved(const QString& resolved) {
    return MountTable::Instance().CanonicalFolder(resolved);
}

int LinkCount(const QString& path) {
    struct stat status {};
    if (::stat(FsEncodeName(path).constData(), &status) != 0) {
        return 0;
    }
    return static_cast<int>(status.st_nlink);
}

bool IsShareRootName(const QString& name) {
    static const QRegularExpression rootName(QStringLiteral("^[A-Za-z0-9._-]{1,64}$"));
    return rootName.match(name).hasMatch();
}

QString KeyOfDocument(const QString& canonicalPath, const QList<ShareRoot>& roots) {
    for (const ShareRoot& root : roots) {
        if (canonicalPath != root.folder && IsAtOrBelow(canonicalPath, root.folder)) {
            return root.name + kKeySeparator +
                   RestBelow(canonicalPath, root.folder).mid(1);  // without its "/"
        }
    }
    return canonicalPath;
}

QString PathOfKey(const QString& key, const QList<ShareRoot>& roots) {
    const qsizetype separator = key.indexOf(kKeySeparator);
    if (key.startsWith(QLatin1Char('/')) || separator < 0) {
        return key;
    }
    const QString name = key.left(separator);
    for (const ShareRoot& root : roots) {
        if (root.name == name) {
            return Below(root.folder, QLatin1Char('/') + key.mid(separator + 1));
        }
    }
    return key;
}
