#pragma once

// Files and folders whose names are bytes that need not be UTF-8 ("caf\xE9.kpt"), made and read
// with the system's calls on the bytes themselves, so that a fixture does not go through the
// conversions that the tests check.

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QByteArray>
#include <QByteArrayList>
#include <QtGlobal>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

namespace rawnames {

// mkdir -p.
inline void MakeFolders(const QByteArray& path) {
    for (qsizetype slash = path.indexOf('/', 1); slash >= 0; slash = path.indexOf('/', slash + 1)) {
        ::mkdir(path.left(slash).constData(), 0755);
    }
    if (::mkdir(path.constData(), 0755) != 0 && errno != EEXIST) {
        qFatal("cannot make the folder %s", path.toPercentEncoding("/").constData());
    }
}

inline QByteArray WriteFile(const QByteArray& path, const QByteArray& content) {
    MakeFolders(path.left(path.lastIndexOf('/')));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.constData(), size_t(content.size())) != content.size()) {
        qFatal("cannot write %s", path.toPercentEncoding("/").constData());
    }
    ::close(fd);
    return path;
}

// Empty when the file cannot be read.
inline QByteArray ReadFile(const QByteArray& path) {
    QByteArray content;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return content;
    }
    char buffer[4096];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) {
        content.append(buffer, count);
    }
    ::close(fd);
    return content;
}

// The path with links resolved, as the kernel gives it; empty when it cannot be resolved.
inline QByteArray Canonical(const QByteArray& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.constData(), resolved) ? QByteArray(resolved) : QByteArray();
}

// A document of the server's format: its display name and references, written as given.
inline QByteArray WriteDocument(const QByteArray& path, const QByteArray& displayName,
                                const QByteArrayList& references = {}) {
    QByteArray text = "KORVANE-DOCUMENT 1\nName=" + displayName + "\n";
    for (const QByteArray& reference : references) {
        text += "Reference=" + reference + "\n";
    }
    return WriteFile(path, text);
}

// A folder that is removed with everything in it when the object goes; QTemporaryDir cannot
// remove names that are not UTF-8.
class Tree {
public:
    explicit Tree(QByteArray path) : path_(std::move(path)) { MakeFolders(path_); }
    ~Tree() {
        ::nftw(
            path_.constData(),
            [](const char* entry, const struct stat*, int, FTW*) { return ::remove(entry); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    const QByteArray& Path() const { return path_; }

private:
    QByteArray path_;
};

}  // namespace rawnames
