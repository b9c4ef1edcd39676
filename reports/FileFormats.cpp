#include "FileFormats.h"

#include <QHash>
#include <QWidget>
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "Dialogs.h"
#include "FileNames.h"
#include "FileSystem.h"
#include "ListView.h"
#include "PieceWorkers.h"
#include "Pointer.h"
#include "RecordRows.h"
#include "TextHash.h"
#include "WorkbookWriter.h"

namespace {

const QString kReplaceQuestion = QStringLiteral("Do you want to override excisting file ?");

// The hourglass for as long as it lives, also when a writer raises an error.
class HourglassPointer {
public:
    HourglassPointer() { SetMousePointer(PointerShape::Hourglass); }
    ~HourglassPointer() { SetMousePointer(PointerShape::Normal); }
    HourglassPointer(const HourglassPointer&) = delete;
    HourglassPointer& operator=(const HourglassPointer&) = delete;
};

QString ExtensionOfType(int type) {
    return type == kSpreadsheetReportType ? QStringLiteral(".xls") : QStringLiteral(".txt");
}

// The type whose extension the name ends in (any letter case), or 0.
int TypeOfName(const QString& path) {
    for (int type : {kSpreadsheetReportType, kTextReportType}) {
        if (path.endsWith(ExtensionOfType(type), Qt::CaseInsensitive)) {
            return type;
        }
    }
    return 0;
}

// A name that ends in one of the report types' extensions is written in that type, whatever
// type is selected; any other name in the selected type.
int ReportTypeOf(const QString& path, int selectedType) {
    const int named = TypeOfName(path);
    return named != 0 ? named : selectedType;
}

NativePath WithTypeExtension(const NativePath& path, int type) {
    return TypeOfName(path.Text()) != 0 ? path : path.Appended(ExtensionOfType(type));
}

// The program's folder; for an installed program (/usr/bin), the user's documents folder, so that
// the first Save neither fails nor puts a report among the system's programs.
QString FirstSaveFolder() {
    return FsProgramFolderTakesFiles() ? FsProgramFolder() : FsDocumentsFolder();
}

// Everything after the title's first "-" and the blank behind it.
QString PathInTitle(const QString& title) {
    return title.mid(title.indexOf(QLatin1Char('-')) + 2);
}

// The text report's lines: a row's six texts joined by "|", each line ended by CR LF.
constexpr QStringView kFieldSeparator = u"|";
constexpr QStringView kLineEnd = u"\r\n";

qsizetype LineUnits(const ListItem& item) {
    qsizetype units = item.text.size() + kLineEnd.size();
    for (const QString& subItem : item.subItems) {
        units += kFieldSeparator.size() + subItem.size();
    }
    return units;
}

char* WriteLine(const ListItem& item, char* out) {
    out = ToLocal8BitAt(item.text, out);
    for (const QString& subItem : item.subItems) {
        out = ToLocal8BitAt(subItem, ToLocal8BitAt(kFieldSeparator, out));
    }
    return ToLocal8BitAt(kLineEnd, out);
}

// The lines of a range of rows, encoded straight into a piece of the file.
void EncodeLines(const std::vector<ListItem>& rows, qsizetype begin, qsizetype end,
                 PieceBytes& piece) {
    qsizetype units = 0;
    for (qsizetype row = begin; row < end; ++row) {
        units += LineUnits(rows[size_t(row)]);
    }
    char* const start = piece.Room(units * kLocal8BitBytesPerUnit);
    char* out = start;
    for (qsizetype row = begin; row < end; ++row) {
        out = WriteLine(rows[size_t(row)], out);
    }
    piece.SetSize(out - start);
}

// The rows are encoded in pieces on a few threads while the pieces before are written, so that
// the report takes little longer than writing its bytes, and never the memory of the whole file.
// A piece is large enough that the file is written in few writes, which the file system stores
// faster than many small ones; the disk write starts while the later pieces are encoded.
FsResult<> WriteTextReportInto(int fd, const ListView& list) {
    constexpr qsizetype kRowsPerPiece = 2048;
    constexpr qsizetype kPiecesAhead = 8;
    const std::vector<ListItem>& rows = list.Model()->Rows();
    const auto rowCount = qsizetype(rows.size());
    FsResult<> written = FsDone{};
    FsWriteBack writeBack(fd);
    MakeAndTakeInOrder((rowCount + kRowsPerPiece - 1) / kRowsPerPiece, kPiecesAhead,
                       [&rows, rowCount](qsizetype index, PieceBytes& piece) {
                           const qsizetype begin = index * kRowsPerPiece;
                           EncodeLines(rows, begin, std::min(rowCount, begin + kRowsPerPiece),
                                       piece);
                       },
                       [fd, &written, &writeBack](qsizetype, const PieceBytes& piece) {
                           written = FsWriteAll(fd, piece.Data(), piece.Size());
                           writeBack.Written(piece.Size());
                           return bool(written);
                       });
    return written;
}

// The list as the workbook's one sheet, read in place: the headers, then each row's six texts as
// the list shows them (the row text, then sub-items 1 to 5). A workbook cell is UTF-16 text, which
// cannot hold a byte that is not UTF-8: the cell shows what the list shows, the text report keeps
// the bytes.
class ReportTexts final : public WorkbookTexts {
public:
    explicit ReportTexts(const ListView& list) : rows_(list.Model()->Rows()) {}

    qsizetype RowCount() const override { return qsizetype(rows_.size()) + 1; }
    qsizetype ColumnCount(qsizetype) const override { return kColumns; }
    // Each text is looked at as the writer reads it, when it is at hand anyway; the few that
    // differ from their display names keep those here for as long as the workbook is built.
    QStringView Text(qsizetype row, qsizetype column) const override {
        if (row == 0) {
            return kListHeaders.at(column);
        }
        const QString& text = ListText(row, column);
        if (plain_.Find(text)) {
            return text;
        }
        if (!FsHasRawBytes(text)) {
            plain_.Remember(text, true);
            return text;
        }
        const qsizetype cell = row * kColumns + column;
        auto shown = shown_.constFind(cell);
        if (shown == shown_.cend()) {
            shown = shown_.insert(cell, FsDisplayName(text));
        }
        return *shown;
    }

private:
    static constexpr qsizetype kColumns = 6;

    const QString& ListText(qsizetype row, qsizetype column) const {
        const ListItem& item = rows_[size_t(row - 1)];
        return column == 0 ? item.text : item.subItems[size_t(column - 1)];
    }

    const std::vector<ListItem>& rows_;
    mutable TextsByPlace<bool> plain_;  // texts the rows share, known to hold no such byte
    mutable QHash<qsizetype, QString> shown_;
};

// "D5": the column's letter and the sheet row, the header being row 1.
QString CellName(const WorkbookCell& cell) {
    return QChar(QLatin1Char('A').unicode() + cell.column) + QString::number(cell.row + 1);
}

// Tells which cells of the saved workbook hold only the first part of their list text.
void ShowCutCells(const NativePath& path, const QList<WorkbookCell>& cells) {
    constexpr int kCellsNamed = 10;
    QStringList names;
    for (const WorkbookCell& cell : cells.first(std::min<qsizetype>(cells.size(), kCellsNamed))) {
        names.append(CellName(cell));
    }
    if (cells.size() > kCellsNamed) {
        names.append(QStringLiteral("and %1 more").arg(cells.size() - kCellsNamed));
    }
    ShowMessageBox(QStringLiteral("The report \"%1\" was saved, but a cell holds at most %2 "
                                  "characters: the texts of these cells were cut to fit: %3.")
                       .arg(path.Text())
                       .arg(kWorkbookMaxCellText)
                       .arg(names.join(QStringLiteral(", "))),
                   BoxButtons::OK, BoxIcon::Information);
}

// The notice about cut cells comes once the pointer is normal again.
void WriteReport(const ReportWindow& target, const NativePath& path) {
    QList<WorkbookCell> cut;
    {
        const HourglassPointer hourglass;
        if (ReportTypeOf(path.Text(), target.saveDialog.filterIndex) == kSpreadsheetReportType) {
            cut = WriteSpreadsheetReport(target.window, target.list, path);
        } else {
            WriteTextReport(target.window, target.list, path);
        }
    }
    if (!cut.isEmpty()) {
        ShowCutCells(path, cut);
    }
}

}  // namespace

NativePath ShowSaveDialog(FileDialogRequest& saveDialog, const QString& presetName,
                          const QString& title) {
    saveDialog.title = title;
    saveDialog.initialFolder = FirstSaveFolder();
    saveDialog.fileName = presetName;
    const NativePath path = ShowSaveFileDialog(saveDialog);
    return path.IsEmpty() ? path : WithTypeExtension(path, saveDialog.filterIndex);
}

bool SaveReport(const ReportWindow& target, const QString& presetName, bool saveAs) {
    const bool fromDialog = saveAs || target.window.windowTitle() == kUnnamedReportTitle;
    const NativePath path = fromDialog ? ShowSaveDialog(target.saveDialog, presetName,
                                                        saveAs ? kSaveAsTitle : kSaveTitle)
                                       : NativePath(PathInTitle(target.window.windowTitle()));
    if (path.IsEmpty()) {
        return false;
    }
    // An earlier file is replaced only once the new report is complete, so nothing is deleted
    // here, after the question or without it.
    if (fromDialog && FsFileExists(path) &&
        ShowMessageBox(kReplaceQuestion, BoxButtons::YesNoCancel, BoxIcon::None) !=
            BoxAnswer::Yes) {
        return false;
    }
    try {
        WriteReport(target, path);
    } catch (const std::exception& error) {
        ShowMessageBox(
            QStringLiteral("The report was not saved.\r") + QString::fromUtf8(error.what()),
            BoxButtons::OK, BoxIcon::Exclamation);
        return false;
    }
    return true;
}

void WriteTextReport(QWidget& window, const ListView& list, const NativePath& path) {
    const FsResult<> saved =
        FsSaveFile(path, [&list](int fd) { return WriteTextReportInto(fd, list); });
    if (!saved) {
        throw std::runtime_error(QStringLiteral("Cannot write \"%1\": %2")
                                     .arg(path.Text(), saved.Reason())
                                     .toStdString());
    }
    window.setWindowTitle(kReportTitlePrefix + path.Text());
}

QList<WorkbookCell> WriteSpreadsheetReport(QWidget& window, const ListView& list,
                                           const NativePath& path) {
    const ReportTexts texts(list);
    const QList<WorkbookCell> cut = WriteWorkbook(path, {kReportSheetName, texts});
    window.setWindowTitle(kReportTitlePrefix + path.Text());
    return cut;
}
