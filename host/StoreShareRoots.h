#pragma once

#include "DocumentIdentity.h"

#include <QList>
#include <QString>
#include <memory>

class StoreDatabases;

// The share roots of this member, kept in the home's database (StoreDatabases.h): the keys that
// name the documents below them (DocumentIdentity.h), and the keys of the shared state that move
// when a root is added. Another program (mirrow-admin add-root) may change the roots while a
// session lives; each use reads them again when it did.
class StoreShareRoots {
public:
    explicit StoreShareRoots(StoreDatabases& databases);
    ~StoreShareRoots();
    StoreShareRoots(const StoreShareRoots&) = delete;
    StoreShareRoots& operator=(const StoreShareRoots&) = delete;

    // The key of the document at `canonicalPath` under this member's share roots.
    QString DocumentKey(const QString& canonicalPath);
    // The document a key names, as this machine reaches it (see PathOfKey).
    QString LocalPath(const QString& key);
    QList<ShareRoot> List();
    // Adds a share root: from then on the documents below `folder` are known by `name` and
    // their path below it, and what the store held for them under their paths (reservations,
    // versions) moves to those keys. Refuses a name or a folder that another root has, a
    // folder inside or around another root's, and a document reserved by one user under its
    // path and by another under the share's name. Adding a root again changes nothing.
    void Add(const QString& name, const QString& folder);
    // False when there was no such root. What the store holds under the share's name stays.
    bool Remove(const QString& name);

private:
    struct Statements;
    void Load();
    void Refresh();
    qint64 LocalDataVersion();
    void MoveKeysBelowRoot(const ShareRoot& root);
    // The keys that stop a move of keys below a share root, each with its two holders.
    QStringList MoveKeysThroughFunction(const ShareRoot& root);
    QStringList MoveKeysByStatements(const ShareRoot& root);

    StoreDatabases& databases_;
    std::unique_ptr<Statements> statements_;
    QList<ShareRoot> roots_;
    qint64 dataVersion_ = -1;  // of the home's database when the roots were read
};
