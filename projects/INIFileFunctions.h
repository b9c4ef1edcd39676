#pragma once

#include <QString>
#include <optional>

// Project files are INI files; a read comes back in a buffer of this size, NUL included.
inline constexpr int kIniBufferSize = 255;

// The value of `key` in `section` of `file`, at most 254 characters; empty when anything is
// missing.
QString ReadIniString(const QString& section, const QString& key, const QString& file);

// Sets the entry; nonzero when the file was written.
qint16 WriteIniString(const QString& section, const QString& key, const QString& value,
                      const QString& file);
// With the key and value absent: deletes the whole section with its entries.
qint16 WriteIniString(const QString& section, std::nullopt_t key, std::nullopt_t value,
                      const QString& file);
