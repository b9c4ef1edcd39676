#pragma once

#include <QList>
#include <QString>

// Which document a file is, whatever path reaches it.
//
// On one machine a file is known by its canonical path: every link in its folder and in its own
// name resolved, and a folder that a bind mount shows in a second place named through the first
// mount made of the places that show it (the first line of /proc/self/mountinfo), so that every
// path of the machine to one file gives one canonical path, which a mount made later does not
// change. It is made of the canonical
// folder and the name alone, so that the folder can be resolved once for all its documents, and
// it stays the same when the file is replaced by a new one under its name (a save by rename).
//
// A team's share, mounted at a different folder on each member's machine, is a share root: a
// name that every member gives to their own folder of it (mirrow-admin add-root). The store knows
// a document below a root by the root's name and its path below it ("designs:Parts/Gear.kpt"),
// any other document by its canonical path, which always begins with "/".
//
// A file with a second name (a hard link) is one file under two canonical paths; the server
// cannot find the other names, so such a file is not reserved at all (see LinkCount).

// The canonical path of a file; for a file that does not exist, its folder's canonical path and
// its name.
QString CanonicalPath(const QString& path);

// The same for a path whose links are resolved already (as the kernel names an open file).
QString CanonicalPathOfResolved(const QString& resolved);

// The canonical path of a folder whose links are resolved already (as the kernel names an open
// folder); a file in it whose name is no link is this path, "/" and its name.
QString CanonicalFolderOfResolved(const QString& resolved);

// The canonical path of a folder, which may itself be where a mount shows it; "" when it does
// not exist.
QString CanonicalFolder(const QString& folder);

// How many names (hard links) the file has; 0 when it cannot be looked at.
int LinkCount(const QString& path);

struct ShareRoot {
    QString name;
    QString folder;  // canonical
};

// A root name is letters, digits, ".", "_" and "-", at most 64 of them: it never holds the ":"
// that ends it in a key, nor begins with the "/" of a path.
bool IsShareRootName(const QString& name);

// The store's key for the document at `canonicalPath`.
QString KeyOfDocument(const QString& canonicalPath, const QList<ShareRoot>& roots);

// The canonical path on this machine of the document that `key` names; the key itself for a
// share that none of `roots` names.
QString PathOfKey(const QString& key, const QList<ShareRoot>& roots);

// True when `path` is `folder` or lies below it (both canonical).
bool IsAtOrBelow(const QString& path, const QString& folder);
