#pragma once

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>
#include <vector>

#include "FolderListing.h"

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QModelIndex;
class QPushButton;
class QToolButton;
class QTreeView;
class FolderEntriesModel;

// The open-file and folder dialogs of the tool. They list folders with the system's own listing,
// so that an entry whose name is not valid UTF-8 is shown (its bad bytes as the usual stand-in)
// and can be chosen; Qt's file dialogs leave such entries out. Folders and chosen paths are in
// the tool's lossless form (FileNames.h); what the user types is taken as text.
class FileChooser : public QDialog {
    Q_OBJECT
public:
    enum class Mode { OpenFile, Folder };
    struct Filter {
        QString label;
        QStringList patterns;  // "*.kam"; letter case does not count
    };

    FileChooser(Mode mode, const QString& title, QWidget* owner = nullptr);
    ~FileChooser() override;

    // The open-file dialog lists the files that match the chosen filter; `index` is 0-based.
    void SetFilters(const QList<Filter>& filters, int index);
    // Given to a typed name without an extension when no file has the name as typed.
    void SetDefaultSuffix(const QString& suffix);
    void SetFileName(const QString& name);
    // The first folder shown; where it cannot be listed, the process's current folder, else the
    // root folder.
    void StartIn(const QString& folder);

    QString Folder() const { return folder_; }
    QString ChosenPath() const { return chosen_; }
    int ChosenFilter() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildWidgets();
    void SelectFirstEntryOnArrival(Qt::FocusReason reason);
    bool ShowFolder(const QString& folder);
    void Refill();
    void GoUp();
    void GoHome();
    void ActivateEntry(const QModelIndex& index);
    void EntrySelected();
    void AcceptTyped();
    void GoToTypedFolder();
    void Choose(const QString& path);
    QString Resolve(const QString& typed) const;
    QString EntryPath(const QModelIndex& index) const;
    void Complain(const QString& path, const QString& problem);

    Mode mode_;
    QString folder_;
    QString chosen_;
    QString defaultSuffix_;
    // The entry whose name the name field shows, so that choosing it keeps its real bytes.
    QString pickedName_;
    QList<Filter> filters_;
    std::vector<FolderEntry> listed_;  // every entry of the folder shown
    FolderEntriesModel* model_ = nullptr;
    QLineEdit* lookIn_ = nullptr;
    QToolButton* up_ = nullptr;
    QToolButton* home_ = nullptr;
    QTreeView* view_ = nullptr;
    QLabel* nameLabel_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLabel* typeLabel_ = nullptr;
    QComboBox* type_ = nullptr;
    QPushButton* accept_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QAction* showHidden_ = nullptr;
};
