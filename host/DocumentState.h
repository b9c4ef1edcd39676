#pragma once

// A document's stored state, described once: its fields, the columns of the store that hold them
// and the one reader and binder between the two. A statement that reads a state names
// StateColumns, a statement that writes one binds StateValues, so a new field of a reservation
// is added here and in the store's tables, and nowhere else. A store of an earlier version that
// lacks the column of where a reservation was made reads a null in its place and writes none.

#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantList>

// What the store holds about one document. A document the store has never seen is not reserved
// and has version 1.
struct DocumentState {
    bool reserved = false;
    QString reservedBy;
    // In UTC: the local time costs a look at the system's time zone, and only a shown time needs
    // it.
    QDateTime reservedTime;
    qint64 version = 1;
    // The host name of the machine whose server made the reservation; "" when the store does not
    // know it (made before it kept hosts, or on a store of an earlier version).
    QString reservedFrom;

    bool operator==(const DocumentState&) const = default;
};

// A document under its key in the store, with its state.
struct StoredDocument {
    QString key;
    DocumentState state;
};

// A reservation the store holds, and the document it is of as this machine names it.
struct ReservationRecord {
    // Its canonical path on this machine (beginning with "/"), or the key of a share that this
    // machine has no root for.
    QString document;
    StoredDocument stored;
};

// The columns of a document's row that hold its state, in the order the reader and the binder
// take them; `withFrom` for a store that keeps where reservations were made. For reading, a store
// without that column gives a null in its place.
inline QString StateColumns(bool withFrom) {
    return withFrom ? QStringLiteral("version, reserved_by, reserved_at, reserved_from")
                    : QStringLiteral("version, reserved_by, reserved_at, NULL");
}
// The columns a statement writes, and one placeholder for each of them.
inline QString WrittenStateColumns(bool withFrom) {
    return withFrom ? QStringLiteral("version, reserved_by, reserved_at, reserved_from")
                    : QStringLiteral("version, reserved_by, reserved_at");
}
inline QString StatePlaceholders(bool withFrom) {
    return withFrom ? QStringLiteral("?, ?, ?, ?") : QStringLiteral("?, ?, ?");
}
// The key's column and the state's, as StoredDocumentOfRow reads them.
inline QString DocumentColumns(bool withFrom) {
    return QStringLiteral("path, ") + StateColumns(withFrom);
}

// The state in the columns of StateColumns from `first` on, of any row that gives a column's
// value by its position (QSqlQuery, or a row of another driver).
template <typename Row>
DocumentState StateOfRow(const Row& row, int first) {
    DocumentState state;
    state.version = row.value(first).toLongLong();
    const QVariant holder = row.value(first + 1);
    state.reserved = !holder.isNull();
    state.reservedBy = holder.toString();
    if (const QVariant at = row.value(first + 2); !at.isNull()) {
        state.reservedTime = QDateTime::fromMSecsSinceEpoch(at.toLongLong(), Qt::UTC);
    }
    if (state.reserved) {
        state.reservedFrom = row.value(first + 3).toString();
    }
    return state;
}

// The key and the state in the columns of DocumentColumns from `first` on.
template <typename Row>
StoredDocument StoredDocumentOfRow(const Row& row, int first) {
    return {row.value(first).toString(), StateOfRow(row, first + 1)};
}

// The values of a state for the columns of WrittenStateColumns, in their order: a free document
// binds null holder, time and host; an unknown host is null.
inline QVariantList StateValues(const DocumentState& state, bool withFrom) {
    const QVariant noText(QMetaType::fromType<QString>());
    QVariantList values;
    if (!state.reserved) {
        values = {state.version, noText, QVariant(QMetaType::fromType<qint64>())};
    } else {
        values = {state.version, state.reservedBy, state.reservedTime.toMSecsSinceEpoch()};
    }
    if (withFrom) {
        values.append(state.reserved && !state.reservedFrom.isEmpty() ? QVariant(state.reservedFrom)
                                                                      : noText);
    }
    return values;
}
