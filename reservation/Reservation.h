#pragma once

#include <QString>
#include <QStringList>

class ListView;

// The server's user name at start-up, given back after every run, and the user that
// check-out reserves for.
extern QString gStartUser;
extern QString gCheckOutUser;

// "available" in any letter case: the marker of a free document, so no user may be named so.
bool IsMarkerName(const QString& name);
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

// Reads the holder, time and version of every row's document from the server again, a few
// thousand rows at once, and writes them into the rows and records that show something else; the
// rows keep their order and selection. A row whose document cannot be read keeps what it showed.
RefreshReport RefreshRows(ListView& list);
