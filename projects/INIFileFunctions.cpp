/*
 * Passes INI reads and writes to the profile service, turning its success flags into 1 or 0.
 */
#include "INIFileFunctions.h"

#include "ProfileService.h"

QString ReadIniString(const QString& section, const QString& key, const QString& file) {
    return ProfileReadString(section, key, QString(), kIniBufferSize, file);
}

qint16 WriteIniString(const QString& section, const QString& key, const QString& value,
                      const QString& file) {
    return ProfileWriteString(section, key, value, file) ? 1 : 0;
}

// The nullopt arguments only select this overload; an empty QString key or value never leads here.
qint16 WriteIniString(const QString& section, std::nullopt_t, std::nullopt_t, const QString& file) {
    return ProfileDeleteSection(section, file) ? 1 : 0;
}
