#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "NativePath.h"

// The document file format of the server (.kpt parts, .kam assemblies, .kdw drawings): UTF-8
// text whose first line is "KORVANE-DOCUMENT 1", followed by entries "Name=<display name>" and
// "Reference=<path>", one a line. A reference is a path relative to the document's folder or an
// absolute path. Blank lines and entries of other keys are ignored; the first Name counts.

inline const QString kDocumentHeader = QStringLiteral("KORVANE-DOCUMENT 1");
// No document comes near these sizes; a larger file is refused before it is read.
inline constexpr qint64 kMaxDocumentBytes = 1024 * 1024;
inline constexpr qsizetype kMaxDocumentLineBytes = 4096;

struct DocumentFile {
    QString fullFileName;    // absolute and cleaned, as given (links are not resolved)
    QString displayName;     // the Name entry, else the file name without its extension
    QStringList references;  // absolute and cleaned, in file order
    QString canonicalPath;   // of the file read (see DocumentIdentity.h)
};

// True for a name ending in .kpt, .kam or .kdw (any letter case).
bool IsDocumentFileName(const QString& path);

// The absolute, cleaned form of `path` (relative to the current folder).
QString AbsoluteCleanPath(const QString& path);

// Reads and checks a document; a file that cannot be used raises MirrowError naming the file
// and the reason. Never reads more than kMaxDocumentBytes,
// nor past the size the file had when it was opened.
DocumentFile ReadDocumentFile(const QString& path);

// The documents of one folder, read one after the other: the folder is opened and its canonical
// path found once, and each document is opened in it, so that a file whose name is no link needs
// no resolving of its own. A name that is a link, a file of another folder, or a folder that
// cannot be opened is read as ReadDocumentFile reads it.
class DocumentFolder {
public:
    // `folder`: absolute and cleaned.
    explicit DocumentFolder(const NativePath& folder);
    // A folder of `parent` (its path, "/" and a name), found in it: where that name is no link,
    // the folder's path is the parent's and its name, with nothing more to resolve.
    DocumentFolder(const NativePath& folder, const DocumentFolder& parent);
    ~DocumentFolder();
    DocumentFolder(const DocumentFolder&) = delete;
    DocumentFolder& operator=(const DocumentFolder&) = delete;

    const NativePath& Path() const { return path_; }
    // As ReadDocumentFile reads the document at `path`; a document of this folder is opened by
    // the bytes of its name.
    DocumentFile Read(const NativePath& path) const;

private:
    void Name(const QString& resolved);

    NativePath path_;
    int fd_;                   // O_PATH, -1 when the folder could not be opened
    QString resolved_;         // its links resolved; "" when it has no such path
    QString canonicalPrefix_;  // the folder's canonical path and "/"; "" when it has none
};

// The text of a document with this display name and these references (written as given); a
// value holding a line break raises MirrowError.
QByteArray FormatDocumentFile(const QString& displayName, const QStringList& references);
