#pragma once

#include <QSet>
#include <QString>

struct ReservationTexts;

// One copy of each text that many records hold: a folder's path repeats for every document in
// it, a holder, a time and a version for every document of one check-out. Records given the
// copy share its buffer (QString's implicit sharing) instead of each holding one of their own.
class SharedTexts {
public:
    // The copy of `text` that records share, made the first time the text is seen.
    QString Shared(const QString& text);
    // The same for each text of a reservation.
    ReservationTexts Shared(const ReservationTexts& texts);
    void Clear() { texts_.clear(); }

private:
    QSet<QString> texts_;
};

// `text` in a buffer of its own: a record outlives the document it was read from, and a text
// still shared with that document would keep its buffer, and the memory around it, in use.
QString OwnCopy(const QString& text);
