#pragma once

// Profile files changed by path, for tests: read (a missing file is an empty profile), changed in
// memory as the tool changes its temporary project, and written back as a new file renamed into
// place. Each gives false when the file cannot be read or written, or the change is refused.

#include <QString>
#include <optional>

#include "FileSystem.h"
#include "ProfileService.h"

inline FsResult<> ProfileSave(const ProfileEdit& profile, const QString& file) {
    return FsWriteFileAtomically(file, profile.Content());
}

inline bool ProfileWriteString(const QString& section, const QString& key, const QString& value,
                               const QString& file) {
    std::optional<ProfileEdit> profile = ProfileEdit::Load(file);
    return profile && profile->WriteString(section, key, value) && ProfileSave(*profile, file);
}

// A missing section changes nothing, and is no failure.
inline bool ProfileDeleteSection(const QString& section, const QString& file) {
    std::optional<ProfileEdit> profile = ProfileEdit::Load(file);
    return profile && (!profile->DeleteSection(section) || ProfileSave(*profile, file));
}
