#pragma once

#include <QString>

#include "ReservedFrom.h"

inline const QString kAvailable = QStringLiteral("available");

// What a record and its row show of a document's reservation: the holder, the time and the
// version, or the marker in all three when it is free; and, for the holder's tooltip, the host it
// was reserved from.
struct ReservationTexts {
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
    void SetCheckedOutBy(const QString& value) { reservation_.checkedOutBy = value; }
    const QString& CheckedOutTime() const { return reservation_.checkedOutTime; }
    void SetCheckedOutTime(const QString& value) { reservation_.checkedOutTime = value; }
    const QString& CheckedOutVersion() const { return reservation_.checkedOutVersion; }
    void SetCheckedOutVersion(const QString& value) { reservation_.checkedOutVersion = value; }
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

    bool IsCheckedOut() const { return reservation_.checkedOutBy != kAvailable; }

private:
    ReservationTexts reservation_;
    QString browserName_;
    QString fileName_;
    QString filePath_;
};
