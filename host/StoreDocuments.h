#pragma once

#include "DocumentIdentity.h"
#include "DocumentState.h"
#include "MirrowHistory.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class StoreDatabases;
class StoreShareRoots;
struct StoreStatement;

// The shared state of the store: the documents, their versions and reservations, and the
// history of every change (MirrowHistory.h), in the database of the shared state
// (StoreDatabases.h). The same statements and rules run on SQLite and PostgreSQL. Everything is
// read from the database at every use, so what another process committed shows at once. Every
// change is one committed statement or transaction. Documents are keyed as DocumentIdentity.h
// says, with the share roots of StoreShareRoots.
class StoreDocuments {
public:
    StoreDocuments(StoreDatabases& databases, StoreShareRoots& roots);
    ~StoreDocuments();
    StoreDocuments(const StoreDocuments&) = delete;
    StoreDocuments& operator=(const StoreDocuments&) = delete;

    DocumentState ReadDocument(const QString& key);
    // The states of the documents with these keys, in their order, read a few thousand at once
    // (a statement, one round trip on PostgreSQL, for every 4,096).
    QList<DocumentState> ReadDocuments(const QStringList& keys);
    // Reserves for `user`; holding it already changes nothing. Another holder raises MirrowError
    // "... is reserved by <holder>"; so does a holder that is no name (HolderNameProblem) and a
    // file with more than one name (hard links), which a reservation could not hold under all
    // of them. `path` is the document as it was reached, which the messages name. Returns the
    // document's state afterwards.
    DocumentState Reserve(const QString& key, const QString& user, const QString& path);
    // Ends `user`'s reservation and raises the version by one; an unreserved document stays as
    // it is; another holder raises MirrowError naming the holder. Returns the state afterwards.
    DocumentState Release(const QString& key, const QString& user, const QString& shownName);

    // One document's change in a batch: its key, the user it is reserved for or released under,
    // and the path it was reached by, which messages name.
    struct ReservationChange {
        QString key;
        QString user;
        QString path;
    };
    // What a change of a document's reservation came to: changed, as it was asked for already
    // (held by that user, or free), held by another holder, refused by the release policy, or
    // changed by another session under it.
    enum class Outcome { Changed, Already, Held, Refused, Raced };
    struct ChangeResult {
        bool sent = false;  // false: refused before it was sent; the store holds what it held
        Outcome outcome = Outcome::Already;
        DocumentState state;  // afterwards, when sent
        QString refusal;      // what Reserve or Release raises for it; "" when they raise nothing
    };
    // Reserve and Release of each change in their order, a batch at once: on a team's database
    // one statement for the batch (and one more for a document that the batch changes twice),
    // on the home's store one transaction. A failing store raises MirrowError for all of them,
    // as it does for one.
    QList<ChangeResult> ReserveEach(const QList<ReservationChange>& changes);
    QList<ChangeResult> ReleaseEach(const QList<ReservationChange>& changes);
    // Ends whatever reservation the document has (the administrator's override), recording
    // `reason` (none when empty) in the history; false when there was none. Raises MirrowError
    // when the team's release policy keeps that to lock managers, and the reservation is
    // another member's.
    bool ReleaseAnyHolder(const QString& key, const QString& shownName, const QString& reason = {});
    // Every reservation, by key.
    QList<ReservationRecord> Reservations();
    // The reservations of `holder` (everyone's without one; none for a name that can hold
    // nothing), oldest first: one statement, which the index of the reservations' times answers.
    QList<ReservationRecord> ReservationsByTime(const std::optional<QString>& holder);
    // False on a PostgreSQL database that an administrator has not given its history yet.
    bool KeepsHistory();
    // The records of the documents with these keys (all when empty), from `since` on (all when
    // invalid), oldest first.
    QList<HistoryRecord> History(const QStringList& keys, const QDateTime& since);

private:
    struct Statements;
    void PrepareStatements();
    DocumentState ReadState(const QString& key);
    QList<DocumentState> ReadStates(const QStringList& keys);
    // What one try at changing a document's reservation came to, and the state afterwards.
    struct ChangeAttempt {
        Outcome outcome = Outcome::Already;
        DocumentState state;
    };
    using Why = std::function<Outcome(const DocumentState&)>;
    ChangeAttempt TryOwnChange(StoreStatement& change, const QVariantList& values,
                               const QString& key, const Why& why);
    ChangeAttempt CallStoreFunction(StoreStatement& function, const QVariantList& values);
    enum class Change { Reserve, Release };
    // What ReserveEach and ReleaseEach share; `refusal` tells why a change is not sent at all.
    QList<ChangeResult> ChangeEach(Change kind, const QList<ReservationChange>& changes,
                                   const std::function<QString(const ReservationChange&)>& refusal);
    // One try at the changes at `which`; those raced say so.
    void SendChanges(Change kind, const QList<ReservationChange>& changes,
                     const QList<qsizetype>& which, QList<ChangeResult>& results);
    // One statement of the store's function for the changes at `which`, each key once.
    void CallChangeFunction(Change kind, const QList<ReservationChange>& changes,
                            const QList<qsizetype>& which, QList<ChangeResult>& results);
    // The server's own statement for one change, on the home's store or a team's database made
    // before its functions.
    ChangeAttempt ChangeOwnRow(Change kind, const ReservationChange& change);
    void CommitOwnChanges(Change kind, const QList<ReservationChange>& changes,
                          const QList<qsizetype>& which, QList<ChangeResult>& results);
    // The error Reserve or Release raises for a change that was sent; "" for none.
    static QString RefusalAfter(Change kind, const ReservationChange& change,
                                const ChangeAttempt& attempt);
    std::optional<DocumentState> RunChange(StoreStatement& change, const QVariantList& values);
    ChangeAttempt ChangeReservation(const std::function<ChangeAttempt()>& attempt,
                                    const std::function<QString()>& keptChanging);
    QList<ReservationRecord> ReservationsOrdered(const QString& condition,
                                                 const QVariantList& values, const QString& order);

    StoreDatabases& databases_;
    StoreShareRoots& roots_;
    // Made again when a lost connection is reopened.
    std::unique_ptr<Statements> statements_;
};
