#pragma once

#include <QString>

// The server's home belongs to its user alone: its folders are made 0700 and its files are
// never writable by others, whatever the umask of the program that makes them first.

// mkdir -p, each folder it makes 0700; raises MirrowError naming `folder`, described as `what`
// ("The home folder"), and the step that failed.
void CreatePrivateFolder(const QString& folder, const QString& what);

// Creates a new empty file with mode 0600 in `folder`, named `prefix` and six more characters, so
// that whatever later fills it (SQLite with its journal files, which take the file's mode) keeps
// it to its owner. Its path; "" with errno when it cannot be created.
QString CreatePrivateFileIn(const QString& folder, const QString& prefix);

// Takes the write permission of group and others from a file the server has just written.
void KeepWritableByOwnerOnly(const QString& file);

// The room left for this user on the file system of `folder`, in bytes; a great deal when it
// cannot be told.
qint64 FreeBytes(const QString& folder);

// Makes `file` (mode 0600) and gives it `bytes` of the disk; true when it is there already. False
// when the disk has not that much room left: then no file is made.
bool MakeRoomFile(const QString& file, qint64 bytes);

// strerror in the user's language.
QString SystemReason(int error);
