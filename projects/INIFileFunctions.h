#pragma once

#include <QString>

// Project files are INI files; a read comes back in a buffer of this size, NUL included.
inline constexpr int kIniBufferSize = 255;

// The value of `key` in `section` of `file`, at most 254 characters; empty when anything is
// missing.
QString ReadIniString(const QString& section, const QString& key, const QString& file);
