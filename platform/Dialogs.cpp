#include "Dialogs.h"

#include <QApplication>
#include <QComboBox>
#include <QDebug>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QTreeView>
#include <algorithm>
#include <deque>
#include <optional>

#include "FileChooser.h"
#include "FileNames.h"
#include "FileSystem.h"

namespace {
// State shared by the functions below: Start and Stop set the flag, answers are taken in the order
// they were queued, and shown grows until it is cleared.
bool scripted = false;
std::deque<ScriptedAnswer> answers;
QList<ShownDialog> shown;
// A QPointer turns null when the window is destroyed, so a later dialog opens without a parent
// instead of using a dangling one.
QPointer<QWidget> owner;

// Takes the next scripted answer; with none left the box counts as cancelled and is marked.
ScriptedAnswer NextAnswer(ShownDialog& dialog) {
    if (answers.empty()) {
        dialog.answered = false;
        qWarning().noquote() << "No scripted answer for dialog" << dialog.title << dialog.text;
        return ScriptedAnswer::Cancel();
    }
    ScriptedAnswer answer = answers.front();
    answers.pop_front();
    return answer;
}

// Answers a box from the script and records it as shown.
ScriptedAnswer AnswerAndRecord(ShownDialog dialog) {
    // The answer is taken first, because NextAnswer may mark the dialog as unanswered and the
    // recorded copy must carry that mark.
    const ScriptedAnswer answer = NextAnswer(dialog);
    shown.append(dialog);
    return answer;
}

// Wide enough for the title bar to show the whole title beside the window manager's icon and
// three buttons, about 32 pixels each at 96 dots per inch.
int WidthForTitle(const QString& title, const QWidget& box) {
    // At 96 dots per inch the icon and three buttons add 4 * 32 = 128 pixels to the title's width;
    // at 144 they add 192.
    const QFontMetrics metrics(QApplication::font("QMdiSubWindowTitleBar"));
    return metrics.horizontalAdvance(title) + qRound(4 * 32 * box.logicalDpiX() / 96.0);
}

QMessageBox::Icon ToQtIcon(BoxIcon icon) {
    switch (icon) {
        case BoxIcon::Information:
            return QMessageBox::Information;
        case BoxIcon::Exclamation:
            return QMessageBox::Warning;
        case BoxIcon::Critical:
            return QMessageBox::Critical;
        case BoxIcon::None:
            break;
    }
    return QMessageBox::NoIcon;
}

QMessageBox::StandardButtons ToQtButtons(BoxButtons buttons) {
    switch (buttons) {
        case BoxButtons::YesNo:
            return QMessageBox::Yes | QMessageBox::No;
        case BoxButtons::YesNoCancel:
            return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
        case BoxButtons::OK:
            break;
    }
    return QMessageBox::Ok;
}

bool HasButton(BoxButtons buttons, BoxAnswer answer) {
    switch (buttons) {
        case BoxButtons::OK:
            return answer == BoxAnswer::OK;
        case BoxButtons::YesNo:
            return answer == BoxAnswer::Yes || answer == BoxAnswer::No;
        case BoxButtons::YesNoCancel:
            return answer != BoxAnswer::OK;
    }
    return false;
}

// What Escape or the close button answers; nothing for a Yes/No box, which waits for its buttons.
std::optional<BoxAnswer> DismissalAnswer(BoxButtons buttons) {
    switch (buttons) {
        case BoxButtons::OK:
            return BoxAnswer::OK;
        case BoxButtons::YesNoCancel:
            return BoxAnswer::Cancel;
        case BoxButtons::YesNo:
            break;
    }
    return std::nullopt;
}

// The scripted answers a box takes, in order, until one answers it: a button it has, or a
// dismissal that means something to it. Without an answer left the box counts as unanswered
// and gives its dismissal answer, No for a Yes/No box.
BoxAnswer AnswerBox(ShownDialog& dialog) {
    while (!answers.empty()) {
        const ScriptedAnswer answer = answers.front();
        answers.pop_front();
        if (answer.dismissed || !HasButton(dialog.buttons, answer.button)) {
            if (const std::optional<BoxAnswer> dismissal = DismissalAnswer(dialog.buttons)) {
                return *dismissal;
            }
            ++dialog.ignored;
            continue;
        }
        return answer.button;
    }
    dialog.answered = false;
    qWarning().noquote() << "No scripted answer for message box" << dialog.title << dialog.text;
    return DismissalAnswer(dialog.buttons).value_or(BoxAnswer::No);
}

// Qt's box, except that a Yes/No question has no close button and takes no notice of Escape or
// of a request to close it (Alt+F4, a window manager's close button): only Yes or No answer it.
class QuestionBox : public QMessageBox {
public:
    QuestionBox(Icon icon, const QString& title, const QString& text, BoxButtons buttons,
                QWidget* parent)
        : QMessageBox(icon, title, text, ToQtButtons(buttons), parent),
          onlyButtons_(buttons == BoxButtons::YesNo) {
        if (onlyButtons_) {
            setWindowFlags((windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint) &
                           ~Qt::WindowCloseButtonHint);
        }
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (onlyButtons_ && event->matches(QKeySequence::Cancel)) {
            event->accept();
            return;
        }
        QMessageBox::keyPressEvent(event);
    }
    void closeEvent(QCloseEvent* event) override {
        if (onlyButtons_) {
            event->ignore();
            return;
        }
        QMessageBox::closeEvent(event);
    }

private:
    const bool onlyButtons_;
};

BoxAnswer FromQtButton(int button) {
    switch (button) {
        case QMessageBox::Yes:
            return BoxAnswer::Yes;
        case QMessageBox::No:
            return BoxAnswer::No;
        case QMessageBox::Cancel:
            return BoxAnswer::Cancel;
        default:
            return BoxAnswer::OK;
    }
}

// "Part File (*.kpt)|*.kpt" pairs into Qt's "Part File (*.kpt)" name filters.
QStringList ToQtFilters(const QStringList& pairs) {
    QStringList filters;
    for (const QString& pair : pairs) {
        const QString label = pair.section(QLatin1Char('|'), 0, 0);
        const QString pattern = pair.section(QLatin1Char('|'), 1);
        // Qt reads the patterns from the parentheses, so they are added when the label lacks them:
        // "Parts|*.kpt" becomes "Parts (*.kpt)". One filter comes out per pair, in the same order,
        // and the callers rely on that to match indexes.
        filters << (label.contains(pattern) ? label : label + QStringLiteral(" (") + pattern + ')');
    }
    return filters;
}

ShownDialog DescribeFileDialog(DialogKind kind, const FileDialogRequest& request) {
    ShownDialog dialog;
    dialog.kind = kind;
    dialog.title = request.title;
    dialog.defaultText = request.fileName;
    dialog.initialFolder = request.initialFolder;
    dialog.filters = request.filters;
    dialog.filterIndex = request.filterIndex;
    dialog.defaultSuffix = request.defaultSuffix;
    dialog.hideReadOnly = request.hideReadOnly;
    return dialog;
}

// Alt+T reaches the type box, as Alt+N reaches the name, instead of typing a "t" into the name.
void GiveTheTypeBoxAKey(QFileDialog& dialog) {
    dialog.setLabelText(QFileDialog::FileType, QStringLiteral("Files of &type:"));
    auto* label = dialog.findChild<QLabel*>(QStringLiteral("fileTypeLabel"));
    auto* types = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    if (label && types) {
        label->setBuddy(types);
    }
}

// The date column of the detailed view as wide as its texts, so that no date is cut.
void ShowWholeDates(QFileDialog& dialog) {
    if (auto* details = dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
        constexpr int kDateColumn = 3;
        details->header()->setSectionResizeMode(kDateColumn, QHeaderView::ResizeToContents);
    }
}

QString RunSaveFileDialog(FileDialogRequest& request) {
    QFileDialog dialog(owner, request.title, request.initialFolder);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::ReadOnly, false);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    const QStringList filters = ToQtFilters(request.filters);
    dialog.setNameFilters(filters);
    if (request.filterIndex >= 1 && request.filterIndex <= filters.size()) {
        dialog.selectNameFilter(filters.at(request.filterIndex - 1));
    }
    dialog.setDefaultSuffix(request.defaultSuffix);
    if (!request.fileName.isEmpty()) {
        dialog.selectFile(request.fileName);
    }
    GiveTheTypeBoxAKey(dialog);
    ShowWholeDates(dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    request.filterIndex = static_cast<int>(filters.indexOf(dialog.selectedNameFilter())) + 1;
    return dialog.selectedFiles().constFirst();
}

BoxAnswer ShowBox(const QString& message, const QString& details, BoxButtons buttons, BoxIcon icon,
                  const QString& title) {
    // File names in the texts may hold raw bytes.
    const QString text = FsDisplayName(message);
    const QString shownDetails = FsDisplayName(details);
    if (scripted) {
        ShownDialog dialog;
        dialog.kind = DialogKind::Message;
        dialog.title = title;
        dialog.text = text;
        dialog.details = shownDetails;
        dialog.icon = icon;
        dialog.buttons = buttons;
        const BoxAnswer answer = AnswerBox(dialog);
        shown.append(dialog);
        return answer;
    }
    QuestionBox box(ToQtIcon(icon), title, text, buttons, owner);
    box.setDetailedText(shownDetails);
    return FromQtButton(box.exec());
}

// Our own dialog rather than Qt's, which leaves out names that are not UTF-8.
QString RunOpenFileDialog(FileDialogRequest& request) {
    QList<FileChooser::Filter> filters;
    const QStringList labels = ToQtFilters(request.filters);
    for (qsizetype index = 0; index < labels.size(); ++index) {
        // Takes the patterns from the original pair, not from the label: "*.kpt;*.kas" gives two,
        // and doubled separators leave no empty pattern.
        const QString patterns = request.filters.at(index).section(QLatin1Char('|'), 1);
        filters.append({labels.at(index), patterns.split(QRegularExpression(QStringLiteral("[; ]")),
                                                         Qt::SkipEmptyParts)});
    }
    FileChooser chooser(FileChooser::Mode::OpenFile, request.title, owner);
    chooser.SetFilters(filters, request.filterIndex - 1);
    chooser.SetDefaultSuffix(request.defaultSuffix);
    chooser.StartIn(request.initialFolder);
    chooser.SetFileName(request.fileName);
    if (chooser.exec() != QDialog::Accepted) {
        return {};
    }
    // The chooser counts its filters from 0, the request from 1.
    request.filterIndex = chooser.ChosenFilter() + 1;
    return chooser.ChosenPath();
}

QString RunFolderDialog(const QString& title) {
    FileChooser chooser(FileChooser::Mode::Folder, title, owner);
    chooser.StartIn(QString(kPathSeparator));
    return chooser.exec() == QDialog::Accepted ? chooser.ChosenPath() : QString();
}

// Stands in for the real file and folder dialogs. A cancel returns a null path and leaves the
// request alone; a filterIndex above 0 is copied to the request as a user's choice would be, and 0
// keeps the caller's.
QString AnswerFileDialog(DialogKind kind, FileDialogRequest& request) {
    const ScriptedAnswer answer = AnswerAndRecord(DescribeFileDialog(kind, request));
    if (answer.cancelled) {
        return {};
    }
    if (answer.filterIndex > 0) {
        request.filterIndex = answer.filterIndex;
    }
    return answer.text;
}
}  // namespace

namespace DialogScript {
// Drops answers and records left from an earlier script, so a new one begins empty.
void Start() {
    scripted = true;
    answers.clear();
    shown.clear();
}
// Unused answers go, but the record in shown stays readable until ClearShown or the next Start.
void Stop() {
    scripted = false;
    answers.clear();
}
void Answer(const ScriptedAnswer& answer) {
    answers.push_back(answer);
}
void AnswerButton(BoxAnswer button) {
    answers.push_back(ScriptedAnswer::Button(button));
}
// A count above 0 at the end of a script means that fewer dialogs asked than it had answers for.
int PendingAnswers() {
    return static_cast<int>(answers.size());
}
QList<ShownDialog> Shown() {
    return shown;
}
void ClearShown() {
    shown.clear();
}
}  // namespace DialogScript

void SetDialogOwner(QWidget* window) {
    owner = window;
}

BoxAnswer ShowMessageBox(const QString& text, BoxButtons buttons, BoxIcon icon,
                         const QString& title) {
    return ShowBox(text, {}, buttons, icon, title);
}

void ShowMessageBoxWithDetails(const QString& text, const QString& details, BoxIcon icon) {
    ShowBox(text, details, BoxButtons::OK, icon, kBoxTitle);
}

// An empty text and a cancel both return an empty string; only the cancelled flag tells them
// apart. The pointer may be null when the caller does not need to know.
QString ShowInputBox(const QString& prompt, const QString& title, const QString& defaultText,
                     QPoint topLeft, bool* cancelled) {
    if (scripted) {
        ShownDialog dialog;
        dialog.kind = DialogKind::Input;
        dialog.title = title;
        dialog.text = prompt;
        dialog.defaultText = defaultText;
        dialog.position = topLeft;
        const ScriptedAnswer answer = AnswerAndRecord(dialog);
        if (cancelled) {
            *cancelled = answer.cancelled;
        }
        return answer.cancelled ? QString() : answer.text;
    }
    QInputDialog box(owner);
    box.setWindowTitle(title);
    box.setLabelText(prompt);
    box.setTextValue(defaultText);
    // The box's layout sets its smallest size, so it is made wider instead.
    box.resize(std::max(box.sizeHint().width(), WidthForTitle(title, box)),
               box.sizeHint().height());
    box.move(topLeft);
    const bool accepted = box.exec() == QDialog::Accepted;
    if (cancelled) {
        *cancelled = !accepted;
    }
    return accepted ? box.textValue() : QString();
}

QString ShowOpenFileDialog(FileDialogRequest& request) {
    return scripted ? AnswerFileDialog(DialogKind::OpenFile, request) : RunOpenFileDialog(request);
}

NativePath ShowSaveFileDialog(FileDialogRequest& request) {
    return scripted ? AnswerFileDialog(DialogKind::SaveFile, request) : RunSaveFileDialog(request);
}

QString ShowFolderDialog(const QString& title) {
    if (scripted) {
        // This request only describes the dialog for the record; a filterIndex set from the answer
        // is dropped with it.
        FileDialogRequest request;
        request.title = title;
        return AnswerFileDialog(DialogKind::Folder, request);
    }
    return RunFolderDialog(title);
}
