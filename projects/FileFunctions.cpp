/*
 * Hands both path splits to the FileSystem helpers, adding no checks.
 */
#include "FileFunctions.h"

#include "FileSystem.h"

QString GetParentFolder(const QString& path) {
    return FsParentFolderName(path);
}

QString GetFileName(const QString& path) {
    return FsFileName(path);
}
