#pragma once

#include <QString>
#include <QtGlobal>

// The host a reservation was made from, as a record keeps it: a number for each host name seen,
// so that a record holds two bytes for it instead of a text, and every record of one host shares
// that host's one text. The texts are kept for the program's life; a program that meets more
// hosts than a number can tell apart keeps the later ones unknown.
class ReservedFrom {
public:
    ReservedFrom() = default;
    explicit ReservedFrom(const QString& host);

    // "" when not known.
    QString Text() const;
    bool IsKnown() const { return id_ != 0; }
    bool operator==(const ReservedFrom&) const = default;

private:
    quint16 id_ = 0;
};
