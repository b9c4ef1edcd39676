#include "StoreShareRoots.h"

#include "DocumentIdentity.h"
#include "MirrowDocumentFile.h"
#include "StoreConnection.h"
#include "StoreDatabases.h"
#include "StoreFunctions.h"

#include <QFileInfo>
#include <QVariant>
#include <algorithm>

struct StoreShareRoots::Statements {
    StoreStatement dataVersion;
};

StoreShareRoots::StoreShareRoots(StoreDatabases& databases)
    : databases_(databases), statements_(std::make_unique<Statements>()) {
    databases_.Local().Prepare(statements_->dataVersion, QStringLiteral("PRAGMA data_version"));
    Load();
}

StoreShareRoots::~StoreShareRoots() = default;

void StoreShareRoots::Load() {
    dataVersion_ = LocalDataVersion();
    StoreRows query = databases_.Local().Query(
        QStringLiteral("SELECT name, folder FROM mirrow_roots ORDER BY name"));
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
void StoreShareRoots::Refresh() {
    if (LocalDataVersion() != dataVersion_) {
        Load();
    }
}

qint64 StoreShareRoots::LocalDataVersion() {
    StoreRows query = databases_.Local().Run(statements_->dataVersion);
    return query.next() ? query.value(0).toLongLong() : -1;
}

QString StoreShareRoots::DocumentKey(const QString& canonicalPath) {
    Refresh();
    return KeyOfDocument(canonicalPath, roots_);
}

QString StoreShareRoots::LocalPath(const QString& key) {
    Refresh();
    return PathOfKey(key, roots_);
}

QList<ShareRoot> StoreShareRoots::List() {
    Refresh();
    return roots_;
}

void StoreShareRoots::Add(const QString& name, const QString& folder) {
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
    for (const ShareRoot& other : List()) {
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
        databases_.Local().Query(
            QStringLiteral("INSERT INTO mirrow_roots (name, folder) VALUES (?, ?)"),
            {name, absolute});
    };
    // On one database, moving the keys and remembering the root are one transaction; with a
    // team's database a root is remembered once its keys have moved, and adding it again
    // finishes what a cut-off run left.
    databases_.OnSharedStore([&] {
        databases_.Shared().RunInTransaction([&] {
            MoveKeysBelowRoot(root);
            if (!databases_.UsesSharedDatabase()) {
                remember();
            }
        });
    });
    if (databases_.UsesSharedDatabase()) {
        remember();
    }
    Load();
}

bool StoreShareRoots::Remove(const QString& name) {
    const bool removed =
        databases_.Local()
            .Query(QStringLiteral("DELETE FROM mirrow_roots WHERE name = ?"), {name})
            .numRowsAffected() > 0;
    Load();
    return removed;
}

// Within a transaction: every row keyed by a path below the root takes the root's key. Where
// that key has a row already (another member used the share's name), the two become one: the
// higher version, and the reservation of whichever holds one; the same holder keeps the earlier
// time. Two different holders refuse the whole move.
void StoreShareRoots::MoveKeysBelowRoot(const ShareRoot& root) {
    const QStringList conflicts = databases_.UsesStoreFunctions() ? MoveKeysThroughFunction(root)
                                                                  : MoveKeysByStatements(root);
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
QStringList StoreShareRoots::MoveKeysThroughFunction(const ShareRoot& root) {
    StoreRows query =
        databases_.Shared().Query(MoveKeysCall(), {root.folder, root.name, databases_.Account()});
    QStringList conflicts;
    while (query.next()) {
        conflicts << Conflict(query.value(0).toString(), query.value(1).toString(),
                              query.value(2).toString());
    }
    return conflicts;
}

QStringList StoreShareRoots::MoveKeysByStatements(const ShareRoot& root) {
    const QString prefix =
        root.folder.endsWith(QLatin1Char('/')) ? root.folder : root.folder + QLatin1Char('/');
    const auto rows = [&](const QString& condition, const QVariantList& values) {
        StoreRows query =
            databases_.Shared().Query(QStringLiteral("SELECT %1 FROM mirrow_documents WHERE ")
                                              .arg(DocumentColumns(databases_.KeepsWhereFrom())) +
                                          condition,
                                      values);
        QList<StoredDocument> found;
        while (query.next()) {
            found.append(StoredDocumentOfRow(query, 0));
        }
        return found;
    };
    const auto writeState = [&](const QString& key, const DocumentState& state) {
        const bool withFrom = databases_.KeepsWhereFrom();
        databases_.Shared().Query(
            QStringLiteral("UPDATE mirrow_documents SET (%1) = (%2) WHERE path = ?")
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
            databases_.Shared().Query(
                QStringLiteral("UPDATE mirrow_documents SET path = ? WHERE path = ?"),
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
