// Fuzzes the server's document reader on arbitrary file contents. Input: the bytes of a part
// file. A file is either refused with an error that names it, or read into a document whose
// entries write back and read again to the same document.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "../support/TestFiles.h"
#include "MirrowDocumentFile.h"
#include "MirrowServer.h"

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "document fuzzer: %s\n", what);
        std::abort();
    }
}

const QString& ScratchFolder() {
    static const QString folder = QDir::temp().filePath(
        QStringLiteral("fuzz-document-%1").arg(QCoreApplication::applicationPid()));
    return folder;
}

QString ScratchPath(const QString& fileName) {
    static const bool made = [] {
        std::atexit([] { QDir(ScratchFolder()).removeRecursively(); });
        return QDir().mkpath(ScratchFolder());
    }();
    Check(made, "cannot make the scratch folder");
    return QDir(ScratchFolder()).filePath(fileName);
}

// The header line, after an optional byte-order mark, ended by LF, CR LF, CR or the end.
bool StartsWithHeader(QByteArray bytes) {
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        bytes.remove(0, 3);
    }
    const QByteArray header = kDocumentHeader.toUtf8();
    if (!bytes.startsWith(header)) {
        return false;
    }
    const QByteArray rest = bytes.mid(header.size());
    return rest.isEmpty() || rest == "\r" || rest.startsWith('\n') || rest.startsWith("\r\n");
}

bool HasLineBreak(const QString& text) {
    return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
}

void CheckDocument(const DocumentFile& document, const QString& path) {
    Check(document.fullFileName == path, "the document does not carry its own path");
    Check(!document.displayName.isEmpty(), "a document without a display name");
    Check(!document.displayName.contains(QLatin1Char('\n')), "a display name with a line break");
    for (const QString& reference : document.references) {
        Check(QDir::isAbsolutePath(reference) && QDir::cleanPath(reference) == reference,
              "a reference that is not absolute and clean");
    }
}

// What was read, written out again, reads back as the same document, or is refused only for
// its length (absolute references can be longer than the relative ones they came from).
void CheckRoundTrip(const DocumentFile& document) {
    bool writable = !HasLineBreak(document.displayName);
    for (const QString& reference : document.references) {
        writable = writable && !HasLineBreak(reference);
    }
    if (!writable) {
        return;
    }
    const QString copyPath = ScratchPath(QStringLiteral("copy.kam"));
    WriteBytes(copyPath, FormatDocumentFile(document.displayName, document.references));
    try {
        const DocumentFile copy = ReadDocumentFile(copyPath);
        Check(copy.displayName == document.displayName, "the display name did not read back");
        Check(copy.references == document.references, "the references did not read back");
    } catch (const MirrowError& error) {
        const QString text = error.Description();
        Check(text.contains(QStringLiteral(" is longer than ")) ||
                  text.contains(QStringLiteral(" larger than ")),
              "a written document was refused");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString path = ScratchPath(QStringLiteral("fuzz.kpt"));
    WriteBytes(path, bytes);
    try {
        const DocumentFile document = ReadDocumentFile(path);
        Check(StartsWithHeader(bytes), "a file without the document header was read");
        CheckDocument(document, path);
        CheckRoundTrip(document);
    } catch (const MirrowError& error) {
        Check(error.Description().contains(QLatin1Char('"') + path + QLatin1Char('"')),
              "a refusal that does not name the file");
    }
    return 0;
}
