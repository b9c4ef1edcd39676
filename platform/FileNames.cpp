/*
 * Converts names between the system's bytes and UTF-16 strings without loss. Decoding copies runs
 * of ASCII whole, turns well-formed multi-byte sequences into their characters, and maps a byte
 * that fits neither to one unit of a reserved range. Encoding turns such a unit back into its
 * single byte. The round trip holds because decoding also refuses well-formed sequences that spell
 * a character of the reserved range, so in a decoded string such a unit stands for exactly one
 * byte.
 */
#include "FileNames.h"

#include <algorithm>

#include "TextHash.h"

namespace {
// Byte 0xE9 is held as U+EFE9. Bytes below 0x80 decode as themselves, so U+EF00 to U+EF7F stay
// ordinary characters.
constexpr char16_t kRawByteBase = 0xEF00;
constexpr char16_t kFirstRawByte = kRawByteBase + 0x80;
constexpr char16_t kLastRawByte = kRawByteBase + 0xFF;
constexpr char16_t kStandIn = 0xFFFD;

// Takes 32 bits so that a whole character can be tested: U+1EF80 cut to 16 bits would pass for a
// raw byte.
bool IsRawByte(char32_t character) {
    return character >= kFirstRawByte && character <= kLastRawByte;
}

bool IsContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The character of the well-formed UTF-8 sequence at the front of `bytes` and its length, or
// length 0 when the front byte does not start one (overlong forms, surrogates and values past
// U+10FFFF are not well formed).
struct Sequence {
    char32_t character = 0;
    qsizetype length = 0;
};

struct Lead {
    qsizetype length = 0;
    char32_t bits = 0;
    char32_t lowest = 0;  // smaller values in this length are overlong
};

// Length 0 covers continuation bytes, 0xC0 and 0xC1 (overlong only) and 0xF5 upwards (past
// U+10FFFF). ASCII gives 0 too, so callers handle it first.
Lead LeadOf(unsigned char byte) {
    if (byte >= 0xC2 && byte <= 0xDF) {
        return {2, char32_t(byte & 0x1F), 0x80};
    }
    if (byte >= 0xE0 && byte <= 0xEF) {
        return {3, char32_t(byte & 0x0F), 0x800};
    }
    if (byte >= 0xF0 && byte <= 0xF4) {
        return {4, char32_t(byte & 0x07), 0x10000};
    }
    return {};
}

// The front byte is read unchecked, so `bytes` must not be empty. A sequence cut off by the end of
// the name counts as malformed.
Sequence ReadSequence(QByteArrayView bytes) {
    const Lead lead = LeadOf(static_cast<unsigned char>(bytes[0]));
    if (lead.length == 0 || bytes.size() < lead.length) {
        return {};
    }
    char32_t character = lead.bits;
    for (qsizetype index = 1; index < lead.length; ++index) {
        const auto byte = static_cast<unsigned char>(bytes[index]);
        if (!IsContinuation(byte)) {
            return {};
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        character = (character << 6) | (byte & 0x3F);
    }
    // E0 80 AF gives 0x2F, below 0x800, and is refused as overlong; ED A0 80 gives the surrogate
    // 0xD800.
    if (character < lead.lowest || character > 0x10FFFF ||
        (character >= 0xD800 && character <= 0xDFFF)) {
        return {};
    }
    return {character, lead.length};
}

char* PutUtf8(char* out, char32_t character) {
    if (character < 0x80) {
        *out++ = static_cast<char>(character);
    } else if (character < 0x800) {
        *out++ = static_cast<char>(0xC0 | (character >> 6));
        *out++ = static_cast<char>(0x80 | (character & 0x3F));
    } else if (character < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (character >> 12));
        *out++ = static_cast<char>(0x80 | ((character >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (character & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (character >> 18));
        *out++ = static_cast<char>(0x80 | ((character >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((character >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (character & 0x3F));
    }
    return out;
}
}  // namespace

QString FsDecodeName(QByteArrayView bytes) {
    QString name;
    // No sequence gives more units than it has bytes, so this is enough room.
    name.reserve(bytes.size());
    qsizetype position = 0;
    while (position < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[position]);
        if (byte < 0x80) {
            qsizetype end = position + 1;
            while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) < 0x80) {
                ++end;
            }
            name.append(QLatin1String(bytes.data() + position, end - position));
            position = end;
            continue;
        }
        const Sequence sequence = ReadSequence(bytes.sliced(position));
        // Only the front byte is consumed, and decoding resumes at the next one. U+EF80, stored as
        // EE BE 80, thus becomes U+EFEE, U+EFBE, U+EF80 and encodes back to the same three bytes.
        if (sequence.length == 0 || IsRawByte(sequence.character)) {
            name.append(QChar(char16_t(kRawByteBase + byte)));
            ++position;
            continue;
        }
        const char32_t character[] = {sequence.character};
        name.append(QString::fromUcs4(character, 1));
        position += sequence.length;
    }
    return name;
}

char* FsEncodeNameTo(QStringView name, char* out) {
    const char16_t* unit = name.utf16();
    const char16_t* const end = unit + name.size();
    while (unit != end) {
        const char16_t first = *unit++;
        if (first < 0x80) {
            *out++ = static_cast<char>(first);
        } else if (IsRawByte(first)) {
            *out++ = static_cast<char>(first - kRawByteBase);
        } else if (QChar::isHighSurrogate(first) && unit != end && QChar::isLowSurrogate(*unit)) {
            // A pair writes four bytes, within the six its two units allow.
            out = PutUtf8(out, QChar::surrogateToUcs4(first, *unit++));
        } else {
            // A surrogate on its own is not text; no decoded name holds one.
            out = PutUtf8(out, QChar::isSurrogate(first) ? kStandIn : first);
        }
    }
    return out;
}

QByteArray FsEncodeName(const QString& name) {
    // Room for the worst case, cut to what was written: four units with one accented letter
    // reserve 12 bytes and keep 5.
    QByteArray bytes(name.size() * kFsEncodedBytesPerUnit, Qt::Uninitialized);
    bytes.truncate(FsEncodeNameTo(name, bytes.data()) - bytes.constData());
    return bytes;
}

QString FsDisplayName(const QString& name) {
    QString shown = name;  // shares the text until a byte needs its stand-in
    for (qsizetype index = 0; index < shown.size(); ++index) {
        if (IsRawByte(shown.at(index).unicode())) {
            shown[index] = QChar(kStandIn);
        }
    }
    return shown;
}

bool FsHasRawBytes(QStringView name) {
    // In most names no unit comes near the raw bytes: the bits of all units together say so in
    // one quick pass.
    const char16_t* const units = name.utf16();
    // The combined bits are at least as large as any single unit, so a low value rules raw bytes
    // out. A high value proves nothing, hence the exact scan.
    return TextUnitBits(name) >= kFirstRawByte &&
           std::any_of(units, units + name.size(), [](char16_t unit) { return IsRawByte(unit); });
}
