#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

// File names are bytes on this system, and not every name is valid UTF-8 (a file copied from
// an old Latin-1 share is "caf\xE9.kpt"). The tool's strings hold every name losslessly: valid
// UTF-8 as its characters, and each other byte b (0x80 to 0xFF) as the private-use character
// U+EF00 + b, the range U+EF80 to U+EFFF, as OPTU-8 does. A name that really holds one of those
// 128 characters keeps its bytes the same way, byte by byte, so every byte sequence decodes to
// a string that encodes back to exactly that sequence. The strings stay valid UTF-16 text, so
// the store, messages and sorting take them as they are; only the system and the eyes of the
// user need these conversions.

// The system's bytes of a name or path as the tool's string.
QString FsDecodeName(QByteArrayView bytes);
// The tool's string of a name or path as the system's bytes.
QByteArray FsEncodeName(const QString& name);
// The same bytes written at `out`, which has room for kFsEncodedBytesPerUnit bytes for each
// UTF-16 unit of `name`; returns the end of what it wrote.
char* FsEncodeNameTo(QStringView name, char* out);
inline constexpr qsizetype kFsEncodedBytesPerUnit = 3;
// The text shown to the user: each byte that is not valid UTF-8 becomes U+FFFD, the usual
// stand-in, while the string itself keeps the real byte.
QString FsDisplayName(const QString& name);
// Whether the name holds such a byte, so that its display name differs from it.
bool FsHasRawBytes(QStringView name);
