#pragma once

#include <QStringView>
#include <QtGlobal>
#include <array>
#include <bit>
#include <cstring>

// Quick looks at texts, for the tens of thousands of texts that a list or a report goes through
// in one go.

// A hash for their tables (it has no seed: not for tables that untrusted input fills on purpose).
// The UTF-16 units are taken eight bytes at a time (the last eight may overlap the ones before);
// the high bits of the hash are the best mixed.
inline quint64 TextHash(QStringView text) {
    constexpr quint64 kMultiplier = 0x9E3779B97F4A7C15ULL;
    const char16_t* const units = text.utf16();
    const auto size = size_t(text.size());
    quint64 hash = quint64(size) * kMultiplier;
    const auto mix = [&hash](quint64 chunk) { hash = (std::rotl(hash, 26) ^ chunk) * kMultiplier; };
    const auto chunkAt = [units](size_t unit) {
        quint64 chunk;
        std::memcpy(&chunk, units + unit, sizeof chunk);
        return chunk;
    };
    constexpr size_t kUnitsPerChunk = sizeof(quint64) / sizeof(char16_t);
    if (size < kUnitsPerChunk) {
        quint64 chunk = 0;
        for (size_t unit = 0; unit < size; ++unit) {
            chunk |= quint64(units[unit]) << (16 * unit);
        }
        mix(chunk);
        return hash;
    }
    for (size_t unit = 0; unit + kUnitsPerChunk < size; unit += kUnitsPerChunk) {
        mix(chunkAt(unit));
    }
    mix(chunkAt(size - kUnitsPerChunk));
    return hash;
}

// Every bit that is set in some UTF-16 unit of the text, found eight bytes at a time: a text whose
// bits stay below a value has no unit at or above it.
inline char16_t TextUnitBits(QStringView text) {
    const char16_t* const units = text.utf16();
    const auto size = size_t(text.size());
    quint64 bits = 0;
    size_t unit = 0;
    for (; unit + 4 <= size; unit += 4) {
        quint64 chunk;
        std::memcpy(&chunk, units + unit, sizeof chunk);
        bits |= chunk;
    }
    for (; unit < size; ++unit) {
        bits |= units[unit];
    }
    bits |= bits >> 32;
    bits |= bits >> 16;
    return char16_t(bits);
}

// Texts remembered by where they lie. A list shares the texts that repeat ("available" in most of
// its rows), and a text at the same place and of the same length is the same text for as long as
// nothing changes the texts: so a repeated text is known again without reading it. Each of a few
// hundred slots keeps the last text that fell into it.
template <typename Value>
class TextsByPlace {
public:
    const Value* Find(QStringView text) const {
        const Entry& entry = entries_[SlotOf(text)];
        return entry.units == text.utf16() && entry.size == text.size() ? &entry.value : nullptr;
    }
    void Remember(QStringView text, const Value& value) {
        entries_[SlotOf(text)] = {text.utf16(), text.size(), value};
    }

private:
    static constexpr int kSlotBits = 8;
    struct Entry {
        const char16_t* units = nullptr;
        qsizetype size = -1;  // no text's
        Value value{};
    };

    static size_t SlotOf(QStringView text) {
        return size_t((quintptr(text.utf16()) * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits));
    }

    std::array<Entry, size_t(1) << kSlotBits> entries_{};
};
