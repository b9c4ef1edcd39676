#pragma once

#include "DocumentState.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

class ListView;

// The server's user name at start-up, given back after every run, and the user that
// check-out reserves for.
extern QString gStartUser;
extern QString gCheckOutUser;

// A user check-out can reserve for: named, and not with a marker name, since a document reserved
// under the marker would look free in the list.
bool CanCheckOutFor(const QString& user);

// Reserves the documents of the selected rows for gCheckOutUser, in list order, with the
// selected project's shared copy active; a document that is reserved already is left alone.
// Rows show what the server reports afterwards; rows that failed are listed in one message.
// Reserves nothing unless CanCheckOutFor(gCheckOutUser).
void CheckOutSelected(ListView& list);

// Releases the reservations of the selected rows, each under the user its row names as holder.
void CheckInSelected(ListView& list);

// What a refresh could not read again.
struct RefreshReport {
    QStringList unread;  // one line per row whose document could not be read, naming it and why
    // When the store did not answer: what it said, and that the rows not read then and after
    // show what was read before (nothing more was tried); "" when it answered.
    QString stopped;
};

// The keys under which the store knows the documents of a list's rows, as the server last read
// them: what finds the rows of the documents that another session changed, without opening
// every row's document.
class RowKeys {
public:
    // The key of the document at `path` (a row's folder and file name); "" when not known.
    QString KeyOf(const QString& path) const { return keys_.value(path); }
    void Learn(const QString& path, const QString& key) { keys_.insert(path, key); }
    void Forget() { keys_.clear(); }
    bool IsEmpty() const { return keys_.isEmpty(); }

private:
    QHash<QString, QString> keys_;
};

// Reads the holder, time and version of every row's document from the server again, a few
// thousand rows at once, and writes them into the rows and records that show something else; the
// rows keep their order and selection. A row whose document cannot be read keeps what it showed.
// Learns the key of each row's document read into `keys`.
RefreshReport RefreshRows(ListView& list, RowKeys* keys = nullptr);
// The same for the rows whose document has one of the keys `changed`, as `keys` knows them;
// a row it does not know is read too. Reads nothing when no row shows such a document. A row
// whose key `states` holds shows that state without reading it again.
RefreshReport RefreshRowsOfKeys(ListView& list, const QSet<QString>& changed, RowKeys& keys,
                                const QHash<QString, DocumentState>& states = {});
