#include "Reservation.h"

#include <QHash>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <span>
#include <stdexcept>

#include "Dialogs.h"
#include "FileSystem.h"
#include "ListView.h"
#include "MirrowServer.h"
#include "Pointer.h"
#include "ProjectFiles.h"
#include "RecordRows.h"
#include "clsFiles.h"

QString gStartUser;
QString gCheckOutUser;

namespace {

using Document = std::shared_ptr<MirrowDocument>;

// A row whose change lost the database midway: whether the change took effect is not known until
// the database answers again.
struct RowInDoubt {
    int position;
    FileRecord record;
    qsizetype failure;  // its line among the run's failures
};

// After a statement that did not answer in time, the rows in doubt get one look of this long,
// so that the run ends within a second after the time limit.
constexpr std::chrono::milliseconds kLastLook(750);

QString RowSubject(const ListView& list, int position) {
    return QStringLiteral("%1 in %2")
        .arg(list.SubItem(position, kFileNameSubItem), list.SubItem(position, kFilePathSubItem));
}

// The path by which the server's messages name the row's document.
QString RowDocument(const ListView& list, int position) {
    return FsJoin(list.SubItem(position, kFilePathSubItem),
                  list.SubItem(position, kFileNameSubItem));
}

// `whether` says what is not known: "the document was checked out".
QString NotKnownWhether(const QString& whether) {
    return QStringLiteral(
               "Whether %1 is not known: the database did not answer. Refresh the "
               "list (View > Refresh, F5) once it answers.")
        .arg(whether);
}

// What the server holds, said of a row whose outcome was in doubt.
QString ReadAgainSentence(const MirrowDocument& document) {
    return QStringLiteral(" Read again once the database answered, the document is %1.")
        .arg(document.IsReserved() ? QStringLiteral("reserved by ") + document.ReservedBy()
                                   : QStringLiteral("not reserved"));
}

// The error rule of a run. Until the run's first reservation step a failing step ends the run;
// from then on every step is guarded on its own: a failing step is noted against what the run
// is working on, and the run goes on. Once the store did not answer, the run sends nothing more.
class RunSteps {
public:
    RunSteps() = default;
    // `madeAsAsked` tells a document that holds what the run asked for of it.
    explicit RunSteps(std::function<bool(const MirrowDocument&)> madeAsAsked)
        : madeAsAsked_(std::move(madeAsAsked)) {}

    void GuardFromHere() { guarded_ = true; }
    // `document`, when given, is the path by which the server's messages name the subject.
    void WorkOn(QString subject, QString document = {}) {
        subject_ = std::move(subject);
        document_ = std::move(document);
        row_.list = nullptr;
    }
    // The row at `position`, whose texts name it only once a step fails: most rows never do.
    void WorkOnRow(const ListView& list, int position) { row_ = {&list, position}; }

    // False when the step failed under the guard; `failure` then says why, noted nowhere.
    bool Try(const std::function<void()>& step, QString& failure) const {
        if (!guarded_) {
            step();
            return true;
        }
        try {
            step();
            return true;
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
            return false;
        }
    }

    // False when the step failed under the guard.
    bool Step(const std::function<void()>& step) {
        QString failure;
        if (Try(step, failure)) {
            return true;
        }
        Note(failure);
        return false;
    }

    // Notes that what the run is working on was not done, and why.
    void Note(const QString& reason) {
        NameRow();
        failures_.append(
            {subject_ + QStringLiteral(": ") + reason, subject_, WithoutDocument(reason), false});
    }
    // The last failure is of a row whose outcome was in doubt, and `document` has been read
    // again: a document the run made as it asked is no failure; another's failure says what
    // the server holds.
    void Settle(const MirrowDocument& document) { Settle(failures_.last(), document); }

    // The last failure is of a row whose state could not be read back.
    void Doubt(int position, FileRecord record) {
        doubts_.append({position, std::move(record), failures_.size() - 1});
    }
    // Each row in doubt shows what the server holds, once the database answers, and its failure
    // says what that is. Returns what the store made of the reading.
    StoreAnswer ReadDoubtsAgain(ListView& list);
    // At the end of the run the database is waited for once more, as a lost connection is; after
    // a statement that did not answer in time, for a moment only. A row it still does not answer
    // for keeps what it showed, and its failure says that whether it was `action` is not known.
    void SettleDoubts(ListView& list, const QString& action);

    // The store did not answer (`error` says how): the run sends nothing more.
    void StopSending(StoreAnswer answer, const QString& error) {
        if (!Stopped()) {
            stoppedBy_ = answer;
            stopError_ = error;
        }
    }
    bool Stopped() const { return stoppedBy_ != StoreAnswer::Answered; }
    // Rows the run did not try, once it stopped sending.
    void NotTried(qsizetype rows) { notTried_ += rows; }
    qsizetype RowsNotTried() const { return notTried_; }
    const QString& StopError() const { return stopError_; }

    // One line per failure: what it was and why.
    QStringList Failures() const { return Each(&Failure::line); }
    // What failed, for each failure.
    QStringList Subjects() const { return Each(&Failure::subject); }
    // Why, for each failure, in words that do not name the document, so that failures for one
    // reason read alike.
    QStringList Reasons() const { return Each(&Failure::reason); }
    // The rows whose outcome the database did not tell, as Subjects() names them.
    const QStringList& Unsettled() const { return unsettled_; }

private:
    struct Row {
        const ListView* list = nullptr;
        int position = 0;
    };
    struct Failure {
        QString line;
        QString subject;
        QString reason;
        bool withdrawn;  // the row was read again, and it holds what the run asked for
    };

    QStringList Each(QString Failure::*part) const {
        QStringList parts;
        for (const Failure& failure : failures_) {
            if (!failure.withdrawn) {
                parts << failure.*part;
            }
        }
        return parts;
    }

    void Settle(Failure& failure, const MirrowDocument& document) {
        if (madeAsAsked_ && madeAsAsked_(document)) {
            failure.withdrawn = true;
        } else {
            failure.line += ReadAgainSentence(document);
        }
    }

    void NameRow() {
        if (row_.list != nullptr) {
            WorkOn(RowSubject(*row_.list, row_.position), RowDocument(*row_.list, row_.position));
        }
    }

    QString WithoutDocument(const QString& reason) const {
        if (document_.isEmpty()) {
            return reason;
        }
        QString general = reason;
        general.replace(QLatin1Char('"') + document_ + QLatin1Char('"'),
                        QStringLiteral("the document"));
        if (general.startsWith(QLatin1String("the document"))) {
            general[0] = QLatin1Char('T');
        }
        return general;
    }

    std::function<bool(const MirrowDocument&)> madeAsAsked_;
    bool guarded_ = false;
    Row row_;
    QString subject_;
    QString document_;
    QList<Failure> failures_;
    QList<RowInDoubt> doubts_;
    QStringList unsettled_;
    StoreAnswer stoppedBy_ = StoreAnswer::Answered;
    QString stopError_;
    qsizetype notTried_ = 0;
};

// A row's own record: the first with the row's file name in the row's folder. A run adds and
// removes no record, so one index serves all its rows.
FileRecord RowRecord(const ListView& list, int position, const RecordIndex& records) {
    const auto found = records.constFind(clsFiles::NameAndFolderKey(
        list.SubItem(position, kFileNameSubItem), list.SubItem(position, kFilePathSubItem)));
    if (found == records.cend()) {
        throw std::runtime_error("the list holds no record of this document any more");
    }
    return gFiles->Item(found.value());
}

// The names of a run's rows are the server session's own: a run that is cut off leaves the
// server's kept user name as it was before the run.
void UseUserName(const QString& name) {
    gServer->SetSessionUserName(name);
}

// The record's document as the server opens it. A record keeps its folder and name apart, the
// folder's text shared with the other records of that folder: a path of each record's own would
// cost every row its length again (README, per-row state). So the path is joined and encoded
// here, once for each call.
NativePath DocumentPathOf(const clsFile& record) {
    return NativePath(FsJoin(record.FilePath(), record.FileName()));
}

// A row's record and document, read with those of other rows; what could not be read is kept as
// the error that reading it alone would have raised.
struct ReadRow {
    int position;
    FileRecord record;  // null when the list holds none for the row
    Document document;  // null when it could not be opened
    QString error;      // why the one or the other is null
};

// Rows read together, and what the store made of the reading.
struct ReadBatch {
    std::vector<ReadRow> rows;
    StoreAnswer answer = StoreAnswer::Answered;
    QString storeError;
};

// Rows are read this many at a time, each batch with one read of the store and, in a run, one
// change of the store.
constexpr size_t kRowsReadTogether = 4096;

// The records and documents of the rows at `positions`, in their order.
ReadBatch ReadRows(const ListView& list, std::span<const int> positions, const RecordIndex& records,
                   MirrowDocumentBatch& batch) {
    ReadBatch read;
    std::vector<ReadRow>& rows = read.rows;
    rows.reserve(positions.size());
    std::vector<size_t> opened;  // the rows whose document the batch opens
    for (int position : positions) {
        ReadRow row{position, nullptr, nullptr, {}};
        try {
            row.record = RowRecord(list, position, records);
            batch.Add(DocumentPathOf(*row.record));
            opened.push_back(rows.size());
        } catch (const std::exception& error) {
            row.error = QString::fromUtf8(error.what());
        }
        rows.push_back(std::move(row));
    }
    std::vector<MirrowDocumentBatch::Opened> documents = batch.Take();
    for (size_t index = 0; index < opened.size(); ++index) {
        ReadRow& row = rows[opened[index]];
        row.document = std::move(documents[index].document);
        row.error = documents[index].error;
    }
    read.answer = batch.LastAnswer();
    read.storeError = batch.LastStoreError();
    return read;
}

// Each batch of the rows at `positions`, read, to `process`, until `process` answers false.
// Returns how many rows were never read.
size_t ForEachBatchOfRows(const ListView& list, const std::vector<int>& positions,
                          const std::function<bool(const ReadBatch&)>& process) {
    const RecordIndex records = gFiles->IndexByNameAndFolder();
    const std::unique_ptr<MirrowDocumentBatch> batch = gServer->OpenTogether();
    for (size_t first = 0; first < positions.size(); first += kRowsReadTogether) {
        const size_t count = std::min(kRowsReadTogether, positions.size() - first);
        if (!process(ReadRows(list, std::span(positions).subspan(first, count), records, *batch))) {
            return positions.size() - first - count;
        }
    }
    return 0;
}

// The steps of a row raise what reading it raised.
FileRecord RecordOf(const ReadRow& row) {
    if (!row.record) {
        throw std::runtime_error(row.error.toStdString());
    }
    return row.record;
}

Document DocumentOf(const ReadRow& row) {
    if (!row.document) {
        throw MirrowError(row.error);
    }
    return row.document;
}

// The texts of a reservation, written into the row and its record alike.
void ShowReservationTexts(ListView& list, int position, clsFile& record,
                          const ReservationTexts& texts) {
    list.SetRowTexts(
        position, texts.checkedOutBy,
        {{kTimeSubItem, texts.checkedOutTime}, {kVersionSubItem, texts.checkedOutVersion}},
        texts.checkedOutBy != kFreeDocumentMark);
    record.SetReservation(texts);
}

// What the server reports for the document, in the row and its record.
void ShowServerReservation(ListView& list, int position, clsFile& record,
                           const MirrowDocument& document) {
    ShowReservationTexts(list, position, record, ReservationTextsOf(document.State()));
}

// A document that is reserved already is left alone. When its row does not show that holder
// (another user took it since the list was read), the row shows what the server reports, and a
// holder other than the check-out user makes it a row this run lost.
void ShowCurrentHolder(RunSteps& run, ListView& list, int position, clsFile& record,
                       const MirrowDocument& document) {
    const QString holder = document.ReservedBy();
    if (list.Text(position) == holder) {
        return;
    }
    ShowServerReservation(list, position, record, document);
    if (holder != HolderName(gCheckOutUser)) {
        run.Note(QStringLiteral("\"%1\" is reserved by %2.").arg(document.FullFileName(), holder));
    }
}

// A run's kind: check-out reserves each row's document for the check-out user (a document
// reserved already is left alone), check-in releases it under the user its row names.
struct RunKind {
    QString action;  // completes "No document was ..." and "These documents could not be ..."
    bool checkOut;
};

// A row of a batch on its way: its record and document, and its change among the batch's; or
// why it stopped before its change.
struct BatchRow {
    int position;
    FileRecord record;
    Document document;
    QString failure;
};

// The steps of a row up to its reservation step, in the row's order: the record, the user name,
// the document. The row's change then joins the batch's.
BatchRow PrepareRow(RunSteps& run, const ReadRow& row, const RunKind& kind,
                    MirrowReservationBatch& changes) {
    BatchRow prepared{row.position, nullptr, nullptr, {}};
    const bool opened =
        run.Try([&] { prepared.record = RecordOf(row); }, prepared.failure) &&
        run.Try(
            [&] { UseUserName(kind.checkOut ? gCheckOutUser : prepared.record->CheckedOutBy()); },
            prepared.failure) &&
        run.Try([&] { prepared.document = DocumentOf(row); }, prepared.failure);
    if (!opened) {
        return prepared;
    }
    // The row reaches its reservation step: from here on every step is guarded.
    run.GuardFromHere();
    if (kind.checkOut) {
        changes.Reserve(prepared.document);
    } else {
        changes.Release(prepared.document);
    }
    return prepared;
}

// What became of the row's change, in the row and its record: what the server then reports.
// A check-out that found the document reserved leaves it alone. A row whose outcome is in
// doubt says what the server holds, read again, or waits to be read again.
void ShowChange(RunSteps& run, ListView& list, const BatchRow& row, const RunKind& kind,
                const MirrowReservationBatch::Outcome& outcome) {
    clsFile& record = *row.record;
    const MirrowDocument& document = *row.document;
    if (kind.checkOut && outcome.foundReserved) {
        run.Step([&] { ShowCurrentHolder(run, list, row.position, record, document); });
        return;
    }
    if (!outcome.error.isEmpty()) {
        run.Note(outcome.error);
        if (outcome.answer == StoreAnswer::Lost || outcome.answer == StoreAnswer::NoAnswer) {
            if (document.IsCurrent()) {
                run.Settle(document);
            } else {
                run.Doubt(row.position, row.record);
            }
        }
    }
    run.Step([&] { ShowServerReservation(list, row.position, record, document); });
}

// One batch of rows, read: their steps up to the reservation, the changes sent together, then
// each row's outcome in list order. False once the store did not answer.
bool ProcessBatch(RunSteps& run, ListView& list, const ReadBatch& batch, const RunKind& kind,
                  MirrowReservationBatch& changes) {
    if (StoreIsAway(batch.answer)) {
        run.StopSending(batch.answer, batch.storeError);
        run.NotTried(static_cast<qsizetype>(batch.rows.size()));
        return false;
    }
    std::vector<BatchRow> rows;
    rows.reserve(batch.rows.size());
    for (const ReadRow& row : batch.rows) {
        run.WorkOnRow(list, row.position);
        rows.push_back(PrepareRow(run, row, kind, changes));
    }
    const std::vector<MirrowReservationBatch::Outcome> outcomes = changes.Send();
    size_t change = 0;
    for (const BatchRow& row : rows) {
        run.WorkOnRow(list, row.position);
        if (!row.failure.isEmpty()) {
            run.Note(row.failure);
            continue;
        }
        ShowChange(run, list, row, kind, outcomes[change++]);
    }
    StoreAnswer answer = changes.LastAnswer();
    QString error = changes.LastStoreError();
    if (!StoreIsAway(answer)) {
        answer = run.ReadDoubtsAgain(list);
        error = answer == StoreAnswer::Answered ? QString() : error;
    }
    if (StoreIsAway(answer)) {
        run.StopSending(answer, error);
        return false;
    }
    return true;
}

StoreAnswer RunSteps::ReadDoubtsAgain(ListView& list) {
    if (doubts_.isEmpty()) {
        return StoreAnswer::Answered;
    }
    const std::unique_ptr<MirrowDocumentBatch> batch = gServer->OpenTogether();
    for (const RowInDoubt& row : doubts_) {
        batch->Add(DocumentPathOf(*row.record));
    }
    const std::vector<MirrowDocumentBatch::Opened> opened = batch->Take();
    if (batch->LastAnswer() != StoreAnswer::Answered) {
        return batch->LastAnswer();  // the database is still away
    }
    QList<RowInDoubt> left;
    for (qsizetype index = 0; index < doubts_.size(); ++index) {
        const RowInDoubt& row = doubts_[index];
        const Document& document = opened[static_cast<size_t>(index)].document;
        if (!document) {
            left.append(row);
            continue;
        }
        ShowServerReservation(list, row.position, *row.record, *document);
        Settle(failures_[row.failure], *document);
    }
    doubts_ = left;
    return StoreAnswer::Answered;
}

void RunSteps::SettleDoubts(ListView& list, const QString& action) {
    if (doubts_.isEmpty()) {
        return;
    }
    const auto look = [&] {
        gServer->WaitForStore();
        ReadDoubtsAgain(list);
    };
    try {
        if (stoppedBy_ == StoreAnswer::NoAnswer) {
            gServer->WithTimeLimit(kLastLook, look);
        } else {
            look();
        }
    } catch (const std::exception&) {
        // Still away: the rows left in doubt say so.
    }
    for (const RowInDoubt& row : doubts_) {
        failures_[row.failure].line +=
            QLatin1Char(' ') + NotKnownWhether(QStringLiteral("the document was ") + action);
        unsettled_ << failures_[row.failure].subject;
    }
    doubts_.clear();
}

void ProcessSelectedRows(RunSteps& run, ListView& list, const RunKind& kind) {
    gServer->CloseAll();
    // The start steps may wait a moment for a run of another member in the same folder.
    SetMousePointer(PointerShape::Hourglass);
    StartProjectRun();
    const ListView::HeldInPlace positionsKept(list);
    const std::unique_ptr<MirrowReservationBatch> changes = gServer->ChangeTogether();
    const size_t neverRead = ForEachBatchOfRows(
        list, list.SelectedPositions(),
        [&](const ReadBatch& batch) { return ProcessBatch(run, list, batch, kind, *changes); });
    run.NotTried(static_cast<qsizetype>(neverRead));
    run.SettleDoubts(list, kind.action);
}

// The closing steps run after every run, each guarded on its own.
QStringList FinishRun() {
    RunSteps closing;
    closing.GuardFromHere();
    closing.WorkOn(QStringLiteral("The mouse pointer"));
    closing.Step([] { SetMousePointer(PointerShape::Normal); });
    closing.WorkOn(QStringLiteral("Giving the user name %1 back to the server").arg(gStartUser));
    closing.Step([] { gServer->SetSessionUserName(gStartUser); });
    // Many changes can leave the store's log long: its room is given back at once.
    gServer->SettleStore();
    return closing.Failures();
}

struct RunMessage {
    QStringList lines;
    QStringList details;
};

// Up to this many rows that failed are listed in the message itself.
constexpr qsizetype kRowsListedInFull = 10;
// Beyond it, the message names the most common reasons and the first rows, and the details hold
// every row: a box of thousands of lines would not fit on any screen.
constexpr qsizetype kReasonsNamed = 5;
constexpr qsizetype kFirstRowsListed = 5;

// Reasons shared by more than one row, the most common first, each with its count.
QList<std::pair<QString, qsizetype>> CommonReasons(const QStringList& reasons) {
    QList<std::pair<QString, qsizetype>> counted;
    QHash<QString, qsizetype> at;
    for (const QString& reason : reasons) {
        const auto found = at.constFind(reason);
        if (found == at.cend()) {
            at.insert(reason, counted.size());
            counted.append({reason, 1});
        } else {
            ++counted[found.value()].second;
        }
    }
    counted.removeIf([](const auto& reason) { return reason.second < 2; });
    std::stable_sort(counted.begin(), counted.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return counted.mid(0, kReasonsNamed);
}

RunMessage FailedRowsMessage(const RunSteps& run, const QString& action) {
    const QString heading = QStringLiteral("These documents could not be %1:").arg(action);
    const qsizetype failed = run.Failures().size();
    if (failed <= kRowsListedInFull) {
        return {QStringList{heading} << run.Failures(), {}};
    }
    QStringList summary{QStringLiteral("%1 documents could not be %2.").arg(failed).arg(action)};
    qsizetype explained = 0;
    for (const auto& [reason, count] : CommonReasons(run.Reasons())) {
        summary << QStringLiteral("%1 of them: %2").arg(count).arg(reason);
        explained += count;
    }
    if (explained > 0 && explained < failed) {
        summary << QStringLiteral("%1 for other reasons.").arg(failed - explained);
    }
    if (!run.Unsettled().isEmpty()) {
        summary << NotKnownWhether(QStringLiteral("these were ") + action)
                << run.Unsettled().mid(0, kFirstRowsListed);
    }
    summary << QStringLiteral("The first %1 of them:").arg(kFirstRowsListed)
            << run.Subjects().mid(0, kFirstRowsListed)
            << QStringLiteral("Show Details... lists all %1.").arg(failed);
    return {summary, QStringList{heading} << run.Failures()};
}

// The rows a run did not try once the store did not answer, in one line: the store's error,
// and that nothing more was tried.
QString RowsNotTriedMessage(const RunSteps& run, const QString& action) {
    const qsizetype rows = run.RowsNotTried();
    const QString counted = rows == 1
                                ? QStringLiteral("1 document was not %1").arg(action)
                                : QStringLiteral("%1 documents were not %2").arg(rows).arg(action);
    return QStringLiteral("%1 Nothing more was tried after that, so %2.")
        .arg(run.StopError(), counted);
}

void RunOnSelectedRows(ListView& list, const RunKind& kind) {
    if (!gFiles) {
        return;
    }
    RunSteps run([checkOut = kind.checkOut](const MirrowDocument& document) {
        return checkOut
                   ? document.IsReserved() && document.ReservedBy() == HolderName(gCheckOutUser)
                   : !document.IsReserved();
    });
    QString stoppedBy;
    try {
        ProcessSelectedRows(run, list, kind);
    } catch (const std::exception& error) {
        stoppedBy = QString::fromUtf8(error.what());
    }
    const QStringList closingFailures = FinishRun();
    RunMessage message;
    if (!stoppedBy.isEmpty()) {
        message.lines << QStringLiteral("No document was %1: %2").arg(kind.action, stoppedBy);
    }
    if (!run.Failures().isEmpty()) {
        const RunMessage rows = FailedRowsMessage(run, kind.action);
        message.lines << rows.lines;
        message.details = rows.details;
    }
    if (run.RowsNotTried() > 0) {
        message.lines << RowsNotTriedMessage(run, kind.action);
    }
    message.lines << closingFailures;
    if (!message.lines.isEmpty()) {
        ShowMessageBoxWithDetails(message.lines.join(QLatin1Char('\r')),
                                  message.details.join(QLatin1Char('\n')), BoxIcon::Exclamation);
    }
}

}  // namespace

bool CanCheckOutFor(const QString& user) {
    return HolderNameProblem(user).isEmpty();
}

void CheckOutSelected(ListView& list) {
    if (!CanCheckOutFor(gCheckOutUser)) {
        return;
    }
    RunOnSelectedRows(list, {QStringLiteral("checked out"), true});
}

void CheckInSelected(ListView& list) {
    RunOnSelectedRows(list, {QStringLiteral("checked in"), false});
}

namespace {

bool ShowsReservation(const ListView& list, int position, const clsFile& record,
                      const ReservationTexts& texts) {
    return list.Text(position) == texts.checkedOutBy &&
           list.SubItem(position, kTimeSubItem) == texts.checkedOutTime &&
           list.SubItem(position, kVersionSubItem) == texts.checkedOutVersion &&
           list.Checked(position) == (texts.checkedOutBy != kFreeDocumentMark) &&
           record.Reservation() == texts;
}

// The positions of the rows, those of one folder together (in list order within it), so that
// reading them names each folder once.
std::vector<int> PositionsByFolder(const ListView& list) {
    QHash<QString, qsizetype> group;
    std::vector<std::vector<int>> groups;
    for (int position = 1; position <= list.Count(); ++position) {
        const QString folder = list.SubItem(position, kFilePathSubItem);
        auto found = group.constFind(folder);
        if (found == group.cend()) {
            found = group.insert(folder, static_cast<qsizetype>(groups.size()));
            groups.emplace_back();
        }
        groups[found.value()].push_back(position);
    }
    std::vector<int> positions;
    positions.reserve(static_cast<size_t>(list.Count()));
    for (const std::vector<int>& folder : groups) {
        positions.insert(positions.end(), folder.begin(), folder.end());
    }
    return positions;
}

// Why the rows that could not be read again were not, by position.
using UnreadRows = std::map<int, QString>;

// Shows what changed in the rows read; a row whose document could not be read keeps what it
// showed.
void ShowReadRows(ListView& list, const std::vector<ReadRow>& rows, UnreadRows& unread,
                  RowKeys* keys) {
    for (const ReadRow& row : rows) {
        if (!row.document) {
            unread[row.position] = row.error;
            continue;
        }
        if (keys) {
            keys->Learn(RowDocument(list, row.position), row.document->Key());
        }
        const ReservationTexts texts = ReservationTextsOf(row.document->State());
        if (!ShowsReservation(list, row.position, *row.record, texts)) {
            ShowReservationTexts(list, row.position, *row.record, texts);
        }
    }
}

// Reads the documents of the rows at `positions` again, a few thousand rows at once, learning
// their keys into `keys` when given.
RefreshReport RefreshRowsAt(ListView& list, const std::vector<int>& positions, RowKeys* keys) {
    RefreshReport report;
    if (!gFiles || positions.empty()) {
        return report;
    }
    const ListView::HeldInPlace positionsKept(list);
    UnreadRows unread;
    qsizetype notRead = 0;
    QString storeError;
    notRead +=
        static_cast<qsizetype>(ForEachBatchOfRows(list, positions, [&](const ReadBatch& batch) {
            if (StoreIsAway(batch.answer)) {
                notRead += static_cast<qsizetype>(batch.rows.size());
                storeError = batch.storeError;
                return false;
            }
            ShowReadRows(list, batch.rows, unread, keys);
            return true;
        }));
    for (const auto& [position, reason] : unread) {
        report.unread << RowSubject(list, position) + QStringLiteral(": ") + reason;
    }
    if (notRead > 0) {
        report.stopped =
            QStringLiteral("%1 Nothing more was tried after that, so %2 show what was read before.")
                .arg(storeError, notRead == 1 ? QStringLiteral("1 row")
                                              : QStringLiteral("%1 rows").arg(notRead));
    }
    return report;
}

}  // namespace

RefreshReport RefreshRows(ListView& list, RowKeys* keys) {
    return RefreshRowsAt(list, PositionsByFolder(list), keys);
}

RefreshReport RefreshRowsOfKeys(ListView& list, const QSet<QString>& changed, RowKeys& keys,
                                const QHash<QString, DocumentState>& states) {
    std::vector<int> positions;
    std::vector<std::pair<int, ReservationTexts>> known;
    for (const int position : PositionsByFolder(list)) {
        const QString key = keys.KeyOf(RowDocument(list, position));
        if (const auto state = states.constFind(key); !key.isEmpty() && state != states.cend()) {
            known.emplace_back(position, ReservationTextsOf(state.value()));
        } else if (key.isEmpty() || changed.contains(key)) {
            positions.push_back(position);
        }
    }
    if (!known.empty() && gFiles) {
        const ListView::HeldInPlace positionsKept(list);
        const RecordIndex records = gFiles->IndexByNameAndFolder();
        for (const auto& [position, texts] : known) {
            try {
                const FileRecord record = RowRecord(list, position, records);
                if (!ShowsReservation(list, position, *record, texts)) {
                    ShowReservationTexts(list, position, *record, texts);
                }
            } catch (const std::exception&) {
                positions.push_back(position);  // read, and said, as any row without a record
            }
        }
    }
    return RefreshRowsAt(list, positions, &keys);
}
