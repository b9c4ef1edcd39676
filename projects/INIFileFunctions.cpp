#include "INIFileFunctions.h"

#include "ProfileService.h"

QString ReadIniString(const QString& section, const QString& key, const QString& file) {
    return ProfileReadString(section, key, QString(), kIniBufferSize, file);
}
