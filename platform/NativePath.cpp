/*
 * Cuts and joins paths on the bytes and the text in parallel, so both forms keep naming the same
 * file and only newly added parts are converted.
 */
#include "NativePath.h"

#include "FileNames.h"

namespace {
constexpr char kSeparator = '/';
}  // namespace

NativePath::NativePath(const QString& text) : bytes_(FsEncodeName(text)), text_(text) {}

NativePath NativePath::FromBytes(QByteArrayView bytes) {
    return {bytes.toByteArray(), FsDecodeName(bytes)};
}

NativePath NativePath::Joined(QByteArrayView nameBytes, const QString& nameText) const {
    QByteArray bytes = bytes_;
    QString text = text_;
    // An empty path has no separator at its end either, so joining "a" gives "/a".
    if (!EndsWithSeparator()) {
        bytes.append(kSeparator);
        text.append(QLatin1Char(kSeparator));
    }
    return {bytes.append(nameBytes), text.append(nameText)};
}

NativePath NativePath::Joined(const QString& nameText) const {
    return Joined(FsEncodeName(nameText), nameText);
}

NativePath NativePath::Appended(const QString& text) const {
    return {bytes_ + FsEncodeName(text), text_ + text};
}

NativePath NativePath::Folder() const {
    // Searched apart from the bytes, since the forms may differ in length.
    const qsizetype unit = text_.lastIndexOf(QLatin1Char(kSeparator));
    return {FolderBytes().toByteArray(),
            unit < 0 ? QString() : text_.left(qMax<qsizetype>(unit, 1))};
}

NativePath NativePath::FileName() const {
    return {bytes_.mid(bytes_.lastIndexOf(kSeparator) + 1),
            text_.mid(text_.lastIndexOf(QLatin1Char(kSeparator)) + 1)};
}

QByteArrayView NativePath::FolderBytes() const {
    const qsizetype byte = bytes_.lastIndexOf(kSeparator);
    // For "/etc" the separator is at 0 and qMax keeps "/"; for "/usr/lib" it is at 4, giving
    // "/usr".
    return byte < 0 ? QByteArrayView() : QByteArrayView(bytes_).first(qMax<qsizetype>(byte, 1));
}

const char* NativePath::FileNameData() const {
    // Without a separator, -1 + 1 gives the start; after a trailing one, the closing NUL.
    return bytes_.constData() + bytes_.lastIndexOf(kSeparator) + 1;
}
