#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class ListView;
class frmMain;

// `count` part documents of the server's own format under `root`, 100 a folder ("Folder 0/Part
// 0.kpt", ...); their paths in that order.
QStringList LayOutPartDocuments(const QString& root, int count);

// How many rows of `list` name `holder` as the one who has the document checked out.
int RowsShowing(const ListView& list, const QString& holder);

// `parts` part documents in folders of 100 under `root`, with names short enough ("f3/p312.kpt")
// for an assembly of 32,766 of them to stay within a document's largest size, each given to
// `eachPart` once written, and the assembly "Engine.kam" in `root` that references them all, in
// their order; the assembly's path.
QString LayOutAssemblyOfParts(const QString& root, int parts,
                              const std::function<void(const QString&)>& eachPart = {});

// The window on a new store in a temporary folder, shown, for as long as the object lives; the
// store's shared state goes where KORVANE_MIRROW_DATABASE says.
class ShownWindow {
public:
    explicit ShownWindow(const QString& home);
    ~ShownWindow();
    ShownWindow(const ShownWindow&) = delete;
    ShownWindow& operator=(const ShownWindow&) = delete;
    frmMain& operator*() const { return *window_; }
    frmMain* operator->() const { return window_.get(); }

private:
    std::unique_ptr<frmMain> window_;
};
