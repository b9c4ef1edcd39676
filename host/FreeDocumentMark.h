#pragma once

#include <QString>

// The text that marks a free document in the tool's list, in the holder's, the time's and the
// version's column alike: no reservation is held under it.
inline const QString kFreeDocumentMark = QStringLiteral("available");

// `text` is the free mark in some letter case, so it can name no holder.
inline bool IsFreeDocumentMark(const QString& text) {
    return text.compare(kFreeDocumentMark, Qt::CaseInsensitive) == 0;
}
