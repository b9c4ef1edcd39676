/*
 * Turns a document file on disk into a checked DocumentFile, and builds the text of one. The path
 * is made absolute and its extension checked, then the file is opened, and its kind, size, bytes,
 * encoding and entries are examined in that order through the one descriptor. A file that fails a
 * step ends in a MirrowError naming the path and the reason. DocumentFolder saves the resolving of
 * links by opening files inside a folder it holds open, and turns to ReadDocumentFile whenever
 * that shortcut does not apply.
 */
#include "MirrowDocumentFile.h"

#include "DocumentIdentity.h"
#include "FileNames.h"
#include "MirrowServer.h"
#include "PrivateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void Refuse(const QString& path, const QString& reason) {
    throw MirrowError(QStringLiteral("Cannot open \"%1\": %2.").arg(path, reason));
}

// Why a path that could not be opened is missing: a link whose target is gone reads as such.
QString MissingReason(const NativePath& path) {
    struct stat link {};
    // Opening reports ENOENT both for a name that is not there and for a link whose target is
    // gone; lstat looks at the link itself and so tells them apart.
    if (::lstat(path.Data(), &link) == 0 && S_ISLNK(link.st_mode)) {
        return QStringLiteral("it is a link to a file that does not exist");
    }
    return QStringLiteral("the file does not exist");
}

// Non-blocking, so that a named pipe or device planted under a document name cannot hang the
// open; such files are refused by type right after.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// A descriptor closed with the object; -1 when nothing was opened.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same number twice, and the second close could hit a file opened since
    // under that number.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

int OpenDocumentPath(const NativePath& path) {
    const int fd = ::open(path.Data(), kOpenFlags);
    if (fd < 0) {
        // Saved at once, because the calls that word the reason, such as lstat, may overwrite
        // errno.
        const int error = errno;
        Refuse(path.Text(), error == ENOENT ? MissingReason(path) : SystemReason(error));
    }
    return fd;
}

// Asks the open descriptor and not the path, so the checks hold for the very file read afterwards.
// The size returned lies between 1 and kMaxDocumentBytes, which bounds the buffer of ReadBounded.
qint64 CheckKindAndSize(const QString& path, int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        Refuse(path, SystemReason(errno));
    }
    if (S_ISDIR(status.st_mode)) {
        Refuse(path, QStringLiteral("it is a folder"));
    }
    if (!S_ISREG(status.st_mode)) {
        Refuse(path, QStringLiteral("it is not a regular file"));
    }
    if (status.st_size == 0) {
        Refuse(path, QStringLiteral("the file is empty"));
    }
    if (status.st_size > kMaxDocumentBytes) {
        Refuse(path, QStringLiteral("the file has %1 bytes, more than a document can have (%2)")
                         .arg(status.st_size)
                         .arg(kMaxDocumentBytes));
    }
    return status.st_size;
}

// Reads the size that fstat reported (at most the limit), so that a file growing meanwhile is
// never read further.
QByteArray ReadBounded(const QString& path, int fd, qint64 size) {
    QByteArray data(size, Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < data.size()) {
        const ssize_t count = ::read(fd, data.data() + filled, data.size() - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            Refuse(path, SystemReason(errno));
        }
        // The file has become shorter since fstat. With 500 bytes reported and 300 there, truncate
        // leaves data 300 bytes long.
        if (count == 0) {
            break;
        }
        filled += count;
    }
    data.truncate(filled);
    return data;
}

// The path the kernel holds for an open file or folder, its links resolved in one step; "" when
// it has none (it was removed since it was opened: "... (deleted)").
QString OpenedPath(int fd) {
    char resolved[PATH_MAX];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t length = ::readlink(link.constData(), resolved, sizeof resolved);
    // readlink writes no terminating zero and cuts a longer target silently, so a length that
    // fills the buffer may be a cut path and counts as none.
    if (length <= 0 || length == sizeof resolved || resolved[0] != '/') {
        return {};
    }
    const QString opened = FsDecodeName(QByteArrayView(resolved, length));
    return opened.endsWith(QLatin1String(" (deleted)")) ? QString() : opened;
}

bool IsBinary(const QByteArray& data) {
    for (const char c : data) {
        // Where char is signed, the UTF-8 byte 0xC3 would be -61, below 0x20, and an accented
        // letter would make the document binary.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
            return true;
        }
    }
    return false;
}

QString DecodeText(const QString& path, const QByteArray& data) {
    if (IsBinary(data)) {
        Refuse(path, QStringLiteral("it holds binary data, not a document"));
    }
    // Stateless makes a character cut off at the end of the data an error instead of holding it
    // back for a next call. Decoding happens on the conversion to QString, so hasError is asked
    // after it.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(data);
    if (decoder.hasError()) {
        Refuse(path, QStringLiteral("it is not UTF-8 text, so not a document"));
    }
    return text;
}

// Cleaning works on the text alone and follows no link: in "/work/a" the reference "../b/x.kpt"
// becomes "/work/b/x.kpt".
QString ResolveReference(const QString& documentFolder, const QString& reference) {
    return QDir::cleanPath(QDir::isAbsolutePath(reference)
                               ? reference
                               : documentFolder + QLatin1Char('/') + reference);
}

DocumentFile ParseDocument(const QString& path, const QString& text) {
    const QStringList lines = text.split(QLatin1Char('\n'));
    // Every line passes here, blank ones and those of ignored keys too, so the limit holds for
    // all. A final carriage return is not counted. Up to 1365 units, at most 4095 bytes, a line
    // fits without being encoded.
    auto lineText = [&](qsizetype index) {
        QString line = lines[index];
        if (line.endsWith(QLatin1Char('\r'))) {
            line.chop(1);
        }
        // A UTF-16 unit is at most three bytes of UTF-8.
        if (line.size() * 3 > kMaxDocumentLineBytes &&
            line.toUtf8().size() > kMaxDocumentLineBytes) {
            Refuse(path, QStringLiteral("line %1 is longer than %2 bytes")
                             .arg(index + 1)
                             .arg(kMaxDocumentLineBytes));
        }
        return line;
    };
    if (lineText(0) != kDocumentHeader) {
        Refuse(path, QStringLiteral("it is not a document of the Korvane Mirrow Server (its first "
                                    "line is not \"%1\")")
                         .arg(kDocumentHeader));
    }
    DocumentFile document;
    document.fullFileName = path;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString folder = slash > 0 ? path.left(slash) : QStringLiteral("/");
    bool named = false;
    for (qsizetype index = 1; index < lines.size(); ++index) {
        const QString line = lineText(index);
        if (line.trimmed().isEmpty()) {
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0) {
            Refuse(path,
                   QStringLiteral("line %1 is not an entry of the form Key=Value").arg(index + 1));
        }
        const QStringView key = QStringView(line).left(equals);
        // Only the first "=" separates, so "Reference=a=b.kpt" names "a=b.kpt". Neither side is
        // trimmed, and keys match in their exact case.
        const QString value = line.mid(equals + 1);
        // An empty first Name still sets named, so a later Name does not replace it and the file
        // name is used below.
        if (key == QLatin1String("Name") && !named) {
            document.displayName = value;
            named = true;
        } else if (key == QLatin1String("Reference")) {
            document.references.append(ResolveReference(folder, value));
        }
    }
    if (document.displayName.isEmpty()) {
        // Cuts at the last dot only: "gear.v2.kpt" is shown as "gear.v2".
        document.displayName = QFileInfo(path).completeBaseName();
    }
    return document;
}

// The absolute, cleaned path of a document file; raises MirrowError when it names none.
QString DocumentPath(const QString& givenPath) {
    if (givenPath.isEmpty()) {
        Refuse(givenPath, QStringLiteral("no file name was given"));
    }
    const QString path = AbsoluteCleanPath(givenPath);
    if (!IsDocumentFileName(path)) {
        Refuse(path, QStringLiteral("it is not a part, assembly or drawing file (.kpt, .kam, "
                                    ".kdw)"));
    }
    return path;
}

DocumentFile ReadOpenDocument(const QString& path, int fd) {
    const qint64 size = CheckKindAndSize(path, fd);
    return ParseDocument(path, DecodeText(path, ReadBounded(path, fd, size)));
}

}  // namespace

bool IsDocumentFileName(const QString& path) {
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    // A dot before the last slash belongs to a folder: in "/a.kpt/readme" the dot is at 2 and the
    // slash at 6, so the file has no extension.
    if (dot < 0 || dot < path.lastIndexOf(QLatin1Char('/'))) {
        return false;
    }
    const QStringView suffix = QStringView(path).mid(dot + 1);
    return suffix.compare(QLatin1String("kpt"), Qt::CaseInsensitive) == 0 ||
           suffix.compare(QLatin1String("kam"), Qt::CaseInsensitive) == 0 ||
           suffix.compare(QLatin1String("kdw"), Qt::CaseInsensitive) == 0;
}

QString AbsoluteCleanPath(const QString& path) {
    return QDir::cleanPath(QDir::isAbsolutePath(path) ? path
                                                      : QDir::current().absoluteFilePath(path));
}

DocumentFile ReadDocumentFile(const QString& givenPath) {
    const QString path = DocumentPath(givenPath);
    const Descriptor file(OpenDocumentPath(path));
    DocumentFile document = ReadOpenDocument(path, file.Get());
    // Asked while the descriptor is open, so the canonical path belongs to the file that was read,
    // even if the path has come to name another meanwhile.
    const QString opened = OpenedPath(file.Get());
    document.canonicalPath =
        opened.isEmpty() ? CanonicalPath(path) : CanonicalPathOfResolved(opened);
    return document;
}

DocumentFolder::DocumentFolder(const NativePath& folder)
    : path_(folder), fd_(::open(folder.Data(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    // A folder that cannot be opened raises nothing here; its empty prefix sends Read to
    // ReadDocumentFile.
    Name(fd_ >= 0 ? OpenedPath(fd_) : QString());
}

DocumentFolder::DocumentFolder(const NativePath& folder, const DocumentFolder& parent)
    : path_(folder), fd_(-1) {
    const NativePath name = folder.FileName();
    if (!parent.resolved_.isEmpty() && !name.IsEmpty() &&
        folder.FolderBytes() == parent.path_.Bytes()) {
        // Only a folder itself, not a link, opens so.
        fd_ = ::openat(parent.fd_, name.Data(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd_ >= 0) {
        // Parent "/data/parts" and name "gears" give "/data/parts/gears"; the root is taken as "",
        // so that the result does not begin with two slashes.
        Name((parent.resolved_ == QLatin1String("/") ? QString() : parent.resolved_) +
             QLatin1Char('/') + name.Text());
        return;
    }
    // A link, a folder that is not directly in the parent, or a failed openat ends here: links are
    // followed and the kernel is asked for the resolved path.
    fd_ = ::open(folder.Data(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    Name(fd_ >= 0 ? OpenedPath(fd_) : QString());
}

// The prefix ends in a slash, which the root brings itself, so that Read can append a file name
// directly.
void DocumentFolder::Name(const QString& resolved) {
    resolved_ = resolved;
    if (resolved_.isEmpty()) {
        return;
    }
    canonicalPrefix_ = CanonicalFolderOfResolved(resolved_);
    if (!canonicalPrefix_.endsWith(QLatin1Char('/'))) {
        canonicalPrefix_ += QLatin1Char('/');
    }
}

DocumentFolder::~DocumentFolder() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

DocumentFile DocumentFolder::Read(const NativePath& givenPath) const {
    const QString path = DocumentPath(givenPath.Text());
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (canonicalPrefix_.isEmpty() || QStringView(path).left(slash) != path_.Text()) {
        return ReadDocumentFile(path);
    }
    const QString name = path.mid(slash + 1);
    // Without following a link, so that the file is the one its folder and name say. Cleaning
    // the path kept the document's name, the given path's last component, as it was; a path
    // whose last part is no name (a separator at its end) is read by its cleaned path.
    const Descriptor file(::openat(fd_, givenPath.FileNameData(), kOpenFlags | O_NOFOLLOW));
    if (file.Get() < 0) {
        // A link, or a file that cannot be opened: read as its path alone says.
        return ReadDocumentFile(path);
    }
    DocumentFile document = ReadOpenDocument(path, file.Get());
    // O_NOFOLLOW let only a name that is no link through, so nothing is left to resolve.
    document.canonicalPath = canonicalPrefix_ + name;
    return document;
}

QByteArray FormatDocumentFile(const QString& displayName, const QStringList& references) {
    const QStringList values = QStringList(references) << displayName;
    for (const QString& value : values) {
        // A line break inside a value would start another entry when the document is read back.
        if (value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r'))) {
            throw MirrowError(
                QStringLiteral("A document entry cannot hold a line break: \"%1\".").arg(value));
        }
    }
    QString text = kDocumentHeader + QLatin1Char('\n');
    text += QStringLiteral("Name=%1\n").arg(displayName);
    for (const QString& reference : references) {
        text += QStringLiteral("Reference=%1\n").arg(reference);
    }
    return text.toUtf8();
}
