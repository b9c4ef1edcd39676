/*
 * Lays out document files for the benchmarks, counts list rows by their text, and keeps a main
 * window open on a given home folder. Both layouts spread their files over numbered folders, so
 * that no folder grows large. ShownWindow prepares the environment and the dialog answer before
 * loading the window, and takes the window down before the globals.
 */
#include "BenchDocuments.h"

#include <QApplication>

#include "../tests/support/TestFiles.h"
#include "Dialogs.h"
#include "ListView.h"
#include "MirrowDocumentFile.h"
#include "MirrowServer.h"
#include "clsFiles.h"
#include "frmMain.h"

namespace {
constexpr int kDocumentsPerFolder = 100;
}

QStringList LayOutPartDocuments(const QString& root, int count) {
    QStringList paths;
    for (int index = 0; index < count; ++index) {
        // Index 250 becomes "Folder 2/Part 250.kpt".
        const QString path = QStringLiteral("%1/Folder %2/Part %3.kpt")
                                 .arg(root)
                                 .arg(index / kDocumentsPerFolder)
                                 .arg(index);
        WriteBytes(path, FormatDocumentFile(QStringLiteral("Part %1").arg(index), {}));
        paths << path;
    }
    return paths;
}

int RowsShowing(const ListView& list, const QString& holder) {
    int rows = 0;
    for (int position = 1; position <= list.Count(); ++position) {
        rows += list.Text(position) == holder ? 1 : 0;
    }
    return rows;
}

QString LayOutAssemblyOfParts(const QString& root, int parts,
                              const std::function<void(const QString&)>& eachPart) {
    QStringList references;
    for (int part = 1; part <= parts; ++part) {
        // Parts count from 1, so f0 holds only 99 (p1 to p99) and p100 opens f1. The reference is
        // relative to `root`, where the assembly itself is written.
        const QString reference =
            QStringLiteral("f%1/p%2.kpt").arg(part / kDocumentsPerFolder).arg(part);
        const QString path =
            WriteBytes(root + QLatin1Char('/') + reference,
                       FormatDocumentFile(QStringLiteral("Part %1 of the engine").arg(part), {}));
        if (eachPart) {
            eachPart(path);
        }
        references.append(reference);
    }
    return WriteBytes(root + QStringLiteral("/Engine.kam"),
                      FormatDocumentFile(QStringLiteral("Engine"), references));
}

ShownWindow::ShownWindow(const QString& home) {
    qputenv("KORVANE_MIRROW_HOME", home.toLocal8Bit());
    // Scripted before Load, so the answer is already there when the box appears.
    DialogScript::AnswerButton(BoxAnswer::OK);  // the backup warning
    window_ = std::make_unique<frmMain>();
    window_->Load();
    window_->show();
    QApplication::processEvents();
}

ShownWindow::~ShownWindow() {
    // The window goes first, so it never outlives the files and server it works with.
    window_.reset();
    gFiles.reset();
    gServer.reset();
}
