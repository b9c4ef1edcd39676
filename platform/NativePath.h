#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <utility>

// A path in both forms the tool needs: the bytes the system's calls take, and the tool's
// lossless text of them (FileNames.h), which messages, captions and the list show. Each form is
// made once, where the path comes in (a dialog's answer, a listing's entry), and then travels
// with the other, so the calls on the way to the file encode nothing again. The separator is
// one byte in both forms and no other byte or unit of a name stands for it, so splitting and
// joining work on both alike.
class NativePath {
public:
    NativePath() = default;
    // A path that comes in as the tool's text: its one encoding. Implicit, so that a caller
    // holding text passes it as it is and pays the encoding there, once.
    NativePath(const QString& text);
    // A path that comes in as the system's bytes: its one decoding.
    static NativePath FromBytes(QByteArrayView bytes);

    const QByteArray& Bytes() const { return bytes_; }
    // NUL-ended, for the system's calls.
    const char* Data() const { return bytes_.constData(); }
    // The lossless text, byte for byte the path (FsDecodeName of Bytes). The boxes, the caption
    // and the list show it with their stand-ins (FsDisplayName), as any text of the tool.
    const QString& Text() const { return text_; }
    bool IsEmpty() const { return bytes_.isEmpty(); }
    bool EndsWithSeparator() const { return bytes_.endsWith('/'); }

    // The path, the separator (unless the path ends in one already) and a name whose forms are
    // both known (a listing's entry).
    NativePath Joined(QByteArrayView nameBytes, const QString& nameText) const;
    // The same for a name given as text: only the name is encoded.
    NativePath Joined(const QString& nameText) const;
    // The path with `text` after it (an extension): only `text` is encoded.
    NativePath Appended(const QString& text) const;
    // Without its last component and the separator in front of it (empty without a separator;
    // the root folder itself for a file directly in it), as FsParentFolderName.
    NativePath Folder() const;
    // The last component; the path itself when it holds no separator, as FsFileName.
    NativePath FileName() const;
    // The bytes of Folder and of FileName, as views into this path's bytes (the name's view
    // NUL-ended, for the system's calls), for the looks that need no path of their own.
    QByteArrayView FolderBytes() const;
    const char* FileNameData() const;

    bool operator==(const NativePath& other) const { return bytes_ == other.bytes_; }

private:
    NativePath(QByteArray bytes, QString text) : bytes_(std::move(bytes)), text_(std::move(text)) {}

    QByteArray bytes_;
    QString text_;
};
