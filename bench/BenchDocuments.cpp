/*
 * Writes the part documents a benchmark lists, then counts the rows showing a given holder, which
 * tells the benchmark whether its figure is void.
 */
#include "BenchDocuments.h"

#include "../tests/support/TestFiles.h"
#include "ListView.h"
#include "MirrowDocumentFile.h"

namespace {
constexpr int kDocumentsPerFolder = 100;
}

QStringList LayOutPartDocuments(const QString& root, int count) {
    QStringList paths;
    for (int index = 0; index < count; ++index) {
        // Part numbers run on across folders: index 250 gives Folder 2/Part 250.kpt.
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
    // List positions start at 1, so Count() is itself the last row.
    for (int position = 1; position <= list.Count(); ++position) {
        rows += list.Text(position) == holder ? 1 : 0;
    }
    return rows;
}
