/*
 * Pools equal texts, so that a text is copied only when first seen.
 */
#include "SharedTexts.h"

QString SharedTexts::Shared(const QString& text) {
    const auto known = texts_.constFind(text);
    return known != texts_.cend() ? *known : *texts_.insert(OwnCopy(text));
}

QString OwnCopy(const QString& text) {
    // A buffer that nothing else shares needs no copy.
    return text.isDetached() ? text : QString(text.constData(), text.size());
}
