/*
 * Keeps the texts shown for one document, stored as given and unchecked; whether it is checked out
 * is not stored but worked out from the holder's text.
 */
#pragma once

#include <QString>

inline const QString kAvailable = QStringLiteral("available");

// One listed document: who holds it, since when, at which version, and where it lies.
class clsFile {
public:
    // The getters return references into the record: they show later Set calls and must not
    // outlive it.
    const QString& CheckedOutBy() const { return checkedOutBy_; }
    void SetCheckedOutBy(const QString& value) { checkedOutBy_ = value; }
    const QString& CheckedOutTime() const { return checkedOutTime_; }
    void SetCheckedOutTime(const QString& value) { checkedOutTime_ = value; }
    const QString& CheckedOutVersion() const { return checkedOutVersion_; }
    void SetCheckedOutVersion(const QString& value) { checkedOutVersion_ = value; }
    const QString& BrowserName() const { return browserName_; }
    void SetBrowserName(const QString& value) { browserName_ = value; }
    const QString& FileName() const { return fileName_; }
    void SetFileName(const QString& value) { fileName_ = value; }
    const QString& FilePath() const { return filePath_; }
    void SetFilePath(const QString& value) { filePath_ = value; }

    // The match is exact, case included, so a new record, whose holder is empty, counts as checked
    // out until kAvailable is set.
    bool IsCheckedOut() const { return checkedOutBy_ != kAvailable; }

private:
    QString checkedOutBy_;
    QString checkedOutTime_;
    QString checkedOutVersion_;
    QString browserName_;
    QString fileName_;
    QString filePath_;
};
