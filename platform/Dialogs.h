#pragma once

#include <QList>
#include <QPoint>
#include <QString>
#include <QStringList>

#include "NativePath.h"

class QWidget;

// Modal boxes and file dialogs of the tool. The program shows real Qt dialogs; a test turns on
// the script, which answers every box from a queue and records each box shown.

inline const QString kBoxTitle = QStringLiteral("Korvane Tessaly");

enum class BoxIcon { None, Information, Exclamation, Critical };
enum class BoxButtons { OK, YesNo, YesNoCancel };
enum class BoxAnswer { OK, Yes, No, Cancel };

enum class DialogKind { Message, Input, OpenFile, SaveFile, Folder };

// What a dialog was asked to show. Fields that a kind does not use stay empty.
struct ShownDialog {
    DialogKind kind = DialogKind::Message;
    QString title;
    QString text;     // message text or input prompt
    QString details;  // a message box's details, shown on request
    BoxIcon icon = BoxIcon::None;
    BoxButtons buttons = BoxButtons::OK;
    QString defaultText;    // input box default, or preset file name of a file dialog
    QPoint position;        // input box top-left corner
    QString initialFolder;  // file and folder dialogs
    QStringList filters;    // "label|pattern" pairs of file dialogs
    int filterIndex = 0;    // 1-based preselected filter
    QString defaultSuffix;  // file dialogs
    bool hideReadOnly = false;
    bool answered = true;  // false when the script had no answer left
    int ignored = 0;       // scripted answers the box took no notice of
};

// One scripted answer: the button for a message box; the text for an input box (cancelled
// when `cancelled`); the chosen path (empty = cancel) and filter index for file dialogs.
// A message box takes its answers as the real one does: Escape or its close button (Dismiss)
// answers OK on an OK box and Cancel where there is a Cancel button; a Yes/No box takes no
// notice of them, nor of a button it does not have, and waits for the next answer.
struct ScriptedAnswer {
    BoxAnswer button = BoxAnswer::OK;
    QString text;
    int filterIndex = 0;
    bool cancelled = false;
    bool dismissed = false;

    static ScriptedAnswer Button(BoxAnswer b) { return {b, {}, 0, false, false}; }
    static ScriptedAnswer Text(const QString& t) { return {BoxAnswer::OK, t, 0, false, false}; }
    static ScriptedAnswer Cancel() { return {BoxAnswer::Cancel, {}, 0, true, false}; }
    // Escape, or the box's close button.
    static ScriptedAnswer Dismiss() { return {BoxAnswer::Cancel, {}, 0, true, true}; }
    static ScriptedAnswer File(const QString& path, int filter = 0) {
        return {BoxAnswer::OK, path, filter, path.isEmpty(), false};
    }
};

namespace DialogScript {
void Start();  // scripted mode on, queue and record emptied
void Stop();   // back to real dialogs
void Answer(const ScriptedAnswer& answer);
void AnswerButton(BoxAnswer button);
int PendingAnswers();
QList<ShownDialog> Shown();
void ClearShown();
}  // namespace DialogScript

// The owner window of every box; null shows boxes without owner.
void SetDialogOwner(QWidget* owner);

// Yes/No boxes answer only Yes or No: their close button and Escape do nothing. Yes/No/Cancel
// boxes answer Cancel to them, OK boxes OK.
BoxAnswer ShowMessageBox(const QString& text, BoxButtons buttons, BoxIcon icon,
                         const QString& title = kBoxTitle);
// A box with an OK button whose details, lines separated by line feeds, the user can open;
// without details, a plain box.
void ShowMessageBoxWithDetails(const QString& text, const QString& details, BoxIcon icon);

// Returns the entered text; cancel gives the empty text and sets *cancelled when given.
QString ShowInputBox(const QString& prompt, const QString& title, const QString& defaultText,
                     QPoint topLeft, bool* cancelled = nullptr);

struct FileDialogRequest {
    QString title;
    QString initialFolder;
    QString fileName;       // preset name
    QStringList filters;    // "label|pattern" pairs
    int filterIndex = 1;    // 1-based; updated with the user's choice
    QString defaultSuffix;  // without the dot
    bool hideReadOnly = false;
};

// Full path of the chosen file, or empty on cancel. request.filterIndex holds the chosen type.
QString ShowOpenFileDialog(FileDialogRequest& request);
// The chosen path is made a NativePath here, once, for the writer it goes to.
NativePath ShowSaveFileDialog(FileDialogRequest& request);
// Full path of the chosen folder, or empty on cancel.
QString ShowFolderDialog(const QString& title);
