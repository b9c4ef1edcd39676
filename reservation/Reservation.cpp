#include "Reservation.h"

#include <QHash>
#include <QStringList>
#include <algorithm>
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

// A row whose reservation step lost the database midway: whether the step took effect is not
// known until the database answers again.
struct RowInDoubt {
    int position;
    FileRecord record;
    qsizetype failure;  // its line among the run's failures
};

QString RowSubject(const ListView& list, int position) {
    return QStringLiteral("%1 in %2")
        .arg(list.SubItem(position, kFileNameSubItem), list.SubItem(position, kFilePathSubItem));
}

// The path by which the server's messages name the row's document.
QString RowDocument(const ListView& list, int position) {
    return FsJoin(list.SubItem(position, kFilePathSubItem),
                  list.SubItem(position, kFileNameSubItem));
}

// The error rule of a run. Until the run's first reservation step a failing step ends the run;
// from then on every step is guarded on its own: a failing step is noted against what the run
// is working on, and the run goes on.
class RunSteps {
public:
    void GuardFromHere() { guarded_ = true; }
    // `document`, when given, is the path by which the server's messages name the subject.
    void WorkOn(QString subject, QString document = {}) {
        subject_ = std::move(subject);
        document_ = std::move(document);
        row_.list = nullptr;
    }
    // The row at `position`, whose texts name it only once a step fails: most rows never do.
    void WorkOnRow(const ListView& list, int position) { row_ = {&list, position}; }

    // False when the step failed under the guard.
    bool Step(const std::function<void()>& step) {
        if (!guarded_) {
            step();
            return true;
        }
        try {
            step();
            return true;
        } catch (const std::exception& error) {
            Note(QString::fromUtf8(error.what()));
            return false;
        }
    }

    // Notes that what the run is working on was not done, and why.
    void Note(const QString& reason) {
        NameRow();
        failures_ << subject_ + QStringLiteral(": ") + reason;
        subjects_ << subject_;
        reasons_ << WithoutDocument(reason);
    }

    // The row's reservation step has just failed without the server's state read back.
    void Doubt(int position, FileRecord record) {
        doubts_.append({position, std::move(record), failures_.size() - 1});
    }
    // Once the database answers, each row in doubt shows what the server holds, and its failure
    // says what that is.
    void ReadDoubtsAgain(ListView& list);
    // At the end of the run the database is waited for once more, as a lost connection is. A
    // row it still does not answer for keeps what it showed, and its failure says that whether
    // it was `action` is not known.
    void SettleDoubts(ListView& list, const QString& action);

    // One line per failure: what it was and why.
    const QStringList& Failures() const { return failures_; }
    // What failed, for each failure.
    const QStringList& Subjects() const { return subjects_; }
    // Why, for each failure, in words that do not name the document, so that failures for one
    // reason read alike.
    const QStringList& Reasons() const { return reasons_; }
    // The rows whose outcome the database did not tell, as Subjects() names them.
    const QStringList& Unsettled() const { return unsettled_; }

private:
    struct Row {
        const ListView* list = nullptr;
        int position = 0;
    };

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

    bool guarded_ = false;
    Row row_;
    QString subject_;
    QString document_;
    QStringList failures_;
    QStringList subjects_;
    QStringList reasons_;
    QList<RowInDoubt> doubts_;
    QStringList unsettled_;
};

// `whether` says what is not known: "the document was checked out".
QString NotKnownWhether(const QString& whether) {
    return QStringLiteral(
               "Whether %1 is not known: the database did not answer. Refresh the "
               "list (View > Refresh, F5) once it answers.")
        .arg(whether);
}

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

Document OpenDocument(const clsFile& record) {
    return gServer->Open(FsJoin(record.FilePath(), record.FileName()));
}

// A row's record and document, read with those of other rows; what could not be read is kept as
// the error that reading it alone would have raised.
struct ReadRow {
    int position;
    FileRecord record;  // null when the list holds none for the row
    Document document;  // null when it could not be opened
    QString error;      // why the one or the other is null
};

// Rows are read this many at a time, each batch with one read of the store.
constexpr size_t kRowsReadTogether = 4096;

// The records and documents of the rows at `positions`, in their order.
std::vector<ReadRow> ReadRows(const ListView& list, std::span<const int> positions,
                              const RecordIndex& records, MirrowDocumentBatch& batch) {
    std::vector<ReadRow> rows;
    rows.reserve(positions.size());
    std::vector<size_t> opened;  // the rows whose document the batch opens
    for (int position : positions) {
        ReadRow row{position, nullptr, nullptr, {}};
        try {
            row.record = RowRecord(list, position, records);
            batch.Add(FsJoin(row.record->FilePath(), row.record->FileName()));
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
    return rows;
}

// Each batch of the rows at `positions`, read, to `process`.
void ForEachBatchOfRows(const ListView& list, const std::vector<int>& positions,
                        const std::function<void(const std::vector<ReadRow>&)>& process) {
    const RecordIndex records = gFiles->IndexByNameAndFolder();
    const std::unique_ptr<MirrowDocumentBatch> batch = gServer->OpenTogether();
    for (size_t first = 0; first < positions.size(); first += kRowsReadTogether) {
        const size_t count = std::min(kRowsReadTogether, positions.size() - first);
        process(ReadRows(list, std::span(positions).subspan(first, count), records, *batch));
    }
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

// True when the server answered for the row, so that rows in doubt can be read again.
using RowProcedure = bool (*)(RunSteps&, ListView&, const ReadRow&);

// The texts of a reservation, written into the row and its record alike.
void ShowReservationTexts(ListView& list, int position, clsFile& record,
                          const ReservationTexts& texts) {
    list.SetRowTexts(
        position, texts.checkedOutBy,
        {{kTimeSubItem, texts.checkedOutTime}, {kVersionSubItem, texts.checkedOutVersion}},
        texts.checkedOutBy != kAvailable);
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

// Whether the document is reserved now: one read reserved with its batch is read again, as its
// holder may have let it go since; one read free is reserved, which is the test that counts.
bool IsReservedNow(Document& document, const clsFile& record) {
    if (document->IsReserved()) {
        document = OpenDocument(record);
    }
    return document->IsReserved();
}

// Reserves or releases the row's document (`change`) and shows what the server holds. True when
// the server answered for the row, whatever it answered; a row whose outcome is not known is in
// doubt.
bool ChangeReservation(RunSteps& run, ListView& list, int position, const FileRecord& record,
                       MirrowDocument& document, const std::function<void()>& change) {
    run.GuardFromHere();
    bool reached = true;
    run.Step([&] {
        try {
            change();
        } catch (const MirrowNotReached&) {
            reached = false;
            throw;
        }
    });
    if (!document.IsCurrent()) {
        run.Doubt(position, record);
    }
    run.Step([&] { ShowServerReservation(list, position, *record, document); });
    return reached && document.IsCurrent();
}

bool CheckOutRow(RunSteps& run, ListView& list, const ReadRow& row) {
    const int position = row.position;
    FileRecord record;
    Document document;
    bool alreadyReserved = false;
    const bool opened = run.Step([&] { record = RecordOf(row); }) &&
                        run.Step([&] { UseUserName(gCheckOutUser); }) &&
                        run.Step([&] { document = DocumentOf(row); }) &&
                        run.Step([&] { alreadyReserved = IsReservedNow(document, *record); });
    if (!opened) {
        return false;
    }
    if (alreadyReserved) {
        run.Step([&] { ShowCurrentHolder(run, list, position, *record, *document); });
        return true;
    }
    return ChangeReservation(run, list, position, record, *document,
                             [&] { document->ReserveForWrite(true); });
}

bool CheckInRow(RunSteps& run, ListView& list, const ReadRow& row) {
    const int position = row.position;
    FileRecord record;
    Document document;
    const bool opened = run.Step([&] { record = RecordOf(row); }) &&
                        run.Step([&] { UseUserName(record->CheckedOutBy()); }) &&
                        run.Step([&] { document = DocumentOf(row); });
    if (!opened) {
        return false;
    }
    return ChangeReservation(run, list, position, record, *document,
                             [&] { document->ReleaseReservation(); });
}

void RunSteps::ReadDoubtsAgain(ListView& list) {
    while (!doubts_.isEmpty()) {
        const RowInDoubt& row = doubts_.first();
        Document document;
        try {
            document = OpenDocument(*row.record);
        } catch (const std::exception&) {
            return;  // the database is still away
        }
        ShowServerReservation(list, row.position, *row.record, *document);
        failures_[row.failure] +=
            QStringLiteral(" Read again once the database answered, the document is %1.")
                .arg(document->IsReserved()
                         ? QStringLiteral("reserved by ") + document->ReservedBy()
                         : QStringLiteral("not reserved"));
        doubts_.removeFirst();
    }
}

void RunSteps::SettleDoubts(ListView& list, const QString& action) {
    if (doubts_.isEmpty()) {
        return;
    }
    try {
        gServer->WaitForStore();
        ReadDoubtsAgain(list);
    } catch (const std::exception&) {
        // Still away: the rows left in doubt say so.
    }
    for (const RowInDoubt& row : doubts_) {
        failures_[row.failure] +=
            QLatin1Char(' ') + NotKnownWhether(QStringLiteral("the document was ") + action);
        unsettled_ << subjects_[row.failure];
    }
    doubts_.clear();
}

void ProcessSelectedRows(RunSteps& run, ListView& list, const QString& action,
                         RowProcedure processRow) {
    gServer->CloseAll();
    // The start steps may wait a moment for a run of another member in the same folder.
    SetMousePointer(PointerShape::Hourglass);
    StartProjectRun();
    const ListView::HeldInPlace positionsKept(list);
    ForEachBatchOfRows(list, list.SelectedPositions(), [&](const std::vector<ReadRow>& rows) {
        for (const ReadRow& row : rows) {
            run.WorkOnRow(list, row.position);
            if (processRow(run, list, row)) {
                run.ReadDoubtsAgain(list);
            }
        }
    });
    run.SettleDoubts(list, action);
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

// `action` completes "No document was ..." and "These documents could not be ...".
void RunOnSelectedRows(ListView& list, const QString& action, RowProcedure processRow) {
    if (!gFiles) {
        return;
    }
    RunSteps run;
    QString stoppedBy;
    try {
        ProcessSelectedRows(run, list, action, processRow);
    } catch (const std::exception& error) {
        stoppedBy = QString::fromUtf8(error.what());
    }
    const QStringList closingFailures = FinishRun();
    RunMessage message;
    if (!stoppedBy.isEmpty()) {
        message.lines << QStringLiteral("No document was %1: %2").arg(action, stoppedBy);
    }
    if (!run.Failures().isEmpty()) {
        const RunMessage rows = FailedRowsMessage(run, action);
        message.lines << rows.lines;
        message.details = rows.details;
    }
    message.lines << closingFailures;
    if (!message.lines.isEmpty()) {
        ShowMessageBoxWithDetails(message.lines.join(QLatin1Char('\r')),
                                  message.details.join(QLatin1Char('\n')), BoxIcon::Exclamation);
    }
}

}  // namespace

bool IsMarkerName(const QString& name) {
    return name.toLower() == kAvailable;
}

bool CanCheckOutFor(const QString& user) {
    return HolderNameProblem(user).isEmpty();
}

void CheckOutSelected(ListView& list) {
    if (!CanCheckOutFor(gCheckOutUser)) {
        return;
    }
    RunOnSelectedRows(list, QStringLiteral("checked out"), CheckOutRow);
}

void CheckInSelected(ListView& list) {
    RunOnSelectedRows(list, QStringLiteral("checked in"), CheckInRow);
}

namespace {

bool ShowsReservation(const ListView& list, int position, const clsFile& record,
                      const ReservationTexts& texts) {
    return list.Text(position) == texts.checkedOutBy &&
           list.SubItem(position, kTimeSubItem) == texts.checkedOutTime &&
           list.SubItem(position, kVersionSubItem) == texts.checkedOutVersion &&
           list.Checked(position) == (texts.checkedOutBy != kAvailable) &&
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

// Reads the documents of the rows at `positions` again, in batches; one line per row that
// could not be read.
QStringList RefreshRowsAt(ListView& list, const std::vector<int>& positions, RowKeys* keys) {
    if (!gFiles || positions.empty()) {
        return {};
    }
    const ListView::HeldInPlace positionsKept(list);
    UnreadRows unread;
    ForEachBatchOfRows(list, positions, [&](const std::vector<ReadRow>& rows) {
        ShowReadRows(list, rows, unread, keys);
    });
    QStringList failures;
    for (const auto& [position, reason] : unread) {
        failures << RowSubject(list, position) + QStringLiteral(": ") + reason;
    }
    return failures;
}

}  // namespace

QStringList RefreshRows(ListView& list, RowKeys* keys) {
    return RefreshRowsAt(list, PositionsByFolder(list), keys);
}

QStringList RefreshRowsOfKeys(ListView& list, const QSet<QString>& changed, RowKeys& keys) {
    std::vector<int> positions;
    for (const int position : PositionsByFolder(list)) {
        const QString key = keys.KeyOf(RowDocument(list, position));
        if (key.isEmpty() || changed.contains(key)) {
            positions.push_back(position);
        }
    }
    return RefreshRowsAt(list, positions, &keys);
}
