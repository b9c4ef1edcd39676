#pragma once

#include <QString>
#include <QStringList>

#include "WorkbookWriter.h"

class ListView;
class QWidget;
struct FileDialogRequest;

// Saving the document list as a report: a workbook or a pipe-separated text file. The report's
// path is a NativePath from the dialog (or the caption) to the file's writer.

inline const QString kUnnamedReportTitle = QStringLiteral("Korvane Tessaly - Unnamed");
inline const QString kReportTitlePrefix = QStringLiteral("Korvane Tessaly - ");
inline const QString kReportSheetName = QStringLiteral("Tessaly Summary");

// The save dialog's types, by their 1-based position in its filter list.
inline constexpr int kSpreadsheetReportType = 1;
inline constexpr int kTextReportType = 2;

// What saving uses of the main window: the window, whose title remembers the report's path; the
// list, written in its display order; the save dialog's settings, whose selected type stays as
// the user last left it.
struct ReportWindow {
    QWidget& window;
    const ListView& list;
    FileDialogRequest& saveDialog;
};

// Shows the save dialog in the program's folder with `presetName`; the chosen path, or an empty
// one when cancelled. A name that does not end in ".xls" or ".txt" (any letter case) gets the
// selected type's extension.
NativePath ShowSaveDialog(FileDialogRequest& saveDialog, const QString& presetName,
                          const QString& title);
// The dialog's title: that of the command which shows it.
inline const QString kSaveTitle = QStringLiteral("Save");
inline const QString kSaveAsTitle = QStringLiteral("Save As");

// Writes the list to a path chosen through the dialog for Save As and for a list that was never
// saved, else to the path in the title; a path ending in ".xls" or ".txt" (any letter case) is
// written in that type, any other in the selected type. True when the report was written; a write
// that failed is reported in a message box and gives false, leaving the title and any earlier file
// as they were.
bool SaveReport(const ReportWindow& target, const QString& presetName, bool saveAs);

// Each writes the whole file or nothing, then sets the window title to the path. They raise
// std::runtime_error naming the file and the reason when the file cannot be written.
void WriteTextReport(QWidget& window, const ListView& list, const NativePath& path);
// The workbook's cells hold at most kWorkbookMaxCellText characters: a longer text is cut to the
// whole characters that fit, and the cells cut are returned.
QList<WorkbookCell> WriteSpreadsheetReport(QWidget& window, const ListView& list,
                                           const NativePath& path);
