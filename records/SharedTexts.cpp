/*
 * Pools texts by value in a set; a miss stores an OwnCopy, which later equal texts get back.
 */
#include "SharedTexts.h"

#include "clsFile.h"

QString SharedTexts::Shared(const QString& text) {
    const auto known = texts_.constFind(text);
    return known != texts_.cend() ? *known : *texts_.insert(OwnCopy(text));
}

ReservationTexts SharedTexts::Shared(const ReservationTexts& texts) {
    return {Shared(texts.checkedOutBy), Shared(texts.checkedOutTime),
            Shared(texts.checkedOutVersion), texts.checkedOutFrom};
}

// Building from pointer and size copies the characters; returning a shared `text` itself would
// only add another holder to its buffer.
QString OwnCopy(const QString& text) {
    return text.isDetached() ? text : QString(text.constData(), text.size());
}
