#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "DocumentState.h"
#include "NativePath.h"

class DocumentFolder;
class MirrowChangeWatch;
class MirrowStore;
struct DocumentFile;

// Every failing server operation raises this; what() is the description shown to the user.
class MirrowError : public std::runtime_error {
public:
    explicit MirrowError(const QString& description);
    QString Description() const;
};

// A step that failed before it reached a team's database, which could not be reached: it took
// no effect.
class MirrowNotReached : public MirrowError {
public:
    using MirrowError::MirrowError;
};

// A step on a team's database that did not answer within the time limit: whether it took
// effect is not known until the database answers again.
class MirrowTimedOut : public MirrowError {
public:
    using MirrowError::MirrowError;
};

// A step on a team's database whose connection was lost and could not be had again within the
// time limit: whether it took effect is not known either.
class MirrowConnectionLost : public MirrowError {
public:
    using MirrowError::MirrowError;
};

// What the store made of a step for many documents at once, from the best to the worst.
enum class StoreAnswer {
    Answered,    // it answered for each
    Refused,     // it refused the step or failed it (busy, full, a failed statement)
    NotReached,  // it could not be reached before anything was sent: nothing took effect
    Lost,        // the connection was lost on the way (MirrowConnectionLost): not known
    NoAnswer,    // it did not answer within the time limit (MirrowTimedOut): not known
};
// The answer that a step's error means.
StoreAnswer AnswerOfError(const MirrowError& error);
// True for an answer after which a run sends nothing more: the store did not answer.
bool StoreIsAway(StoreAnswer answer);

// Why `name` cannot hold a reservation, "" when it can. A holder is named by `name` without the
// blanks around it (HolderName), which must be something, must hold no control character (a
// line break or a tab would break the lines of every list and report that shows it) nor the
// text report's separator "|", and must not be the free mark in any letter case (a document
// held so would look free and could never be taken).
QString HolderNameProblem(const QString& name);
QString HolderName(const QString& name);
// Why `reason` cannot be recorded with a release, "" when it can: it is one line.
QString ReasonProblem(const QString& reason);

// One opened document. Its reservation state is read from the store when it is opened and
// read again after every reservation operation, so what another process did shows at once.
class MirrowDocument {
public:
    MirrowDocument(std::shared_ptr<MirrowStore> store, QString fullFileName, QString displayName,
                   QStringList references);
    // From a file the server has just read, whose identity it already knows.
    MirrowDocument(std::shared_ptr<MirrowStore> store, const DocumentFile& file);
    // The same, with its key and its state already read from the store.
    MirrowDocument(std::shared_ptr<MirrowStore> store, const DocumentFile& file, QString key,
                   const DocumentState& state);

    bool IsReserved() const;
    QString ReservedBy() const;
    QDateTime ReservedTime() const;
    qint64 ReservedVersion() const;
    // All of the above at once, as the store holds it.
    const DocumentState& State() const;
    // What the store knows the document by (DocumentIdentity.h): the changes that another
    // session makes name it so (MirrowChanges.h).
    QString Key() const;
    QString DisplayName() const;
    QString FullFileName() const;
    // Direct references in file order; a reference that cannot be opened is a null entry.
    std::vector<std::shared_ptr<MirrowDocument>> ReferencedDocuments() const;
    void ReserveForWrite(bool reserve);
    void ReleaseReservation();
    // False when the store could not be read after the last reservation operation (the database
    // was lost or did not answer in time): the state above is the one read before, and whether
    // the operation took effect is not known.
    bool IsCurrent() const;

private:
    friend class MirrowReservationBatch;
    void Refresh();
    void Show(const DocumentState& state);
    void ChangeAlone(bool reserve);

    std::shared_ptr<MirrowStore> store_;
    QString fullFileName_;
    QString displayName_;
    QStringList references_;  // absolute paths
    QString key_;             // the canonical path that identifies the document in the store
    DocumentState state_;
    bool current_ = true;
};

// Documents opened together, as a folder search opens those of one folder: each file is read
// when it is added (the documents of one folder share the work of naming it), and the store is
// read once for all of them when they are taken.
class MirrowDocumentBatch {
public:
    struct Opened {
        QString path;                              // as it was added
        std::shared_ptr<MirrowDocument> document;  // null when it could not be opened
        QString error;                             // why not
    };

    explicit MirrowDocumentBatch(std::shared_ptr<MirrowStore> store);
    ~MirrowDocumentBatch();
    MirrowDocumentBatch(const MirrowDocumentBatch&) = delete;
    MirrowDocumentBatch& operator=(const MirrowDocumentBatch&) = delete;

    // Reads the document's file now; one that cannot be opened is taken with its error. The
    // file is opened by the path's own bytes, as a listing gave them; the batch keeps the text
    // alone, so that a path's bytes do not stay in memory beside the documents read.
    void Add(const NativePath& fullPath);
    // The same for a document whose key and state the store gave already: when the file read
    // is the one of that key, it is opened with that state, and the store is not asked for it.
    void Add(const NativePath& fullPath, const StoredDocument& known);
    qsizetype Size() const;
    // What was added since the last time, in its order, each document as Open gives it; when
    // the store cannot be read, every document read gets that error.
    std::vector<Opened> Take();
    // The same, but a store that cannot be read raises its error.
    std::vector<Opened> TakeOrRaise();
    // What the store made of the last read, and its error.
    StoreAnswer LastAnswer() const { return answer_; }
    QString LastStoreError() const { return storeError_; }

private:
    struct Pending;
    std::vector<Opened> Opening(bool raise);

    std::shared_ptr<MirrowStore> store_;
    std::unique_ptr<DocumentFolder> parent_;  // of folder_, in which it was found
    std::unique_ptr<DocumentFolder> folder_;  // of the last file added
    std::vector<Pending> pending_;
    StoreAnswer answer_ = StoreAnswer::Answered;
    QString storeError_;
};

// Reservations of many documents changed together, each as its own ReserveForWrite(true) or
// ReleaseReservation would change it, under the user name the server has when it is added; the
// store gets a few thousand at once (one statement on a team's database, one transaction on the
// home's store) and answers for each.
class MirrowReservationBatch {
public:
    struct Outcome {
        StoreAnswer answer = StoreAnswer::Answered;
        // A reservation that found the document reserved already, by its user or by another: it
        // changed nothing, and the document shows the holder.
        bool foundReserved = false;
        // What ReserveForWrite or ReleaseReservation would have raised; "" when nothing.
        QString error;
    };

    explicit MirrowReservationBatch(std::shared_ptr<MirrowStore> store);
    ~MirrowReservationBatch();
    MirrowReservationBatch(const MirrowReservationBatch&) = delete;
    MirrowReservationBatch& operator=(const MirrowReservationBatch&) = delete;

    void Reserve(std::shared_ptr<MirrowDocument> document);
    void Release(std::shared_ptr<MirrowDocument> document);
    // Sends what was added since the last time and gives each change's outcome, in their order.
    // Each document then shows the state the store holds, as after its own call; where that is
    // not known, its IsCurrent() is false.
    std::vector<Outcome> Send();
    // The worst the store made of a step during the last Send: a batch whose changes it answered
    // may still have found it away when documents refused before they were sent were read again.
    StoreAnswer LastAnswer() const { return answer_; }
    // The store's error of that worst step; "" when it answered.
    QString LastStoreError() const { return storeError_; }

private:
    friend class MirrowDocument;
    struct Pending;
    void Add(MirrowDocument& document, std::shared_ptr<MirrowDocument> kept, bool reserve);
    // The changes at [first, end), all reservations or all releases.
    void SendRun(std::vector<Pending>& pending, size_t first, size_t end,
                 std::vector<Outcome>& outcomes);
    // The documents at `which` show what the store holds now, or are not current.
    void ReadAgain(std::vector<Pending>& pending, const std::vector<size_t>& which);
    // Keeps the worst answer of the store and its error.
    void NoteAnswer(const MirrowError& error);

    std::shared_ptr<MirrowStore> store_;
    std::vector<Pending> pending_;
    StoreAnswer answer_ = StoreAnswer::Answered;
    QString storeError_;
};

// Read afresh from the server at each use, like the host's sub-object.
class MirrowProjectManager {
public:
    explicit MirrowProjectManager(std::shared_ptr<MirrowStore> store);

    QString ActiveProjectFile() const;
    // "" deactivates (the default project becomes active); a path activates that project.
    void SetActiveProjectFile(const QString& path);
    void ListProjectFiles(qint32& count, QStringList& files) const;
    QString WorkspacePath() const;
    void ListWorkgroups(qint32& count, QStringList& names, QStringList& folders) const;
    // The project that a check-out or check-in run is to put back at its end, and the temporary
    // copy it made ("" before it made one), kept in the home while the run works, so that the
    // next start can put them right after a run that was cut off. Both "" when no run works.
    QString ProjectToRestore() const;
    QString TemporaryCopyToRemove() const;
    void SetProjectToRestore(const QString& project, const QString& temporaryCopy);

private:
    std::shared_ptr<MirrowStore> store_;
};

class MirrowServer {
public:
    // Home folder from KORVANE_MIRROW_HOME, else $XDG_DATA_HOME/korvane/mirrow.
    static std::unique_ptr<MirrowServer> Create();
    static std::unique_ptr<MirrowServer> Create(const QString& homeFolder);
    static QString DefaultHomeFolder();

    explicit MirrowServer(std::shared_ptr<MirrowStore> store);
    ~MirrowServer();

    qint32 MajorVersion() const;
    MirrowProjectManager ProjectManager() const;
    qint32 ProjectType() const;
    QString UserName() const;
    // Sets the user name and keeps it for the server's next session.
    void SetUserName(const QString& name);
    // Sets the user name of this session only: the next session starts with the name kept
    // before. A check-out or check-in run names each row's user this way, so that a run cut off
    // by a kill or a full disk cannot leave a row's holder as the server's user name.
    void SetSessionUserName(const QString& name);
    std::shared_ptr<MirrowDocument> Open(const QString& fullPath);
    // For many documents at once, as Open opens each.
    std::unique_ptr<MirrowDocumentBatch> OpenTogether() const;
    // The documents that the store holds a reservation for, of `holder` (of anyone without one),
    // in the order of their reservations' time, each named as this machine reaches it: one
    // statement to the store.
    QList<ReservationRecord> ReservedDocuments(
        const std::optional<QString>& holder = std::nullopt) const;
    // For the reservations of many documents at once.
    std::unique_ptr<MirrowReservationBatch> ChangeTogether() const;
    // Waits for a team's database that was lost, within its time limit, as a step that lost
    // its connection does; raises MirrowError when it still does not answer.
    void WaitForStore();
    // Runs `steps` with `limit` as the store's time limit, connecting included: a last look at
    // a database that did not answer, which must not keep the run much longer.
    void WithTimeLimit(std::chrono::milliseconds limit, const std::function<void()>& steps);
    void CloseAll();
    // Gives back what a run of many changes left behind in the home: its store's write-ahead
    // log, folded back and truncated where it is longer than it keeps itself. Fails never; a
    // store that could not be settled is settled by the next run.
    void SettleStore();
    // Tells when another session changed documents, versions or reservations (MirrowChanges.h).
    std::unique_ptr<MirrowChangeWatch> WatchChanges() const;

private:
    std::shared_ptr<MirrowStore> store_;
};

inline constexpr qint32 kProjectSingleUser = 36353;
inline constexpr qint32 kProjectShared = 36354;
inline constexpr qint32 kProjectSemiIsolated = 36355;
inline constexpr qint32 kProjectSemiIsolatedNoCheckout = 36356;
inline constexpr qint32 kProjectCendra = 36357;

extern std::unique_ptr<MirrowServer> gServer;
