#include "BenchDocuments.h"

#include "../tests/support/TestFiles.h"
#include "MirrowDocumentFile.h"

namespace {
constexpr int kDocumentsPerFolder = 100;
}

QStringList LayOutPartDocuments(const QString& root, int count) {
    QStringList paths;
    for (int index = 0; index < count; ++index) {
        const QString path = QStringLiteral("%1/Folder %2/Part %3.kpt")
                                 .arg(root)
                                 .arg(index / kDocumentsPerFolder)
                                 .arg(index);
        WriteTestFile(path, FormatDocumentFile(QStringLiteral("Part %1").arg(index), {}));
        paths << path;
    }
    return paths;
}
