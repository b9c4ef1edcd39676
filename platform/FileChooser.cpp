/*
 * Lets the user pick an existing file or a folder from a listing the dialog reads itself.
 * ShowFolder reads a folder into listed_, Refill filters and sorts that into the model, and
 * clicks, keys and typed text lead either to another ShowFolder or to Choose, which stores the
 * path and closes the dialog. Names exist in two forms: the tool's own string, used for paths, and
 * the FsDisplayName form, put into the widgets; pickedName_ leads back from the second to the
 * first. ShowFolder empties the name field, so a preset name has to be set after StartIn.
 */
#include "FileChooser.h"

#include <sys/stat.h>
#include <unistd.h>
#include <QAbstractTableModel>
#include <QAction>
#include <QCollator>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileIconProvider>
#include <QGridLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QToolButton>
#include <QTreeView>
#include <algorithm>

#include "FileNames.h"
#include "FileSystem.h"

namespace {
// The order is that of the columns on screen. kColumns stays last, since columnCount returns it as
// their number.
enum Column { kName, kSize, kType, kModified, kColumns };

bool IsHidden(const FolderEntry& entry) {
    return entry.name.startsWith(QLatin1Char('.'));
}

// stat follows symbolic links, so a link to a folder counts as a folder. A path that cannot be
// examined does not.
bool IsFolderPath(const QString& path) {
    struct stat status {};
    return ::stat(FsEncodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Empty when the system gives no current folder or its path does not fit the buffer; StartIn
// passes over an empty candidate.
QString CurrentFolder() {
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) ? FsDecodeName(buffer) : QString();
}

// What the user typed is text: its UTF-8 bytes are the name.
QString TypedText(const QString& typed) {
    return FsDecodeName(typed.toUtf8());
}

// A folder that already ends in the separator, as the root does, takes the name directly: "/" and
// "a.kpt" give "/a.kpt".
QString JoinPath(const QString& folder, const QString& name) {
    return folder.endsWith(kPathSeparator) ? folder + name : FsJoin(folder, name);
}

// The files that one entry of "Files of type" lists; "*.*" stands for every file, as on the
// system these filters were written for.
class NameFilter {
public:
    // With no patterns at all nothing matches, so Refill checks for an empty filter list before it
    // asks.
    explicit NameFilter(const QStringList& patterns) {
        for (const QString& pattern : patterns) {
            // Taken as an ordinary wildcard, "*.*" would demand a dot and leave out a file such as
            // "README".
            everything_ =
                everything_ || pattern == QLatin1String("*") || pattern == QLatin1String("*.*");
            // The converted expression is anchored at both ends, so "*.kpt" takes "A.KPT" but not
            // "a.kpt.bak".
            expressions_.append(
                QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern),
                                   QRegularExpression::CaseInsensitiveOption));
        }
    }
    bool Matches(const QString& name) const {
        return everything_ ||
               std::any_of(expressions_.begin(), expressions_.end(), [&](const auto& expression) {
                   return expression.match(name).hasMatch();
               });
    }

private:
    bool everything_ = false;
    QList<QRegularExpression> expressions_;
};

QString TypeText(const FolderEntry& entry) {
    if (entry.isFolder) {
        return QObject::tr("Folder");
    }
    // The dot has to come after the first character: "part.kpt" has it at 4 and gives "kpt File",
    // while ".profile" (0) and "README" (-1) are plain "File".
    const qsizetype dot = entry.name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? QObject::tr("%1 File").arg(FsDisplayName(entry.name.mid(dot + 1)))
                   : QObject::tr("File");
}
}  // namespace

// The entries of the folder shown, as the dialog lists them.
class FolderEntriesModel : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

    // The reset makes existing model indexes invalid and clears the view's selection and current
    // row. References got from Entry end here too.
    void SetEntries(std::vector<FolderEntry> entries) {
        beginResetModel();
        entries_ = std::move(entries);
        endResetModel();
    }
    // The row is not checked, so callers pass one from a valid index.
    const FolderEntry& Entry(int row) const { return entries_[size_t(row)]; }
    // Compares the real names, not the displayed ones. The answer is -1 when the entry is absent,
    // for instance because it is hidden.
    int RowOf(const QString& name) const {
        for (size_t row = 0; row < entries_.size(); ++row) {
            if (entries_[row].name == name) {
                return int(row);
            }
        }
        return -1;
    }

    int rowCount(const QModelIndex& parent = {}) const override {
        // A valid parent is a row of the table, and rows have no children; without this the tree
        // view would find the whole list again below each entry.
        return parent.isValid() ? 0 : int(entries_.size());
    }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : kColumns;
    }

    QVariant data(const QModelIndex& index, int role) const override {
        const FolderEntry& entry = Entry(index.row());
        // The name also serves as tool tip, since its column takes whatever width is left and may
        // cut it.
        if (role == Qt::DisplayRole || (role == Qt::ToolTipRole && index.column() == kName)) {
            return DisplayText(entry, index.column());
        }
        if (role == Qt::DecorationRole && index.column() == kName) {
            // The icon depends only on the kind of entry, so painting the list does not look at
            // the files themselves.
            return icons_.icon(entry.isFolder ? QAbstractFileIconProvider::Folder
                                              : QAbstractFileIconProvider::File);
        }
        if (role == Qt::TextAlignmentRole && index.column() == kSize) {
            return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        }
        return {};
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
            return {};
        }
        switch (section) {
            case kName:
                return tr("Name");
            case kSize:
                return tr("Size");
            case kType:
                return tr("Type");
            default:
                return tr("Date Modified");
        }
    }

private:
    static QString DisplayText(const FolderEntry& entry, int column) {
        switch (column) {
            case kName:
                return FsDisplayName(entry.name);
            case kSize:
                // The size of a folder stays blank, as it would say nothing about the files
                // within.
                return entry.isFolder ? QString() : QLocale().formattedDataSize(entry.size);
            case kType:
                return TypeText(entry);
            default:
                return QLocale().toString(QDateTime::fromSecsSinceEpoch(entry.modified),
                                          QLocale::ShortFormat);
        }
    }

    std::vector<FolderEntry> entries_;
    QFileIconProvider icons_;
};

// mode_ is set before BuildWidgets runs, which reads it for the labels and for what is visible.
FileChooser::FileChooser(Mode mode, const QString& title, QWidget* owner)
    : QDialog(owner), mode_(mode) {
    setWindowTitle(title);
    setSizeGripEnabled(true);
    BuildWidgets();
    resize(680, 440);
}

FileChooser::~FileChooser() = default;

// Creates the widgets and the actions first and connects them last, because Refill, which several
// signals reach, uses the model, the type box and the hidden-files action together.
void FileChooser::BuildWidgets() {
    const bool folders = mode_ == Mode::Folder;
    model_ = new FolderEntriesModel(this);

    auto* lookInLabel = new QLabel(tr("Look &in:"), this);
    lookIn_ = new QLineEdit(this);
    lookIn_->setObjectName(QStringLiteral("lookIn"));
    lookInLabel->setBuddy(lookIn_);
    up_ = new QToolButton(this);
    up_->setObjectName(QStringLiteral("up"));
    up_->setIcon(style()->standardIcon(QStyle::SP_FileDialogToParent));
    up_->setToolTip(tr("Parent Directory (Alt+Up)"));
    home_ = new QToolButton(this);
    home_->setIcon(style()->standardIcon(QStyle::SP_DirHomeIcon));
    home_->setToolTip(tr("Home Folder"));

    view_ = new QTreeView(this);
    view_->setObjectName(QStringLiteral("entries"));
    view_->setModel(model_);
    view_->setRootIsDecorated(false);
    view_->setItemsExpandable(false);
    // Lets the view measure one row instead of all of them, which counts in folders with many
    // entries.
    view_->setUniformRowHeights(true);
    view_->setAllColumnsShowFocus(true);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->header()->setStretchLastSection(false);
    // The name column takes the width the others leave, which is why stretching the last section
    // is turned off above.
    view_->header()->setSectionResizeMode(kName, QHeaderView::Stretch);
    for (const int column : {kSize, kType, kModified}) {
        view_->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }

    nameLabel_ = new QLabel(folders ? tr("&Directory:") : tr("File &name:"), this);
    name_ = new QLineEdit(this);
    name_->setObjectName(QStringLiteral("fileName"));
    nameLabel_->setBuddy(name_);
    typeLabel_ = new QLabel(tr("Files of &type:"), this);
    type_ = new QComboBox(this);
    type_->setObjectName(QStringLiteral("fileType"));
    typeLabel_->setBuddy(type_);
    accept_ = new QPushButton(folders ? tr("&Choose") : tr("&Open"), this);
    accept_->setObjectName(QStringLiteral("accept"));
    // Enter in the name field presses the default button and so reaches AcceptTyped.
    accept_->setDefault(true);
    cancel_ = new QPushButton(tr("Cancel"), this);
    cancel_->setObjectName(QStringLiteral("cancel"));

    auto* grid = new QGridLayout(this);
    grid->addWidget(lookInLabel, 0, 0);
    auto* lookInRow = new QHBoxLayout;
    lookInRow->addWidget(lookIn_, 1);
    lookInRow->addWidget(up_);
    lookInRow->addWidget(home_);
    grid->addLayout(lookInRow, 0, 1, 1, 2);
    grid->addWidget(view_, 1, 0, 1, 3);
    grid->addWidget(nameLabel_, 2, 0);
    grid->addWidget(name_, 2, 1);
    grid->addWidget(accept_, 2, 2);
    grid->addWidget(typeLabel_, 3, 0);
    grid->addWidget(type_, 3, 1);
    grid->addWidget(cancel_, 3, 2);
    grid->setColumnStretch(1, 1);
    // In folder mode the type box is hidden but still exists, so Refill and ChosenFilter need no
    // check for it.
    typeLabel_->setVisible(!folders);
    type_->setVisible(!folders);
    // Tab goes from the name to the accept button and only then to the type box, unlike the order
    // in which the widgets were created.
    QWidget* const order[] = {lookIn_, up_, home_, view_, name_, accept_, type_, cancel_};
    for (size_t i = 1; i < std::size(order); ++i) {
        setTabOrder(order[i - 1], order[i]);
    }

    auto* goUp = new QAction(tr("Parent Directory"), this);
    goUp->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Up));
    // With this context the shortcut works whichever child of the dialog has the focus.
    goUp->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(goUp);
    showHidden_ = new QAction(tr("Show &hidden files"), this);
    showHidden_->setCheckable(true);
    showHidden_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    showHidden_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(showHidden_);
    view_->setContextMenuPolicy(Qt::ActionsContextMenu);
    // The same action belongs to the dialog for its shortcut and to the list for its context menu,
    // so both share one checked state.
    view_->addAction(showHidden_);

    connect(goUp, &QAction::triggered, this, &FileChooser::GoUp);
    connect(up_, &QToolButton::clicked, this, &FileChooser::GoUp);
    connect(home_, &QToolButton::clicked, this, &FileChooser::GoHome);
    // Toggling only filters listed_ again; the folder is not read anew.
    connect(showHidden_, &QAction::toggled, this, &FileChooser::Refill);
    connect(type_, &QComboBox::currentIndexChanged, this, &FileChooser::Refill);
    connect(view_, &QTreeView::doubleClicked, this, &FileChooser::ActivateEntry);
    // The selection model comes with setModel, so this connection has to follow it. Giving the
    // view another model would replace the selection model and lose the connection.
    connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &FileChooser::EntrySelected);
    connect(accept_, &QPushButton::clicked, this, &FileChooser::AcceptTyped);
    connect(cancel_, &QPushButton::clicked, this, &FileChooser::reject);
    // The filters see Enter before the dialog does; otherwise it would press the default button
    // instead of opening the entry or going to the typed folder.
    view_->installEventFilter(this);
    lookIn_->installEventFilter(this);
    name_->setFocus();
}

void FileChooser::SetFilters(const QList<Filter>& filters, int index) {
    filters_ = filters;
    // Filling the box changes its current index, which would call Refill with the list half built.
    // With the signals blocked, one Refill at the end does it.
    const QSignalBlocker blocker(type_);
    type_->clear();
    for (const Filter& filter : filters) {
        type_->addItem(filter.label);
    }
    // With three filters, -1 becomes 0 and 5 becomes 2. The qMax keeps the upper bound from
    // falling to -1 when there are no filters, as clamp must not get a bound below the lower one.
    type_->setCurrentIndex(std::clamp(index, 0, qMax(int(filters.size()) - 1, 0)));
    Refill();
}

void FileChooser::SetDefaultSuffix(const QString& suffix) {
    // ".kpt" and "kpt" are both kept as "kpt"; AcceptTyped puts the dot back.
    defaultSuffix_ = suffix.startsWith(QLatin1Char('.')) ? suffix.mid(1) : suffix;
}

// The real name is kept beside the displayed one, so that Resolve can return to it as long as the
// user leaves the text alone.
void FileChooser::SetFileName(const QString& name) {
    pickedName_ = name;
    name_->setText(FsDisplayName(name));
}

// Tries the wanted folder, then the current one, then the root, and stops at the first that can be
// listed. A missing folder is passed over silently; one that exists but cannot be read brings up
// ShowFolder's message first.
void FileChooser::StartIn(const QString& folder) {
    for (const QString& candidate : {folder, CurrentFolder(), QString(kPathSeparator)}) {
        if (!candidate.isEmpty() && IsFolderPath(candidate) && ShowFolder(candidate)) {
            return;
        }
    }
}

// Counts from 0, and is -1 when no filters were set.
int FileChooser::ChosenFilter() const {
    return type_->currentIndex();
}

bool FileChooser::eventFilter(QObject* watched, QEvent* event) {
    // The focus event is only observed here; it still goes on to the view below.
    if (watched == view_ && event->type() == QEvent::FocusIn) {
        SelectFirstEntryOnArrival(static_cast<QFocusEvent*>(event)->reason());
    }
    if (event->type() != QEvent::KeyPress) {
        return QDialog::eventFilter(watched, event);
    }
    const int key = static_cast<QKeyEvent*>(event)->key();
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    if (watched == view_ && enter) {
        // The current row counts, not the selected one, so that Enter also works on the folder
        // that GoUp makes current without selecting it.
        if (view_->currentIndex().isValid()) {
            ActivateEntry(view_->currentIndex());
        } else {
            AcceptTyped();
        }
        // Returning true ends the key's journey, so the default button does not act on it as well.
        return true;
    }
    if (watched == view_ && key == Qt::Key_Backspace) {
        GoUp();
        return true;
    }
    if (watched == lookIn_ && enter) {
        GoToTypedFolder();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

// Tabbing into the list selects its first entry, so that the keyboard starts from a row that
// the name field and the buttons act on.
void FileChooser::SelectFirstEntryOnArrival(Qt::FocusReason reason) {
    // A mouse click picks its own row, and a row that is already current keeps its place.
    if (reason != Qt::MouseFocusReason && !view_->currentIndex().isValid() &&
        model_->rowCount() > 0) {
        // This selects the row too, so EntrySelected may put its name into the name field.
        view_->setCurrentIndex(model_->index(0, kName));
    }
}

bool FileChooser::ShowFolder(const QString& folder) {
    FolderContents contents = FsListFolder(folder);
    // Nothing has been changed yet, so after a failure the dialog goes on showing the previous
    // folder, with its entries and typed name.
    if (!contents.listed) {
        Complain(folder, contents.error);
        return false;
    }
    folder_ = folder;
    listed_ = std::move(contents.entries);
    lookIn_->setText(FsDisplayName(folder_));
    up_->setEnabled(FsParentFolderName(folder_) != folder_ && folder_ != kPathSeparator);
    // A name picked in the previous folder would otherwise be resolved against the new one.
    name_->clear();
    pickedName_.clear();
    Refill();
    return true;
}

// Folders first, then the files of the chosen type, each group in the order of their names as
// the user reads them; hidden entries only when asked for.
void FileChooser::Refill() {
    // An index outside the list, such as -1 without filters, gives a filter without patterns
    // rather than an error.
    const NameFilter filter(filters_.value(type_->currentIndex()).patterns);
    QCollator collator;
    // Digits compare as numbers, so "part2" comes before "part10".
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    struct Sortable {
        // The sort key is worked out once for each entry, which is cheaper than collating both
        // names in every comparison.
        QCollatorSortKey key;
        // Points into listed_, which must not change before the entries are copied below.
        const FolderEntry* entry;
    };
    std::vector<Sortable> shown;
    for (const FolderEntry& entry : listed_) {
        const bool wanted = entry.isFolder || (mode_ == Mode::OpenFile &&
                                               (filters_.isEmpty() || filter.Matches(entry.name)));
        if (wanted && (showHidden_->isChecked() || !IsHidden(entry))) {
            shown.push_back({collator.sortKey(FsDisplayName(entry.name)), &entry});
        }
    }
    // Names that the collator finds equal keep the order in which they were listed.
    std::stable_sort(shown.begin(), shown.end(), [](const Sortable& a, const Sortable& b) {
        if (a.entry->isFolder != b.entry->isFolder) {
            return a.entry->isFolder;
        }
        return a.key.compare(b.key) < 0;
    });
    std::vector<FolderEntry> entries;
    entries.reserve(shown.size());
    for (const Sortable& sortable : shown) {
        // Copied, not moved: listed_ has to stay complete for the next change of filter or of the
        // hidden-files switch.
        entries.push_back(*sortable.entry);
    }
    model_->SetEntries(std::move(entries));
    view_->scrollToTop();
}

void FileChooser::GoUp() {
    const QString parent = FsParentFolderName(folder_);
    // At the root there is nowhere to go. The shortcut and Backspace come here even while the
    // button is disabled.
    if (parent.isEmpty() || parent == folder_ || folder_ == kPathSeparator) {
        return;
    }
    // Taken before ShowFolder, which replaces folder_.
    const QString child = FsFileName(folder_);
    if (ShowFolder(parent)) {
        // The folder just left is where the keyboard goes on from.
        const int row = model_->RowOf(child);
        if (row >= 0) {
            // NoUpdate makes the row current without selecting it, so the name field stays empty.
            // After going up from "/data/parts", Enter in the list opens "parts" again.
            view_->selectionModel()->setCurrentIndex(model_->index(row, kName),
                                                     QItemSelectionModel::NoUpdate);
            view_->scrollTo(model_->index(row, kName));
        }
    }
}

void FileChooser::GoHome() {
    ShowFolder(FsHomeFolder());
}

QString FileChooser::EntryPath(const QModelIndex& index) const {
    return JoinPath(folder_, model_->Entry(index.row()).name);
}

// In folder mode the list holds only folders, so activating an entry always goes into it; choosing
// is left to the button.
void FileChooser::ActivateEntry(const QModelIndex& index) {
    if (!index.isValid()) {
        return;
    }
    if (model_->Entry(index.row()).isFolder) {
        ShowFolder(EntryPath(index));
    } else {
        Choose(EntryPath(index));
    }
}

// As in the usual dialogs: the open-file dialog takes a selected file's name into the name
// field, the folder dialog a selected folder's.
void FileChooser::EntrySelected() {
    const QModelIndexList rows = view_->selectionModel()->selectedRows();
    if (rows.isEmpty()) {
        return;
    }
    const FolderEntry& entry = model_->Entry(rows.first().row());
    // Both sides are true for a folder in folder mode and both false for a file in open-file mode.
    // An entry of the other kind leaves the name field as it is.
    if (entry.isFolder == (mode_ == Mode::Folder)) {
        SetFileName(entry.name);
    }
}

// The Open or Choose button, and Enter in the name field.
void FileChooser::AcceptTyped() {
    const QString typed = name_->text();
    if (typed.isEmpty()) {
        const QModelIndexList rows = view_->selectionModel()->selectedRows();
        if (mode_ == Mode::Folder) {
            // With nothing typed, the folder shown is itself the choice.
            Choose(folder_);
        } else if (!rows.isEmpty()) {
            // Open with an empty name acts on the selected row, which here is usually a folder to
            // go into, and does nothing without one.
            ActivateEntry(rows.first());
        }
        return;
    }
    const QString path = Resolve(typed);
    if (mode_ == Mode::Folder) {
        if (IsFolderPath(path)) {
            Choose(path);
        } else {
            Complain(path, tr("Directory not found."));
        }
        return;
    }
    // A typed folder is a place to go in the open-file dialog, not an answer.
    if (IsFolderPath(path)) {
        ShowFolder(path);
        return;
    }
    // Any dot in the name counts as a suffix. With "kpt" as default, "bracket" is tried as it
    // stands and then as "bracket.kpt", while "bracket.v2" is tried only as typed.
    const bool hasSuffix = FsFileName(path).contains(QLatin1Char('.'));
    const QString withSuffix = path + QLatin1Char('.') + defaultSuffix_;
    if (FsFileExists(path)) {
        Choose(path);
    } else if (!hasSuffix && !defaultSuffix_.isEmpty() && FsFileExists(withSuffix)) {
        Choose(withSuffix);
    } else {
        Complain(path, tr("File not found.\nPlease verify the correct file name was given."));
    }
}

void FileChooser::GoToTypedFolder() {
    // Unchanged text resolves to folder_ itself, so Enter in this field reads the folder shown
    // again.
    const QString path = Resolve(lookIn_->text());
    if (IsFolderPath(path)) {
        ShowFolder(path);
    } else {
        Complain(path, tr("Directory not found."));
    }
}

void FileChooser::Choose(const QString& path) {
    // Stored before accept() ends the dialog, so the path is there when exec returns.
    chosen_ = path;
    accept();
}

// A typed path as the tool's string: the picked entry's name and the folder shown keep their
// real bytes where the text shows them, everything else typed is text (UTF-8). A relative path
// starts in the folder shown, "~" is the home folder.
QString FileChooser::Resolve(const QString& typed) const {
    // This test comes first, because converting the displayed text would lose bytes that it cannot
    // show.
    if (!pickedName_.isEmpty() && typed == FsDisplayName(pickedName_)) {
        return JoinPath(folder_, pickedName_);
    }
    const QString shownFolder = JoinPath(FsDisplayName(folder_), QString());
    QString path;
    // This test and the next precede the one for absolute paths, which would match the same text
    // but turn the folder's displayed name into UTF-8 bytes instead of keeping the real ones.
    if (typed == FsDisplayName(folder_)) {
        path = folder_;
    } else if (typed.startsWith(shownFolder)) {
        path = JoinPath(folder_, TypedText(typed.mid(shownFolder.size())));
    } else if (typed == QLatin1String("~") || typed.startsWith(QLatin1String("~/"))) {
        // Only the "~" is cut off, so "~/parts" adds "/parts" to the home folder and "~" alone
        // adds nothing. A name such as "~old" is not meant here and counts as relative.
        path = FsHomeFolder() + TypedText(typed.mid(1));
    } else if (typed.startsWith(kPathSeparator)) {
        path = TypedText(typed);
    } else {
        path = JoinPath(folder_, TypedText(typed));
    }
    // Works on the text alone: "/data/parts/../a.kpt" becomes "/data/a.kpt" without a look at the
    // disk.
    return QDir::cleanPath(path);
}

void FileChooser::Complain(const QString& path, const QString& problem) {
    // Waits until the user closes the message; the dialog itself stays open, so the entry can be
    // corrected.
    QMessageBox::warning(this, windowTitle(), FsDisplayName(path) + QLatin1Char('\n') + problem);
}
