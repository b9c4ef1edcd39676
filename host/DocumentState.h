#pragma once

// A document's stored state, described once: its fields, the columns of the store that hold them
// and the one reader and binder between the two. A statement that reads a state names
// kStateColumns, a statement that writes one binds StateValues, so a new field of a reservation
// is added here and in the store's tables, and nowhere else.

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

    bool operator==(const DocumentState&) const = default;
};

// A document under its key in the store, with its state.
struct StoredDocument {
    QString key;
    DocumentState state;
};

// The columns of a document's row that hold its state, in the order the reader and the binder
// take them.
inline const QString kStateColumns = QStringLiteral("version, reserved_by, reserved_at");
// One placeholder for each of them: "?, ?, ?".
inline const QString kStatePlaceholders = QStringLiteral("?, ?, ?");
// The key's column and the state's, as StoredDocumentOfRow reads them.
inline const QString kDocumentColumns = QStringLiteral("path, ") + kStateColumns;

// The state in the columns of kStateColumns from `first` on, of any row that gives a column's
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
    return state;
}

// The key and the state in the columns of kDocumentColumns from `first` on.
template <typename Row>
StoredDocument StoredDocumentOfRow(const Row& row, int first) {
    return {row.value(first).toString(), StateOfRow(row, first + 1)};
}

// The values of a state for the columns of kStateColumns, in their order: a free document binds
// null holder and time.
inline QVariantList StateValues(const DocumentState& state) {
    if (!state.reserved) {
        return {state.version, QVariant(QMetaType::fromType<QString>()),
                QVariant(QMetaType::fromType<qint64>())};
    }
    return {state.version, state.reservedBy, state.reservedTime.toMSecsSinceEpoch()};
}
