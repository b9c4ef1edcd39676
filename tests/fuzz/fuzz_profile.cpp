// Fuzzes the profile reader and writer on arbitrary file contents and names.
// Input: one byte choosing the operation and the buffer size, then section, key and value,
// each ended by a 0x01 byte, then the file's bytes.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "../support/ProfileFiles.h"
#include "../support/TestFiles.h"
#include "FileSystem.h"
#include "ProfileService.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "profile fuzzer: %s\n", what);
    std::abort();
}

void Check(bool condition, const char* what) {
    if (!condition) {
        Fail(what);
    }
}

const QString& ScratchFolder() {
    static const QString folder = QDir::temp().filePath(
        QStringLiteral("fuzz-profile-%1").arg(QCoreApplication::applicationPid()));
    return folder;
}

const QString& ProfilePath() {
    static const QString path = [] {
        QDir().mkpath(ScratchFolder());
        std::atexit([] { QDir(ScratchFolder()).removeRecursively(); });
        return QDir(ScratchFolder()).filePath(QStringLiteral("project.kpj"));
    }();
    return path;
}

// Each line with its line break: CR LF, LF and a lone CR each end a line.
QList<QByteArray> Lines(const QByteArray& content) {
    QList<QByteArray> lines;
    qsizetype start = 0;
    while (start < content.size()) {
        qsizetype end = start;
        while (end < content.size() && content[end] != '\n' && content[end] != '\r') {
            ++end;
        }
        if (content.mid(end, 2) == "\r\n") {
            ++end;
        }
        end = qMin(end + 1, content.size());
        lines.append(content.mid(start, end - start));
        start = end;
    }
    return lines;
}

// How many old lines are not kept as they were at the start or at the end of the new file.
qsizetype LinesNotKept(const QByteArray& before, const QByteArray& after) {
    const QList<QByteArray> old = Lines(before);
    const QList<QByteArray> now = Lines(after);
    qsizetype prefix = 0;
    while (prefix < old.size() && prefix < now.size() && old[prefix] == now[prefix]) {
        ++prefix;
    }
    qsizetype suffix = 0;
    while (suffix < old.size() - prefix && suffix < now.size() - prefix &&
           old[old.size() - 1 - suffix] == now[now.size() - 1 - suffix]) {
        ++suffix;
    }
    return old.size() - prefix - suffix;
}

// A value reads back without its surrounding blanks and one enclosing pair of double or of
// single quotation marks.
QString Expected(const QString& value) {
    const QString trimmed = value.trimmed();
    for (const QChar quote : {QLatin1Char('"'), QLatin1Char('\'')}) {
        if (trimmed.size() >= 2 && trimmed.startsWith(quote) && trimmed.endsWith(quote)) {
            return trimmed.mid(1, trimmed.size() - 2);
        }
    }
    return trimmed;
}

// A section name may hold brackets: its line's name runs to the last bracket, the one the
// writer adds.
bool Writable(const QString& section, const QString& key, const QString& value) {
    const QString all = section + key + value;
    return !all.contains(QLatin1Char('\n')) && !all.contains(QLatin1Char('\r')) &&
           !key.contains(QLatin1Char('=')) && !key.trimmed().startsWith(QLatin1Char('['));
}

void FuzzRead(const QString& section, const QString& key, int bufferSize, const QString& path) {
    const QString fallback = QStringLiteral("fallback");
    const QString value = ProfileReadString(section, key, fallback, bufferSize, path);
    Check(value.size() <= qMax(bufferSize - 1, 0), "value longer than its buffer");
    ProfileReadSection(section, path);
}

void FuzzWrite(const QString& section, const QString& key, const QString& value,
               const QByteArray& before, const QString& path) {
    const bool ok = ProfileWriteString(section, key, value, path);
    const QByteArray after = ReadAll(path);
    if (!ok) {
        Check(!Writable(section, key, value), "a valid write failed");
        Check(after == before, "a failed write changed the file");
        return;
    }
    Check(Writable(section, key, value), "an invalid write succeeded");
    Check(ProfileReadString(section, key, {}, 1 << 20, path) == Expected(value),
          "the written value does not read back");
    Check(LinesNotKept(before, after) <= 1, "a write changed more than one line");
    Check(ProfileWriteString(section, key, value, path) && ReadAll(path) == after,
          "writing the same value twice changed the file");
}

void FuzzDelete(const QString& section, const QByteArray& before, const QString& path) {
    Check(ProfileDeleteSection(section, path), "a deletion failed");
    // What is left is the old file with one block of lines taken out.
    const QList<QByteArray> old = Lines(before);
    const QList<QByteArray> now = Lines(ReadAll(path));
    Check(now.size() <= old.size(), "a deletion added lines");
    qsizetype prefix = 0;
    while (prefix < now.size() && old[prefix] == now[prefix]) {
        ++prefix;
    }
    for (qsizetype i = prefix; i < now.size(); ++i) {
        Check(now[i] == old[old.size() - now.size() + i], "a deletion changed a kept line");
    }
}

QString TakeField(QByteArray& rest) {
    const qsizetype end = rest.indexOf('\x01');
    const QByteArray field = end < 0 ? rest : rest.left(end);
    rest = end < 0 ? QByteArray() : rest.mid(end + 1);
    return FromLocal8Bit(field);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    static const int bufferSizes[] = {255, 1, 0, 7, 4096};
    const uint8_t selector = data[0];
    QByteArray rest(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    const QString section = TakeField(rest);
    const QString key = TakeField(rest);
    const QString value = TakeField(rest);
    const QByteArray before = rest;

    const QString& path = ProfilePath();
    WriteBytes(path, before);
    switch (selector % 3) {
        case 0:
            FuzzRead(section, key, bufferSizes[(selector / 3) % 5], path);
            Check(ReadAll(path) == before, "a read changed the file");
            break;
        case 1:
            FuzzWrite(section, key, value, before, path);
            break;
        default:
            FuzzDelete(section, before, path);
            break;
    }
    return 0;
}
