/*
 * Offers documents, reservations, the active project and the user name on top of one MirrowStore,
 * which the server, its documents and its batches share. A document pairs a parsed file with the
 * state the store last gave for its key. MirrowDocumentBatch reads files as they are added and
 * fetches their states together when taken. Reservations and releases, single ones too, go through
 * MirrowReservationBatch, which checks the project's type, sends the changes and updates the
 * documents. Store errors travel as kinds of MirrowError and are matched to a StoreAnswer.
 */
#include "MirrowServer.h"

#include "FileNames.h"
#include "FreeDocumentMark.h"
#include "MirrowChanges.h"
#include "MirrowDocumentFile.h"
#include "MirrowStore.h"
#include "ProfileService.h"

#include <sys/stat.h>
#include <time.h>
#include <QDir>
#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

std::unique_ptr<MirrowServer> gServer;

namespace {

// Project paths are not cut the way the tool's own 255-character reads are.
constexpr int kPathBufferSize = 32768;
constexpr int kValueBufferSize = 255;

// Modes are compared in their exact case, and a file with none of these counts as single user.
// SendRun then refuses every change, since it asks for the shared type.
qint32 ReadProjectType(const QString& projectFile) {
    const QString mode =
        ProfileReadString(QStringLiteral("Project Defaults"), QStringLiteral("MultiUser"),
                          QString(), kValueBufferSize, projectFile);
    if (mode == QLatin1String("Shared")) {
        return kProjectShared;
    }
    if (mode == QLatin1String("Semi-Isolated")) {
        return kProjectSemiIsolated;
    }
    if (mode == QLatin1String("Semi-Isolated no checkout")) {
        return kProjectSemiIsolatedNoCheckout;
    }
    if (mode == QLatin1String("Cendra")) {
        return kProjectCendra;
    }
    return kProjectSingleUser;
}

// What tells one version of a file from another without reading it.
struct FileStamp {
    // Device and inode tell a file from another put in its place under the same name; the change
    // time moves even when a program sets the modification time back.
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileStamp& other) const {
        const auto same = [](const timespec& a, const timespec& b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        return device == other.device && inode == other.inode && size == other.size &&
               same(modified, other.modified) && same(changed, other.changed);
    }
};

bool Earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The file's stamp, when a later change of the file is sure to change it. The kernel stamps a
// change with its coarse clock, so a file changed during the clock's current tick may change
// again under the same stamp; a file system that keeps whole seconds (FAT keeps two) may do so
// for two seconds.
std::optional<FileStamp> LastingStamp(const QString& path) {
    struct stat status {};
    if (::stat(FsEncodeName(path).constData(), &status) != 0) {
        return std::nullopt;
    }
    timespec settled{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &settled);
    // Both times without a fraction suggest a file system of whole seconds. A file changed at 100
    // and looked at when the clock says 101.5 is compared with 99.5 and gets no stamp; just after
    // 102 it gets one.
    if (status.st_mtim.tv_nsec == 0 && status.st_ctim.tv_nsec == 0) {
        settled.tv_sec -= 2;
    }
    // A time equal to the clock's or ahead of it gives no stamp either, so ProjectTypeOf reads
    // such a file at every call.
    if (!Earlier(status.st_mtim, settled) || !Earlier(status.st_ctim, settled)) {
        return std::nullopt;
    }
    return FileStamp{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

// Every reservation asks for the active project's type, and reading the file cost more than
// the reservation's own statement: the last project file asked for is read again only once it
// has changed.
qint32 ProjectTypeOf(const QString& projectFile) {
    struct Known {
        QString file;
        FileStamp stamp;
        qint32 type;
    };
    static std::mutex mutex;
    static std::optional<Known> known;
    const std::optional<FileStamp> stamp = LastingStamp(projectFile);
    const std::lock_guard lock(mutex);
    if (stamp && known && known->file == projectFile && known->stamp == *stamp) {
        return known->type;
    }
    // Read after the stamp was taken: a change in between makes the next stamp differ.
    const qint32 type = ReadProjectType(projectFile);
    // Without a lasting stamp the entry is dropped: a later change could carry the same times, and
    // the old type would be handed out for it.
    known = stamp ? std::optional<Known>({projectFile, *stamp, type}) : std::nullopt;
    return type;
}

}  // namespace

MirrowError::MirrowError(const QString& description)
    : std::runtime_error(description.toStdString()) {}

QString MirrowError::Description() const {
    return QString::fromUtf8(what());
}

namespace {

bool HoldsControlCharacter(const QString& text) {
    return std::any_of(text.cbegin(), text.cend(), [](QChar character) {
        return character.category() == QChar::Other_Control;
    });
}

}  // namespace

// Gives the reason a name cannot be used, or "" when it can. The tests look at the trimmed name,
// so a line break at its end does no harm, while one inside it is refused.
QString HolderNameProblem(const QString& name) {
    const QString holder = HolderName(name);
    if (holder.isEmpty()) {
        return QStringLiteral("a holder needs a name");
    }
    if (HoldsControlCharacter(holder) || holder.contains(QLatin1Char('|'))) {
        return QStringLiteral(
            "a holder's name cannot hold control characters (such as a tab or a line break) or "
            "\"|\"");
    }
    if (IsFreeDocumentMark(holder)) {
        return QStringLiteral("\"%1\" marks a free document and is no user name").arg(holder);
    }
    return {};
}

QString HolderName(const QString& name) {
    return name.trimmed();
}

QString ReasonProblem(const QString& reason) {
    // As the store's functions on PostgreSQL take it.
    constexpr qsizetype kLongestReason = 1000;
    // toUcs4 counts code points, so a character of two UTF-16 units counts once. An empty reason
    // passes.
    if (HoldsControlCharacter(reason) || reason.toUcs4().size() > kLongestReason) {
        return QStringLiteral("a reason is one line of at most 1000 characters");
    }
    return {};
}

// A plain MirrowError, or a kind not asked for here, counts as Refused. ChangeAlone turns the
// answers back into the same kinds, so a new kind has to be added in both places.
StoreAnswer AnswerOfError(const MirrowError& error) {
    if (dynamic_cast<const MirrowNotReached*>(&error) != nullptr) {
        return StoreAnswer::NotReached;
    }
    if (dynamic_cast<const MirrowTimedOut*>(&error) != nullptr) {
        return StoreAnswer::NoAnswer;
    }
    if (dynamic_cast<const MirrowConnectionLost*>(&error) != nullptr) {
        return StoreAnswer::Lost;
    }
    return StoreAnswer::Refused;
}

bool StoreIsAway(StoreAnswer answer) {
    return answer == StoreAnswer::NotReached || answer == StoreAnswer::Lost ||
           answer == StoreAnswer::NoAnswer;
}

// --- MirrowDocument -------------------------------------------------------------------------

MirrowDocument::MirrowDocument(std::shared_ptr<MirrowStore> store, QString fullFileName,
                               QString displayName, QStringList references)
    : store_(std::move(store)),
      fullFileName_(std::move(fullFileName)),
      displayName_(std::move(displayName)),
      references_(std::move(references)),
      key_(store_->DocumentKey(CanonicalPath(fullFileName_))) {
    // The key is formed from the members, as the parameters have been moved from by then; store_
    // and fullFileName_ therefore have to be declared before key_. Refresh asks the store, and an
    // error from it leaves no document behind.
    Refresh();
}

MirrowDocument::MirrowDocument(std::shared_ptr<MirrowStore> store, const DocumentFile& file)
    : store_(std::move(store)),
      fullFileName_(file.fullFileName),
      displayName_(file.displayName),
      references_(file.references),
      key_(store_->DocumentKey(file.canonicalPath)) {
    Refresh();
}

MirrowDocument::MirrowDocument(std::shared_ptr<MirrowStore> store, const DocumentFile& file,
                               QString key, const DocumentState& state)
    : store_(std::move(store)),
      fullFileName_(file.fullFileName),
      displayName_(file.displayName),
      references_(file.references),
      key_(std::move(key)) {
    // Key and state come from the caller, so the store is not asked; this lets a batch create many
    // documents after one reading.
    Show(state);
}

bool MirrowDocument::IsReserved() const {
    return state_.reserved;
}

QString MirrowDocument::ReservedBy() const {
    return state_.reservedBy;
}

QDateTime MirrowDocument::ReservedTime() const {
    return state_.reservedTime.toLocalTime();
}

qint64 MirrowDocument::ReservedVersion() const {
    return state_.version;
}

const DocumentState& MirrowDocument::State() const {
    return state_;
}

QString MirrowDocument::Key() const {
    return key_;
}

QString MirrowDocument::DisplayName() const {
    return displayName_;
}

QString MirrowDocument::FullFileName() const {
    return fullFileName_;
}

// Gives one element for each reference, in the file's order. A reference whose file cannot be read
// becomes a null pointer without its reason, so callers have to check each element.
std::vector<std::shared_ptr<MirrowDocument>> MirrowDocument::ReferencedDocuments() const {
    MirrowDocumentBatch batch(store_);
    for (const QString& reference : references_) {
        batch.Add(reference);
    }
    // A failing store is not a missing reference: that error reaches the caller.
    std::vector<MirrowDocumentBatch::Opened> opened = batch.TakeOrRaise();
    std::vector<std::shared_ptr<MirrowDocument>> documents;
    documents.reserve(opened.size());
    for (MirrowDocumentBatch::Opened& reference : opened) {
        documents.push_back(std::move(reference.document));
    }
    return documents;
}

void MirrowDocument::ReserveForWrite(bool reserve) {
    ChangeAlone(reserve);
}

void MirrowDocument::ReleaseReservation() {
    ChangeAlone(false);
}

// A batch of one: its error is raised, as the kind of error the store raised.
void MirrowDocument::ChangeAlone(bool reserve) {
    // The document goes in without a shared_ptr, which is enough because the batch ends before
    // this call does.
    MirrowReservationBatch alone(store_);
    alone.Add(*this, nullptr, reserve);
    // Send has already updated the document when the error is raised below, so the caller finds
    // its state as far as it could be read again.
    const MirrowReservationBatch::Outcome outcome = alone.Send().front();
    if (outcome.error.isEmpty()) {
        return;
    }
    switch (outcome.answer) {
        case StoreAnswer::NotReached:
            throw MirrowNotReached(outcome.error);
        case StoreAnswer::NoAnswer:
            throw MirrowTimedOut(outcome.error);
        case StoreAnswer::Lost:
            throw MirrowConnectionLost(outcome.error);
        case StoreAnswer::Answered:
        case StoreAnswer::Refused:
            break;
    }
    throw MirrowError(outcome.error);
}

// False after a change whose effect could not be read back; state_ then still holds what was known
// last, until the next Show.
bool MirrowDocument::IsCurrent() const {
    return current_;
}

// When the store raises, the state and its currency stay as they were.
void MirrowDocument::Refresh() {
    Show(store_->ReadDocument(key_));
}

void MirrowDocument::Show(const DocumentState& state) {
    state_ = state;
    current_ = true;
}

// --- MirrowDocumentBatch -------------------------------------------------------------------

struct MirrowDocumentBatch::Pending {
    QString path;
    DocumentFile file;
    // Empty when the file was read; otherwise file holds nothing and the entry gets no key and no
    // state.
    QString error;
    std::optional<StoredDocument> known;
};

MirrowDocumentBatch::MirrowDocumentBatch(std::shared_ptr<MirrowStore> store)
    : store_(std::move(store)) {}

// Defined here because Pending is complete only in this file, and destroying pending_ needs its
// full type.
MirrowDocumentBatch::~MirrowDocumentBatch() = default;

void MirrowDocumentBatch::Add(const NativePath& fullPath, const StoredDocument& known) {
    Add(fullPath);
    // The other Add appends one entry even when the file cannot be read, so back() is the entry of
    // this path.
    pending_.back().known = known;
}

// Reads the file at once but asks the store for no state yet. A file that cannot be used becomes
// an entry with an error, so it does not stop the others.
void MirrowDocumentBatch::Add(const NativePath& fullPath) {
    // The folder as the path names it; DocumentFolder reads a path that is not absolute and
    // clean as ReadDocumentFile does.
    if (!folder_ || folder_->Path().Bytes() != fullPath.FolderBytes()) {
        // A search goes from folder to folder of one parent: each is found in the parent.
        const NativePath folder = fullPath.Folder();
        const NativePath parent = folder.Folder();
        // After "/p/a/x.kpt", the file "/p/b/y.kpt" finds "b" in the "/p" already held; parent_ is
        // replaced only for a folder of another parent.
        if (!parent_ || !(parent_->Path() == parent)) {
            parent_ = std::make_unique<DocumentFolder>(parent);
        }
        folder_ = std::make_unique<DocumentFolder>(folder, *parent_);
    }
    Pending pending{fullPath.Text(), {}, {}, {}};
    try {
        pending.file = folder_->Read(fullPath);
    } catch (const MirrowError& error) {
        pending.error = error.Description();
    }
    pending_.push_back(std::move(pending));
}

qsizetype MirrowDocumentBatch::Size() const {
    return static_cast<qsizetype>(pending_.size());
}

std::vector<MirrowDocumentBatch::Opened> MirrowDocumentBatch::Take() {
    return Opening(false);
}

std::vector<MirrowDocumentBatch::Opened> MirrowDocumentBatch::TakeOrRaise() {
    return Opening(true);
}

std::vector<MirrowDocumentBatch::Opened> MirrowDocumentBatch::Opening(bool raise) {
    // Emptied first, so the batch can be filled again even after this call has raised.
    const std::vector<Pending> pending = std::exchange(pending_, {});
    answer_ = StoreAnswer::Answered;
    storeError_.clear();
    QStringList keys;
    QList<DocumentState> states;
    QString storeError;
    try {
        const QList<ShareRoot> roots = store_->ShareRoots();
        QStringList unknown;  // the keys whose state is still to be read
        for (const Pending& document : pending) {
            if (document.error.isEmpty()) {
                keys.append(KeyOfDocument(document.file.canonicalPath, roots));
                // A known state counts only under the same key: when the share roots now give the
                // document another key, its state is read anew.
                if (!document.known || document.known->key != keys.back()) {
                    unknown.append(keys.back());
                }
            }
        }
        const QList<DocumentState> read = store_->ReadDocuments(unknown);
        // nextRead counts the states read, at the readable documents. With A, B and C readable and
        // only B known, read holds A and C, and states becomes read[0], B's known state, read[1].
        qsizetype nextRead = 0;
        qsizetype at = 0;
        for (const Pending& document : pending) {
            if (document.error.isEmpty()) {
                const bool known = document.known && document.known->key == keys[at];
                states.append(known ? document.known->state : read[nextRead++]);
                ++at;
            }
        }
    } catch (const MirrowError& error) {
        answer_ = AnswerOfError(error);
        storeError_ = error.Description();
        // A bare throw passes the error on with its own kind, which a caller needs to tell a lost
        // store from a refusal.
        if (raise) {
            throw;
        }
        storeError = error.Description();
    }
    std::vector<Opened> opened;
    opened.reserve(pending.size());
    qsizetype read = 0;
    for (const Pending& document : pending) {
        // A failing store leaves all entries without a document, but a file's own error is the one
        // shown for it.
        if (!document.error.isEmpty() || !storeError.isEmpty()) {
            opened.push_back(
                {document.path, nullptr, document.error.isEmpty() ? storeError : document.error});
            continue;
        }
        opened.push_back(
            {document.path,
             std::make_shared<MirrowDocument>(store_, document.file, keys[read], states[read]),
             {}});
        // Counts opened entries only, since keys and states have no element for a file with an
        // error.
        ++read;
    }
    return opened;
}

// --- MirrowReservationBatch ----------------------------------------------------------------

struct MirrowReservationBatch::Pending {
    // With kept null nothing here keeps the document alive, so it has to outlive Send.
    MirrowDocument* document;
    std::shared_ptr<MirrowDocument> kept;  // null for a document changed alone
    bool reserve;
    QString user;  // the server's user name when it was added
};

MirrowReservationBatch::MirrowReservationBatch(std::shared_ptr<MirrowStore> store)
    : store_(std::move(store)) {}

MirrowReservationBatch::~MirrowReservationBatch() = default;

void MirrowReservationBatch::Reserve(std::shared_ptr<MirrowDocument> document) {
    // The reference is taken before the call: the order of arguments is unspecified, so the
    // pointer could be moved from before it is dereferenced. It must not be null.
    MirrowDocument& changed = *document;
    Add(changed, std::move(document), true);
}

void MirrowReservationBatch::Release(std::shared_ptr<MirrowDocument> document) {
    MirrowDocument& changed = *document;
    Add(changed, std::move(document), false);
}

void MirrowReservationBatch::Add(MirrowDocument& document, std::shared_ptr<MirrowDocument> kept,
                                 bool reserve) {
    pending_.push_back({&document, std::move(kept), reserve, store_->UserName()});
}

std::vector<MirrowReservationBatch::Outcome> MirrowReservationBatch::Send() {
    std::vector<Pending> pending = std::exchange(pending_, {});
    answer_ = StoreAnswer::Answered;
    storeError_.clear();
    // Outcomes keep the order of adding: the one at an index belongs to the entry there, and
    // SendRun writes only within its own range.
    std::vector<Outcome> outcomes(pending.size());
    // Reservations and releases go in the order they came: each run of one kind at once.
    for (size_t first = 0; first < pending.size();) {
        // Reserve A, reserve B, release A, reserve C gives three runs: entries 0 and 1, entry 2,
        // entry 3. Sorting by kind instead could let a release overtake a reservation of the same
        // document.
        size_t end = first + 1;
        while (end < pending.size() && pending[end].reserve == pending[first].reserve) {
            ++end;
        }
        SendRun(pending, first, end, outcomes);
        first = end;
    }
    return outcomes;
}

// Handles the entries from first up to but not including end, all of one kind. It turns away what
// cannot be sent, sends the rest in one call and shows each document the state that results. A
// MirrowError from sending is put into the outcomes instead of being raised.
void MirrowReservationBatch::SendRun(std::vector<Pending>& pending, size_t first, size_t end,
                                     std::vector<Outcome>& outcomes) {
    const bool reserve = pending[first].reserve;
    const QString project = store_->ActiveProjectFile();
    const bool shared = ProjectTypeOf(project) == kProjectShared;
    QList<MirrowStore::ReservationChange> changes;
    std::vector<size_t> sent;
    std::vector<size_t> refused;  // before they were sent: read again, as a refusal shows the store
    for (size_t at = first; at < end; ++at) {
        const Pending& change = pending[at];
        const QString& path = change.document->fullFileName_;
        QString& error = outcomes[at].error;
        if (!shared) {
            // The two texts are filled separately, so a "%1" in the document's path is not taken
            // for the place of the project's name.
            error =
                (reserve ? QStringLiteral("\"%1\" cannot be reserved")
                         : QStringLiteral("The reservation of \"%1\" cannot be released"))
                    .arg(path) +
                QStringLiteral(": the active project \"%1\" is not in shared mode.").arg(project);
        } else if (reserve && change.user.isEmpty()) {
            error =
                QStringLiteral("\"%1\" cannot be reserved: the server has no user name.").arg(path);
        }
        if (!error.isEmpty()) {
            refused.push_back(at);
            continue;
        }
        // changes and sent grow together, so result i belongs to entry sent[i]: with entry 0
        // turned away and 1 and 2 sent, result 0 is that of entry 1.
        changes.append({change.document->key_, change.user, path});
        sent.push_back(at);
    }
    QList<MirrowStore::ChangeResult> results;
    if (!changes.isEmpty()) {
        try {
            results = reserve ? store_->ReserveEach(changes) : store_->ReleaseEach(changes);
        } catch (const MirrowError& error) {
            const StoreAnswer answer = AnswerOfError(error);
            NoteAnswer(error);
            for (const size_t at : sent) {
                outcomes[at] = {answer, false, error.Description()};
            }
            // Without an answer the store is not asked again here: the caller decides.
            if (answer == StoreAnswer::NoAnswer) {
                // Whether the change took effect is unknown, so the document keeps its old state
                // but no longer counts it as current.
                for (const size_t at : sent) {
                    pending[at].document->current_ = false;
                }
            } else if (answer != StoreAnswer::NotReached) {
                // After a lost connection or a refusal the documents' states are read afresh, as
                // the old ones may no longer hold. After NotReached they stay as they are and
                // still count as current.
                ReadAgain(pending, sent);
            }
        }
    }
    for (qsizetype index = 0; index < results.size(); ++index) {
        const MirrowStore::ChangeResult& result = results[index];
        const size_t at = sent[static_cast<size_t>(index)];
        outcomes[at].error = result.refusal;
        if (!result.sent) {
            // Its state is not taken from the result; the document joins those turned away above,
            // and one reading serves them all.
            refused.push_back(at);
            continue;
        }
        pending[at].document->Show(result.state);
        outcomes[at].foundReserved = reserve && (result.outcome == MirrowStore::Outcome::Already ||
                                                 result.outcome == MirrowStore::Outcome::Held);
    }
    ReadAgain(pending, refused);
    for (const size_t at : refused) {
        // Judged after the reading; if that failed, by the state last known. For a release it
        // stays false.
        outcomes[at].foundReserved = reserve && pending[at].document->IsReserved();
    }
}

void MirrowReservationBatch::NoteAnswer(const MirrowError& error) {
    const StoreAnswer answer = AnswerOfError(error);
    // Answers compare by their order in StoreAnswer, so the batch reports the greatest one met
    // and, among equals, the first text. Reordering the enumerators changes what is reported.
    if (answer > answer_) {
        answer_ = answer;
        storeError_ = error.Description();
    }
}

// Shows the chosen documents the store's present state, relying on one state for each key in the
// order asked. An error is noted for the batch only: the outcomes keep their own errors, and the
// documents stop counting as current.
void MirrowReservationBatch::ReadAgain(std::vector<Pending>& pending,
                                       const std::vector<size_t>& which) {
    if (which.empty()) {
        return;
    }
    QStringList keys;
    for (const size_t at : which) {
        keys.append(pending[at].document->key_);
    }
    try {
        const QList<DocumentState> states = store_->ReadDocuments(keys);
        for (size_t index = 0; index < which.size(); ++index) {
            pending[which[index]].document->Show(states[static_cast<qsizetype>(index)]);
        }
    } catch (const MirrowError& error) {
        NoteAnswer(error);
        for (const size_t at : which) {
            pending[at].document->current_ = false;
        }
    }
}

// --- MirrowProjectManager -------------------------------------------------------------------

MirrowProjectManager::MirrowProjectManager(std::shared_ptr<MirrowStore> store)
    : store_(std::move(store)) {}

QString MirrowProjectManager::ActiveProjectFile() const {
    return store_->ActiveProjectFile();
}

void MirrowProjectManager::SetActiveProjectFile(const QString& path) {
    store_->SetActiveProjectFile(path);
}

void MirrowProjectManager::ListProjectFiles(qint32& count, QStringList& files) const {
    files = store_->ProjectFiles();
    count = static_cast<qint32>(files.size());
}

QString MirrowProjectManager::WorkspacePath() const {
    return ProfileReadString(QStringLiteral("Workspace"), QStringLiteral("Workspace"), QString(),
                             kPathBufferSize, store_->ActiveProjectFile());
}

// The project and its temporary copy are two halves of one record in the store, and
// SetProjectToRestore replaces both at once.
QString MirrowProjectManager::ProjectToRestore() const {
    return store_->ProjectToRestore().project;
}

QString MirrowProjectManager::TemporaryCopyToRemove() const {
    return store_->ProjectToRestore().temporaryCopy;
}

void MirrowProjectManager::SetProjectToRestore(const QString& project,
                                               const QString& temporaryCopy) {
    store_->SetProjectToRestore({project, temporaryCopy});
}

void MirrowProjectManager::ListWorkgroups(qint32& count, QStringList& names,
                                          QStringList& folders) const {
    names.clear();
    folders.clear();
    const auto entries =
        ProfileReadSection(QStringLiteral("Workgroup Search Paths"), store_->ActiveProjectFile());
    // The lists are filled side by side: the name at an index belongs to the folder at the same
    // index, and count is the length of both.
    for (const auto& [name, folder] : entries) {
        names.append(name);
        folders.append(folder);
    }
    count = static_cast<qint32>(folders.size());
}

// --- MirrowServer ---------------------------------------------------------------------------

std::unique_ptr<MirrowServer> MirrowServer::Create() {
    return Create(DefaultHomeFolder());
}

std::unique_ptr<MirrowServer> MirrowServer::Create(const QString& homeFolder) {
    return std::make_unique<MirrowServer>(MirrowStore::Open(homeFolder));
}

QString MirrowServer::DefaultHomeFolder() {
    // This variable names the home folder itself, with nothing appended, while XDG_DATA_HOME names
    // its base. With neither set and "/home/user" as home, the result is
    // "/home/user/.local/share/korvane/mirrow". An empty variable counts as unset.
    const QString configured = qEnvironmentVariable("KORVANE_MIRROW_HOME");
    if (!configured.isEmpty()) {
        return configured;
    }
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    if (data.isEmpty()) {
        data = QDir::homePath() + QStringLiteral("/.local/share");
    }
    return data + QStringLiteral("/korvane/mirrow");
}

MirrowServer::MirrowServer(std::shared_ptr<MirrowStore> store) : store_(std::move(store)) {}

MirrowServer::~MirrowServer() = default;

qint32 MirrowServer::MajorVersion() const {
    return store_->MajorVersion();
}

MirrowProjectManager MirrowServer::ProjectManager() const {
    return MirrowProjectManager(store_);
}

qint32 MirrowServer::ProjectType() const {
    return ProjectTypeOf(store_->ActiveProjectFile());
}

QString MirrowServer::UserName() const {
    return store_->UserName();
}

void MirrowServer::SetUserName(const QString& name) {
    store_->SetUserName(name);
}

void MirrowServer::SetSessionUserName(const QString& name) {
    store_->SetSessionUserName(name);
}

// The file is read first, so a path that names no usable document raises before a state is asked
// of the store.
std::shared_ptr<MirrowDocument> MirrowServer::Open(const QString& fullPath) {
    return std::make_shared<MirrowDocument>(store_, ReadDocumentFile(fullPath));
}

// The batch and the documents it opens hold the store themselves, so they stay usable after the
// server object is gone.
std::unique_ptr<MirrowDocumentBatch> MirrowServer::OpenTogether() const {
    return std::make_unique<MirrowDocumentBatch>(store_);
}

QList<ReservationRecord> MirrowServer::ReservedDocuments(
    const std::optional<QString>& holder) const {
    return store_->ReservationsByTime(holder);
}

std::unique_ptr<MirrowReservationBatch> MirrowServer::ChangeTogether() const {
    return std::make_unique<MirrowReservationBatch>(store_);
}

void MirrowServer::WaitForStore() {
    store_->WaitForSharedStore();
}

void MirrowServer::WithTimeLimit(std::chrono::milliseconds limit,
                                 const std::function<void()>& steps) {
    // The store takes the limit as an int, so it has to stay within 2147483647 milliseconds, a
    // little over 24 days.
    store_->WithTimeLimit(static_cast<int>(limit.count()), steps);
}

// Documents are read when opened and their state lives in the store, so the server holds no
// file or lock that closing would give back; documents already handed out stay usable.
void MirrowServer::CloseAll() {}

void MirrowServer::SettleStore() {
    store_->SettleLog();
}

std::unique_ptr<MirrowChangeWatch> MirrowServer::WatchChanges() const {
    return std::make_unique<MirrowChangeWatch>(store_);
}
