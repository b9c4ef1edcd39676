#pragma once

#include <QString>
#include <utility>

#include "FreeDocumentMark.h"
#include "ReservedFrom.h"

// What a record and its row show of a document's reservation: the holder, the time and the
// version, or the marker in all three when it is free; and, for the holder's tooltip, the host it
// was reserved from.
struct ReservationTexts {
    ReservationTexts() = default;
    // The host is known only to what reads a reservation from the server.
    ReservationTexts(QString by, QString time, QString version, ReservedFrom from = {})
        : checkedOutBy(std::move(by)),
          checkedOutTime(std::move(time)),
          checkedOutVersion(std::move(version)),
          checkedOutFrom(from) {}

    QString checkedOutBy;
    QString checkedOutTime;
    QString checkedOutVersion;
    ReservedFrom checkedOutFrom;

    bool operator==(const ReservationTexts&) const = default;
};

// One listed document: who holds it, since when, at which version, and where it lies.
class clsFile {
public:
    const QString& CheckedOutBy() const { return reservation_.checkedOutBy; }
    const QString& CheckedOutTime() const { return reservation_.checkedOutTime; }
    const QString& CheckedOutVersion() const { return reservation_.checkedOutVersion; }
    // The host the reservation was made from; "" when not known.
    QString CheckedOutFrom() const { return reservation_.checkedOutFrom.Text(); }
    // The three above together.
    const ReservationTexts& Reservation() const { return reservation_; }
    void SetReservation(const ReservationTexts& texts) { reservation_ = texts; }
    const QString& BrowserName() const { return browserName_; }
    void SetBrowserName(const QString& value) { browserName_ = value; }
    const QString& FileName() const { return fileName_; }
    void SetFileName(const QString& value) { fileName_ = value; }
    const QString& FilePath() const { return filePath_; }
    void SetFilePath(const QString& value) { filePath_ = value; }

    bool IsCheckedOut() const { return reservation_.checkedOutBy != kFreeDocumentMark; }

private:
    ReservationTexts reservation_;
    QString browserName_;
    QString fileName_;
    QString filePath_;
};
