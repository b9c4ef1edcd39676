#include "StoreDocuments.h"

#include "MirrowServer.h"
#include "StoreConnection.h"
#include "StoreDatabases.h"
#include "StoreFunctions.h"
#include "StoreSchema.h"
#include "StoreShareRoots.h"

#include <QHash>
#include <QSet>
#include <QVariant>
#include <algorithm>
#include <functional>
#include <optional>

// The statements of the shared state, made again when a lost connection is reopened.
struct StoreDocuments::Statements {
    StoreStatement readDocument;
    StoreStatement readDocuments;
    StoreStatement reserve;
    StoreStatement release;
    StoreStatement releaseAny;
};

namespace {

constexpr int kReservationAttempts = 3;
// The most keys one statement reads: a few thousand a round trip, and no statement so long that
// it nears the time limit.
constexpr qsizetype kKeysReadTogether = 4096;

// The refusal of a release that the team's policy keeps to lock managers.
QString LockManagersOnly(const QString& shownName, const QString& holder) {
    return QStringLiteral("\"%1\" is reserved by %2; only a lock manager can check it in.")
        .arg(shownName, holder);
}

// `text` as a JSON string, appended to `json`.
void AppendJsonString(QString& json, const QString& text) {
    json += QLatin1Char('"');
    qsizetype plain = 0;  // where the characters not yet written begin
    for (qsizetype at = 0; at < text.size(); ++at) {
        const QChar character = text.at(at);
        const bool quoted = character == QLatin1Char('"') || character == QLatin1Char('\\');
        if (!quoted && character.unicode() >= 0x20) {
            continue;
        }
        json += QStringView(text).mid(plain, at - plain);
        json += quoted ? QString(QLatin1Char('\\')) + character
                       : QStringLiteral("\\u%1").arg(character.unicode(), 4, 16, QLatin1Char('0'));
        plain = at + 1;
    }
    json += QStringView(text).mid(plain);
    json += QLatin1Char('"');
}

qsizetype JsonSize(const QStringList& texts) {
    qsizetype size = 2;
    for (const QString& text : texts) {
        size += text.size() + 3;
    }
    return size;
}

// The texts as a JSON array of strings.
QString JsonArrayOf(const QStringList& texts) {
    QString json;
    json.reserve(JsonSize(texts));
    json += QLatin1Char('[');
    for (qsizetype at = 0; at < texts.size(); ++at) {
        if (at > 0) {
            json += QLatin1Char(',');
        }
        AppendJsonString(json, texts[at]);
    }
    json += QLatin1Char(']');
    return json;
}

// The texts of two lists of one length as a JSON array of pairs: [["a","b"],...].
QString JsonPairsOf(const QStringList& firsts, const QStringList& seconds) {
    QString json;
    json.reserve(JsonSize(firsts) + JsonSize(seconds) + 3 * firsts.size());
    json += QLatin1Char('[');
    for (qsizetype at = 0; at < firsts.size(); ++at) {
        json += at > 0 ? QStringLiteral(",[") : QStringLiteral("[");
        AppendJsonString(json, firsts[at]);
        json += QLatin1Char(',');
        AppendJsonString(json, seconds[at]);
        json += QLatin1Char(']');
    }
    json += QLatin1Char(']');
    return json;
}

// The outcome a store's function gives a key in its row.
StoreDocuments::Outcome OutcomeOfRow(const StoreRows& row) {
    using Outcome = StoreDocuments::Outcome;
    const QString outcome = row.value(kOutcomeColumn).toString();
    return outcome == kOutcomeChanged   ? Outcome::Changed
           : outcome == kOutcomeAlready ? Outcome::Already
           : outcome == kOutcomeHeld    ? Outcome::Held
           : outcome == kOutcomeRefused ? Outcome::Refused
                                        : Outcome::Raced;
}

// What a batch of one change came to, as Reserve and Release give it: the state, or the error.
DocumentState OneChange(const QList<StoreDocuments::ChangeResult>& results) {
    if (!results.first().refusal.isEmpty()) {
        throw MirrowError(results.first().refusal);
    }
    return results.first().state;
}

}  // namespace

StoreDocuments::StoreDocuments(StoreDatabases& databases, StoreShareRoots& roots)
    : databases_(databases), roots_(roots) {
    databases_.KeepSharedStatements([this] { PrepareStatements(); },
                                    [this] { statements_.reset(); });
}

StoreDocuments::~StoreDocuments() = default;

void StoreDocuments::PrepareStatements() {
    statements_ = std::make_unique<Statements>();
    // The state as the row holds it after a change, so that reading it back costs no statement.
    const bool withFrom = databases_.KeepsWhereFrom();
    const QString returning = QStringLiteral("RETURNING ") + StateColumns(withFrom);
    databases_.Shared().Prepare(statements_->readDocument,
                                QStringLiteral("SELECT %1 FROM mirrow_documents WHERE path = ?")
                                    .arg(StateColumns(withFrom)));
    // The keys come as one JSON array, so that any number of them is one statement, and each is
    // looked up in the index: on SQLite in that order (CROSS JOIN keeps it), each row naming its
    // key by its position in the array, on PostgreSQL as an array, each row naming its key.
    databases_.Shared().Prepare(
        statements_->readDocuments,
        databases_.Shared().postgres
            ? QStringLiteral("SELECT %1 FROM mirrow_documents WHERE path = "
                             "ANY(ARRAY(SELECT json_array_elements_text(CAST(? AS json))))")
                  .arg(DocumentColumns(withFrom))
            // json_each has a column "path" of its own.
            : QStringLiteral("SELECT k.key, %1 FROM json_each(?) AS k CROSS JOIN "
                             "mirrow_documents AS d ON d.path = k.value")
                  .arg(StateColumns(withFrom)));
    if (databases_.UsesStoreFunctions()) {
        databases_.Shared().Prepare(statements_->releaseAny, ReleaseCall(withFrom));
        return;
    }
    // One statement, so the test for a holder and the taking are one atomic step. It binds the
    // key and the state a new reservation gives.
    const QString fromTaken =
        withFrom ? QStringLiteral(", reserved_from = excluded.reserved_from") : QString();
    databases_.Shared().Prepare(
        statements_->reserve,
        QStringLiteral("INSERT INTO mirrow_documents (path, %1) VALUES (?, %2) ON CONFLICT (path) "
                       "DO UPDATE SET reserved_by = excluded.reserved_by, reserved_at = "
                       "excluded.reserved_at%3 WHERE mirrow_documents.reserved_by IS NULL ")
                .arg(WrittenStateColumns(withFrom), StatePlaceholders(withFrom), fromTaken) +
            returning);
    // They bind the key, then the holder.
    const QString released = QStringLiteral("reserved_by = NULL, reserved_at = NULL, ") +
                             (withFrom ? QStringLiteral("reserved_from = NULL, ") : QString()) +
                             QStringLiteral("version = version + 1");
    databases_.Shared().Prepare(statements_->release,
                                QStringLiteral("UPDATE mirrow_documents SET %1 WHERE path = ? AND "
                                               "reserved_by = ? ")
                                        .arg(released) +
                                    returning);
    databases_.Shared().Prepare(statements_->releaseAny,
                                QStringLiteral("UPDATE mirrow_documents SET %1 WHERE path = ? AND "
                                               "reserved_by IS NOT NULL ")
                                        .arg(released) +
                                    returning);
}

DocumentState StoreDocuments::ReadDocument(const QString& key) {
    DocumentState state;
    databases_.OnSharedStore([&] { state = ReadState(key); });
    return state;
}

DocumentState StoreDocuments::ReadState(const QString& key) {
    StoreRows row = databases_.Shared().Run(statements_->readDocument, {key});
    return row.next() ? StateOfRow(row, 0) : DocumentState();
}

QList<DocumentState> StoreDocuments::ReadDocuments(const QStringList& keys) {
    QList<DocumentState> states;
    states.reserve(keys.size());
    for (qsizetype first = 0; first < keys.size(); first += kKeysReadTogether) {
        const QStringList some = keys.mid(first, kKeysReadTogether);
        databases_.OnSharedStore([&] { states += ReadStates(some); });
    }
    return states;
}

QList<DocumentState> StoreDocuments::ReadStates(const QStringList& keys) {
    StoreRows query = databases_.Shared().Run(statements_->readDocuments, {JsonArrayOf(keys)});
    QList<DocumentState> states(keys.size());
    if (databases_.Shared().postgres) {
        QHash<QString, DocumentState> stored;
        while (query.next()) {
            stored.insert(query.value(0).toString(), StateOfRow(query, 1));
        }
        for (qsizetype at = 0; at < keys.size(); ++at) {
            states[at] = stored.value(keys[at]);
        }
    } else {
        // A position, where a key's text would be read back, converted and hashed.
        while (query.next()) {
            states[query.value(0).toLongLong()] = StateOfRow(query, 1);
        }
    }
    return states;
}

// A change that returns the row it changed: the state of that row, none when it changed none.
// SQLite commits the change once the statement has run to its end, so it is run to its end
// here, where a failure to commit fails the change.
std::optional<DocumentState> StoreDocuments::RunChange(StoreStatement& change,
                                                       const QVariantList& values) {
    StoreRows query = databases_.Shared().Run(change, values);
    std::optional<DocumentState> state;
    if (query.next()) {
        state = StateOfRow(query, 0);
        if (query.next() || query.failed()) {
            databases_.Shared().Fail(query);
        }
    }
    return state;
}

// The server's own statement, on the home's store or a team's database made before its
// functions: where it changed no row, the state read afterwards tells `why`.
StoreDocuments::ChangeAttempt StoreDocuments::TryOwnChange(StoreStatement& change,
                                                           const QVariantList& values,
                                                           const QString& key, const Why& why) {
    if (const std::optional<DocumentState> changed = RunChange(change, values)) {
        return {Outcome::Changed, *changed};
    }
    const DocumentState state = ReadState(key);
    return {why(state), state};
}

// One call of a store's function for one key: its row tells the outcome and the state. A key the
// store has no row for is a free document.
StoreDocuments::ChangeAttempt StoreDocuments::CallStoreFunction(StoreStatement& function,
                                                                const QVariantList& values) {
    StoreRows call = databases_.Shared().Run(function, values);
    ChangeAttempt attempt;
    if (call.next()) {
        attempt.state = StateOfRow(call, 1);
        attempt.outcome = OutcomeOfRow(call);
    }
    return attempt;
}

// A shared step: the change is tried until it is not raced (the row changed between the change
// and the look at why it changed nothing), up to kReservationAttempts times; then it fails with
// the message `keptChanging` makes (only then, as most changes never need it).
StoreDocuments::ChangeAttempt StoreDocuments::ChangeReservation(
    const std::function<ChangeAttempt()>& attempt, const std::function<QString()>& keptChanging) {
    ChangeAttempt result;
    databases_.OnSharedStore([&] {
        for (int tries = 0; tries < kReservationAttempts; ++tries) {
            result = attempt();
            if (result.outcome != Outcome::Raced) {
                return;
            }
        }
        throw MirrowError(keptChanging());
    });
    return result;
}

DocumentState StoreDocuments::Reserve(const QString& key, const QString& user,
                                      const QString& path) {
    return OneChange(ReserveEach({{key, user, path}}));
}

DocumentState StoreDocuments::Release(const QString& key, const QString& user,
                                      const QString& shownName) {
    return OneChange(ReleaseEach({{key, user, shownName}}));
}

QList<StoreDocuments::ChangeResult> StoreDocuments::ReserveEach(
    const QList<ReservationChange>& changes) {
    return ChangeEach(Change::Reserve, changes, [](const ReservationChange& change) {
        if (const QString problem = HolderNameProblem(change.user); !problem.isEmpty()) {
            return QStringLiteral("\"%1\" cannot be reserved: %2.").arg(change.path, problem);
        }
        if (const int names = LinkCount(change.path); names > 1) {
            return QStringLiteral(
                       "\"%1\" cannot be reserved: the file has %2 names (hard "
                       "links), and a reservation under one of them would not hold "
                       "under the others.")
                .arg(change.path)
                .arg(names);
        }
        return QString();
    });
}

QList<StoreDocuments::ChangeResult> StoreDocuments::ReleaseEach(
    const QList<ReservationChange>& changes) {
    return ChangeEach(Change::Release, changes, [](const ReservationChange&) { return QString(); });
}

QList<StoreDocuments::ChangeResult> StoreDocuments::ChangeEach(
    Change kind, const QList<ReservationChange>& changes,
    const std::function<QString(const ReservationChange&)>& refusal) {
    QList<ChangeResult> results(changes.size());
    QList<qsizetype> sent;
    for (qsizetype at = 0; at < changes.size(); ++at) {
        results[at].refusal = refusal(changes[at]);
        if (results[at].refusal.isEmpty()) {
            sent.append(at);
        }
    }
    if (sent.isEmpty()) {
        return results;
    }
    if (kind == Change::Reserve) {
        databases_.RequireRoomToReserve();
    }
    // A step may run again after a lost connection: each run starts from the whole batch.
    databases_.OnSharedStore([&] {
        QList<qsizetype> pending = sent;
        for (int tries = 0; tries < kReservationAttempts && !pending.isEmpty(); ++tries) {
            SendChanges(kind, changes, pending, results);
            pending.removeIf([&](qsizetype at) { return results[at].outcome != Outcome::Raced; });
        }
    });
    for (const qsizetype at : sent) {
        results[at].sent = true;
        results[at].refusal =
            RefusalAfter(kind, changes[at], ChangeAttempt{results[at].outcome, results[at].state});
    }
    return results;
}

void StoreDocuments::SendChanges(Change kind, const QList<ReservationChange>& changes,
                                 const QList<qsizetype>& which, QList<ChangeResult>& results) {
    if (databases_.UsesStoreFunctions()) {
        // A document that the batch changes twice is changed in that order: each statement takes
        // a key once, the next statement its next change.
        QList<qsizetype> left = which;
        while (!left.isEmpty()) {
            QSet<QString> keys;
            QList<qsizetype> round;
            QList<qsizetype> later;
            for (const qsizetype at : left) {
                (keys.contains(changes[at].key) ? later : round).append(at);
                keys.insert(changes[at].key);
            }
            CallChangeFunction(kind, changes, round, results);
            left = later;
        }
        return;
    }
    // A team's database of an earlier version changes row by row, as before.
    if (databases_.UsesSharedDatabase()) {
        for (const qsizetype at : which) {
            const ChangeAttempt attempt = ChangeOwnRow(kind, changes[at]);
            results[at].outcome = attempt.outcome;
            results[at].state = attempt.state;
        }
    } else {
        const qsizetype part = databases_.RowsCommittedTogether();
        for (qsizetype first = 0; first < which.size(); first += part) {
            CommitOwnChanges(kind, changes, which.mid(first, part), results);
        }
    }
}

// The home's store commits a part of a batch at once. A disk too full for the log of that
// commit, even once the store's room is given up, takes it in smaller parts, down to a change
// each, so that reservations can still be released.
void StoreDocuments::CommitOwnChanges(Change kind, const QList<ReservationChange>& changes,
                                      const QList<qsizetype>& which, QList<ChangeResult>& results) {
    try {
        databases_.Local().RunInTransaction([&] {
            for (const qsizetype at : which) {
                const ChangeAttempt attempt = ChangeOwnRow(kind, changes[at]);
                results[at].outcome = attempt.outcome;
                results[at].state = attempt.state;
            }
        });
    } catch (const StoreFull&) {
        if (which.size() == 1) {
            throw;
        }
        databases_.MakeRoomForTheLog();
        const qsizetype half = which.size() / 2;
        CommitOwnChanges(kind, changes, which.mid(0, half), results);
        CommitOwnChanges(kind, changes, which.mid(half), results);
    }
}

void StoreDocuments::CallChangeFunction(Change kind, const QList<ReservationChange>& changes,
                                        const QList<qsizetype>& which,
                                        QList<ChangeResult>& results) {
    QStringList keys;
    QStringList holders;
    QStringList unheld;  // released under a user name that can hold nothing
    QHash<QString, qsizetype> changeOfKey;
    for (const qsizetype at : which) {
        const ReservationChange& change = changes[at];
        changeOfKey.insert(change.key, at);
        // A key the store has no row for is a free document.
        results[at].outcome = Outcome::Already;
        results[at].state = DocumentState();
        if (kind == Change::Release && !HolderNameProblem(change.user).isEmpty()) {
            unheld.append(change.key);
        } else {
            keys.append(change.key);
            holders.append(HolderName(change.user));
        }
    }
    const bool withFrom = databases_.KeepsWhereFrom();
    // The host the reservations are made from, where the store's functions take it.
    QVariantList from;
    if (withFrom) {
        const QString host = databases_.HostName();
        from.append(host.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(host));
    }
    StoreRows rows;
    if (keys.size() == 1 && unheld.isEmpty()) {
        // As a reservation or a release alone sends it: the function's own call, which the
        // database plans in a fraction of the time of the batch's statement.
        rows = kind == Change::Reserve
                   ? databases_.Shared().Query(
                         ReserveCall(withFrom),
                         QVariantList{keys[0], holders[0], databases_.Account()} + from)
                   : databases_.Shared().Query(
                         ReleaseCall(withFrom),
                         {keys[0], holders[0], databases_.Account(), QVariant()});
    } else if (kind == Change::Reserve) {
        rows = databases_.Shared().Query(
            ReserveEachCall(withFrom),
            QVariantList{JsonPairsOf(keys, holders), databases_.Account()} + from);
    } else {
        rows = databases_.Shared().Query(
            ReleaseEachCall(withFrom),
            {JsonPairsOf(keys, holders), databases_.Account(), JsonArrayOf(unheld)});
    }
    while (rows.next()) {
        const auto found = changeOfKey.constFind(rows.value(0).toString());
        if (found != changeOfKey.cend()) {
            results[found.value()].outcome = OutcomeOfRow(rows);
            results[found.value()].state = StateOfRow(rows, 1);
        }
    }
}

StoreDocuments::ChangeAttempt StoreDocuments::ChangeOwnRow(Change kind,
                                                           const ReservationChange& change) {
    const QString holder = HolderName(change.user);
    if (kind == Change::Reserve) {
        DocumentState taken;
        taken.reserved = true;
        taken.reservedBy = holder;
        taken.reservedTime = QDateTime::currentDateTimeUtc();
        taken.reservedFrom = databases_.HostName();
        // Released between the two statements: taken once more.
        return TryOwnChange(
            statements_->reserve,
            QVariantList{change.key} + StateValues(taken, databases_.KeepsWhereFrom()), change.key,
            [&](const DocumentState& state) {
                return !state.reserved              ? Outcome::Raced
                       : state.reservedBy == holder ? Outcome::Already
                                                    : Outcome::Held;
            });
    }
    // A name that can hold nothing has nothing to release: the document's state says the rest.
    if (!HolderNameProblem(change.user).isEmpty()) {
        const DocumentState state = ReadState(change.key);
        return {state.reserved ? Outcome::Held : Outcome::Already, state};
    }
    // Reserved again by this user between the two statements: released once more.
    return TryOwnChange(statements_->release, {change.key, holder}, change.key,
                        [&](const DocumentState& state) {
                            return !state.reserved              ? Outcome::Already
                                   : state.reservedBy != holder ? Outcome::Held
                                                                : Outcome::Raced;
                        });
}

QString StoreDocuments::RefusalAfter(Change kind, const ReservationChange& change,
                                     const ChangeAttempt& attempt) {
    const QString& holder = attempt.state.reservedBy;
    switch (attempt.outcome) {
        case Outcome::Changed:
        case Outcome::Already:
            return {};
        case Outcome::Held:
            return kind == Change::Reserve
                       ? QStringLiteral("\"%1\" is reserved by %2.").arg(change.path, holder)
                       : QStringLiteral(
                             "\"%1\" is reserved by %2; it cannot be released under "
                             "the user name %3.")
                             .arg(change.path, holder, change.user);
        case Outcome::Refused:
            return LockManagersOnly(change.path, holder);
        case Outcome::Raced:
            break;
    }
    return kind == Change::Reserve
               ? QStringLiteral(
                     "\"%1\" could not be reserved: its reservation kept changing "
                     "while it was being taken.")
                     .arg(change.path)
               : QStringLiteral(
                     "The reservation of \"%1\" could not be released: it kept "
                     "changing while it was being released.")
                     .arg(change.path);
}

bool StoreDocuments::ReleaseAnyHolder(const QString& key, const QString& shownName,
                                      const QString& reason) {
    if (const QString problem = ReasonProblem(reason); !problem.isEmpty()) {
        throw MirrowError(QStringLiteral("The reservation of \"%1\" cannot be released: %2.")
                              .arg(shownName, problem));
    }
    if (!reason.isEmpty() && databases_.UsesSharedDatabase() && !databases_.UsesStoreFunctions()) {
        throw MirrowError(QStringLiteral("The store \"%1\" keeps no reasons yet; an "
                                         "administrator adds them with \"mirrow-admin "
                                         "init-database\".")
                              .arg(databases_.SharedStoreName()));
    }
    const auto ownRelease = [&] {
        return TryOwnChange(statements_->releaseAny, {key}, key, [](const DocumentState& state) {
            return state.reserved ? Outcome::Raced : Outcome::Already;
        });
    };
    const ChangeAttempt done = ChangeReservation(
        [&] {
            if (databases_.UsesStoreFunctions()) {
                return CallStoreFunction(statements_->releaseAny,
                                         {key, QVariant(), databases_.Account(),
                                          reason.isEmpty() ? QVariant() : reason});
            }
            if (reason.isEmpty()) {
                return ownRelease();
            }
            // The home's history takes the reason in the same transaction as the change.
            ChangeAttempt attempt;
            databases_.Shared().RunInTransaction([&] {
                attempt = ownRelease();
                if (attempt.outcome == Outcome::Changed) {
                    databases_.Shared().Query(
                        QStringLiteral("UPDATE mirrow_history SET reason = ? WHERE id = "
                                       "(SELECT MAX(id) FROM mirrow_history)"),
                        {reason});
                }
            });
            return attempt;
        },
        [&] {
            return QStringLiteral(
                       "The reservation of \"%1\" could not be released: it kept changing while "
                       "it was being released.")
                .arg(shownName);
        });
    if (done.outcome == Outcome::Refused) {
        throw MirrowError(LockManagersOnly(shownName, done.state.reservedBy));
    }
    return done.outcome == Outcome::Changed;
}

QList<ReservationRecord> StoreDocuments::Reservations() {
    return ReservationsOrdered({}, {}, QStringLiteral("path"));
}

QList<ReservationRecord> StoreDocuments::ReservationsByTime(const std::optional<QString>& holder) {
    if (!holder) {
        return ReservationsOrdered({}, {}, QStringLiteral("reserved_at, path"));
    }
    if (!HolderNameProblem(*holder).isEmpty()) {
        return {};
    }
    return ReservationsOrdered(QStringLiteral(" AND reserved_by = ?"), {HolderName(*holder)},
                               QStringLiteral("reserved_at, path"));
}

QList<ReservationRecord> StoreDocuments::ReservationsOrdered(const QString& condition,
                                                             const QVariantList& values,
                                                             const QString& order) {
    const QList<ShareRoot> roots = roots_.List();
    QList<ReservationRecord> records;
    databases_.OnSharedStore([&] {
        records.clear();
        StoreRows query = databases_.Shared().Query(
            QStringLiteral("SELECT %1 FROM mirrow_documents WHERE reserved_by IS NOT NULL%2 "
                           "ORDER BY %3")
                .arg(DocumentColumns(databases_.KeepsWhereFrom()), condition, order),
            values);
        while (query.next()) {
            const StoredDocument stored = StoredDocumentOfRow(query, 0);
            records.append({PathOfKey(stored.key, roots), stored});
        }
    });
    return records;
}

bool StoreDocuments::KeepsHistory() {
    return databases_.SharedSchemaVersion() >= kHistoryVersion;
}

QList<HistoryRecord> StoreDocuments::History(const QStringList& keys, const QDateTime& since) {
    if (!KeepsHistory()) {
        throw MirrowError(QStringLiteral("The store \"%1\" keeps no history yet; an "
                                         "administrator adds it with \"mirrow-admin "
                                         "init-database\".")
                              .arg(databases_.SharedStoreName()));
    }
    QList<HistoryRecord> records;
    databases_.OnSharedStore([&] {
        records.clear();
        QVariantList values;
        for (int round = 0; round < 2; ++round) {
            for (const QString& key : keys) {
                values.append(key);
            }
        }
        if (since.isValid()) {
            values.append(since.toMSecsSinceEpoch());
        }
        StoreRows query = databases_.Shared().Query(
            HistoryQuery(keys.size(), since.isValid(),
                         !databases_.UsesSharedDatabase() || databases_.UsesStoreFunctions(),
                         databases_.KeepsWhereFrom()),
            values);
        const auto version = [&](int column) {
            return query.value(column).isNull()
                       ? std::nullopt
                       : std::optional<qint64>(query.value(column).toLongLong());
        };
        while (query.next()) {
            records.append({QDateTime::fromMSecsSinceEpoch(query.value(0).toLongLong()),
                            query.value(1).toString(), query.value(2).toString(),
                            query.value(3).toString(), query.value(4).toString(),
                            query.value(5).toString(), version(6), version(7),
                            query.value(8).toString(), query.value(9).toString(),
                            query.value(10).toString(), query.value(11).toString()});
        }
    });
    return records;
}
