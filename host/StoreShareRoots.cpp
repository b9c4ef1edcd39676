// The share roots of this member, kept in the home's database, and the keys of the shared
// state that move when a root is added.

#include "DocumentIdentity.h"
#include "MirrowDocumentFile.h"
#include "MirrowStore.h"
#include "StoreConnection.h"
#include "StoreFunctions.h"
#include "StoreStatements.h"

#include <QFileInfo>
#include <QVariant>
#include <algorithm>

void MirrowStore::LoadShareRoots() {
    rootsDataVersion_ = LocalDataVersion();
    StoreRows query =
        local_->Query(QStringLiteral("SELECT name, folder FROM mirrow_roots ORDER BY name"));
    roots_.clear();
    while (query.next()) {
        // A share that is not mounted now keeps the folder it was given.
        const QString folder = query.value(1).toString();
        const QString canonical = CanonicalFolder(folder);
        roots_.append({query.value(0).toString(), canonical.isEmpty() ? folder : canonical});
    }
}

// Another program (mirrow-admin add-root) may change the roots while this session lives; the
// data version of the home's database moves with every commit of another connection.
void MirrowStore::RefreshShareRoots() {
    if (LocalDataVersion() != rootsDataVersion_) {
        LoadShareRoots();
    }
}

qint64 MirrowStore::LocalDataVersion() {
    StoreRows query = local_->Run(localStatements_->dataVersion);
    return query.next() ? query.value(0).toLongLong() : -1;
}

QString MirrowStore::DocumentKey(const QString& canonicalPath) {
    RefreshShareRoots();
    return KeyOfDocument(canonicalPath, roots_);
}

QString MirrowStore::LocalPath(const QString& key) {
    RefreshShareRoots();
    return PathOfKey(key, roots_);
}

QList<ShareRoot> MirrowStore::ShareRoots() {
    RefreshShareRoots();
    return roots_;
}

void MirrowStore::AddShareRoot(const QString& name, const QString& folder) {
    const QString refusal = QStringLiteral("The share root \"%1\" cannot be added: ").arg(name);
    if (!IsShareRootName(name)) {
        throw MirrowError(refusal + QStringLiteral("a root's name is letters, digits, \".\", \"_\" "
                                                   "and \"-\", at most 64 of them."));
    }
    const QString absolute = AbsoluteCleanPath(folder);
    if (!QFileInfo(absolute).isDir()) {
        throw MirrowError(refusal + QStringLiteral("\"%1\" is not a folder.").arg(absolute));
    }
    const ShareRoot root{name, CanonicalFolder(absolute)};
    bool known = false;
    for (const ShareRoot& other : ShareRoots()) {
        if (other.name == name && other.folder == root.folder) {
            known = true;
        } else if (other.name == name) {
            throw MirrowError(refusal + QStringLiteral("it is the folder \"%1\" already; "
                                                       "remove-root takes it away first.")
                                            .arg(other.folder));
        } else if (IsAtOrBelow(root.folder, other.folder) ||
                   IsAtOrBelow(other.folder, root.folder)) {
            throw MirrowError(refusal + QStringLiteral("\"%1\" meets the share root \"%2\" "
                                                       "(\"%3\"), and a document below both "
                                                       "would have two names.")
                                            .arg(root.folder, other.name, other.folder));
        }
    }
    const auto remember = [&] {
        if (known) {
            return;
        }
        local_->Query(QStringLiteral("INSERT INTO mirrow_roots (name, folder) VALUES (?, ?)"),
                      {name, absolute});
    };
    // On one database, moving the keys and remembering the root are one transaction; with a
    // team's database a root is remembered once its keys have moved, and adding it again
    // finishes what a cut-off run left.
    OnSharedStore([&] {
        shared_->RunInTransaction([&] {
            MoveKeysBelowRoot(root);
            if (!database_) {
                remember();
            }
        });
    });
    if (database_) {
        remember();
    }
    LoadShareRoots();
}

bool MirrowStore::RemoveShareRoot(const QString& name) {
    const bool removed =
        local_->Query(QStringLiteral("DELETE FROM mirrow_roots WHERE name = ?"), {name})
            .numRowsAffected() > 0;
    LoadShareRoots();
    return removed;
}

// Within a transaction: every row keyed by a path below the root takes the root's key. Where
// that key has a row already (another member used the share's name), the two become one: the
// higher version, and the reservation of whichever holds one; the same holder keeps the earlier
// time. Two different holders refuse the whole move.
void MirrowStore::MoveKeysBelowRoot(const ShareRoot& root) {
    const QStringList conflicts =
        UsesStoreFunctions() ? MoveKeysThroughFunction(root) : MoveKeysByStatements(root);
    if (!conflicts.isEmpty()) {
        throw MirrowError(QStringLiteral("The share root \"%1\" cannot be added: %2. Release one "
                                         "of each first (mirrow-admin release PATH --any).")
                              .arg(root.name, conflicts.join(QStringLiteral("; "))));
    }
}

namespace {

QString Conflict(const QString& key, const QString& holderBelow, const QString& holderShared) {
    return QStringLiteral(
               "\"%1\" is reserved by %2 under its path and by %3 under the share's "
               "name")
        .arg(key, holderBelow, holderShared);
}

}  // namespace

// The function moves the keys, or, where two holders meet, names them and moves none.
QStringList MirrowStore::MoveKeysThroughFunction(const ShareRoot& root) {
    StoreRows query = shared_->Query(MoveKeysCall(), {root.folder, root.name, account_});
    QStringList conflicts;
    while (query.next()) {
        conflicts << Conflict(query.value(0).toString(), query.value(1).toString(),
                              query.value(2).toString());
    }
    return conflicts;
}

QStringList MirrowStore::MoveKeysByStatements(const ShareRoot& root) {
    const QString prefix =
        root.folder.endsWith(QLatin1Char('/')) ? root.folder : root.folder + QLatin1Char('/');
    const auto rows = [&](const QString& condition, const QVariantList& values) {
        StoreRows query = shared_->Query(QStringLiteral("SELECT %1 FROM mirrow_documents WHERE ")
                                                 .arg(DocumentColumns(KeepsWhereFrom())) +
                                             condition,
                                         values);
        QList<StoredDocument> found;
        while (query.next()) {
            found.append(StoredDocumentOfRow(query, 0));
        }
        return found;
    };
    const auto writeState = [&](const QString& key, const DocumentState& state) {
        const bool withFrom = KeepsWhereFrom();
        shared_->Query(QStringLiteral("UPDATE mirrow_documents SET (%1) = (%2) WHERE path = ?")
                           .arg(WrittenStateColumns(withFrom), StatePlaceholders(withFrom)),
                       StateValues(state, withFrom) << key);
    };
    // SQL counts the characters of a text, not its UTF-16 units.
    const QList<StoredDocument> below =
        rows(QStringLiteral("substr(path, 1, ?) = ?"), {qint64(prefix.toUcs4().size()), prefix});
    QStringList conflicts;
    for (const StoredDocument& row : below) {
        const QString key = KeyOfDocument(row.key, {root});
        const QList<StoredDocument> existing = rows(QStringLiteral("path = ?"), {key});
        if (existing.isEmpty()) {
            shared_->Query(QStringLiteral("UPDATE mirrow_documents SET path = ? WHERE path = ?"),
                           {key, row.key});
            continue;
        }
        const DocumentState& moved = row.state;
        const DocumentState& shared = existing.first().state;
        if (moved.reserved && shared.reserved && moved.reservedBy != shared.reservedBy) {
            conflicts << Conflict(row.key, moved.reservedBy, shared.reservedBy);
            continue;
        }
        const bool keepShared =
            shared.reserved && (!moved.reserved || shared.reservedTime <= moved.reservedTime);
        DocumentState merged = keepShared || !moved.reserved ? shared : moved;
        merged.version = std::max(moved.version, shared.version);
        writeState(key, merged);
        if (moved.reserved) {
            DocumentState released = moved;
            released.reserved = false;
            writeState(row.key, released);
        }
    }
    return conflicts;
}
