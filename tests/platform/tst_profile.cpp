/*
 * Checks reading, writing and deleting entries in profile files by running the service's calls on
 * files in a temporary folder and comparing results and bytes. The main test is a table: a row
 * gives the starting bytes, one call with its arguments, the expected answer and the bytes left
 * behind. Further tests put a link, a folder, a named pipe, a device or a huge file where the
 * profile should be. The last one replays a list of changes twice, once in a loaded edit saved at
 * the end and once straight to a second file, and expects equal bytes.
 */
#include <sys/stat.h>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <optional>

#include "../support/HangWatch.h"
#include "../support/ProfileFiles.h"
#include "../support/TestFiles.h"
#include "FileNames.h"
#include "ProfileService.h"

namespace {
enum class Operation { Read, ReadSection, Write, Delete };

// Differs from the values stored in the test files, so a read that falls back can be told from one
// that finds an empty value.
const QString kFallback = QStringLiteral("<fallback>");

// Turns a success flag into text, so that writes and deletions can share the QString result column
// with reads.
QString Outcome(bool ok) {
    return ok ? QStringLiteral("ok") : QStringLiteral("failed");
}

// Flattens a section into one comparable string, in list order: Name=X and MultiUser=Single give
// "Name=X|MultiUser=Single". An empty list gives an empty string. Keys and values holding '|'
// would make the result ambiguous.
QString JoinEntries(const QList<QPair<QString, QString>>& entries) {
    QStringList joined;
    for (const auto& [key, value] : entries) {
        joined << key + '=' + value;
    }
    return joined.join('|');
}
}  // namespace

// The macro specialises a Qt template, so it has to stand outside the unnamed namespace that holds
// the enum.
Q_DECLARE_METATYPE(Operation)

class tst_Profile : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs slots by name: rules_data() fills the table, then rules() runs once for each
    // row. Renaming one of a pair without the other breaks the link. A slot without a _data
    // partner runs once.
    void rules_data();
    void rules();
    void linkAtTargetIsReplacedNotFollowed();
    void folderAsFileReadsFallbackAndIsNotWritten();
    void aPipeADeviceOrAnOversizedFileReadsTheFallback_data();
    void aPipeADeviceOrAnOversizedFileReadsTheFallback();
    void changesInOneEditMatchChangesFileByFile_data();
    void changesInOneEditMatchChangesFileByFile();
};

// Each row: the file before (null = no file), one operation, its result, the file after
// (null = no file). Reads and refused writes must leave the file as it was, byte for byte.
void tst_Profile::rules_data() {
    // The rows below stream their values in exactly this column order, while rules() fetches them
    // by name. A new column therefore needs a value at the same place in every row.
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QString>("section");
    // Left empty for ReadSection and Delete, which work on a whole section.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    // Matters to Read alone; the other operations put 0 here. One place is not available for text,
    // so 255 allows 254 characters.
    QTest::addColumn<int>("bufferSize");
    // Holds the value for Read, the joined entries for ReadSection, and "ok" or "failed" for Write
    // and Delete.
    QTest::addColumn<QString>("result");
    QTest::addColumn<QByteArray>("after");

    // Default-constructed and so null, which stands for no file. QByteArray("") would be non-null
    // and mean an existing file of zero bytes.
    const QByteArray none;
    const QByteArray lowerCase = "[project defaults]\nmultiuser=Shared\n";
    const QByteArray longValue = "[S]\nk=" + QByteArray(300, 'x') + "\n";
    // Puts blanks in all the places where they have to be ignored: inside the section brackets,
    // around the key, around '=' and, with a tab, after the value. The double blanks within the
    // value have to survive.
    const QByteArray spaced = "[ S ]\n  Key   =   value with  inner  blanks \t \n";
    // The blank after q1's closing mark means that outer blanks have to go before the marks are
    // paired; otherwise the value would not end in a mark and both would be kept.
    const QByteArray quoted = "[S]\nq1 = \"  inside blanks  \" \nq2=\"\"twice\"\"\nq3=\"open\n";
    // Repeats the key within a section and the section within the file, differing in case only, so
    // that case-blind matching finds several candidates and has to choose the first.
    const QByteArray duplicates = "[Dup]\nk=first\nK=second\n[dup]\nk=third\n";
    const QByteArray emptyValue = "[Included Path File]\nIncluded Pathfile=\n";
    const QByteArray crlf = "[Project Defaults]\r\nName=X\r\nMultiUser = Single\r\nOther=1\r\n";
    const QByteArray threeSections =
        "[A]\na=1\n\n[Workspace]\nWorkspace=/home/w\nmore=2\n\n[B]\nb=3\n";
    // The two blank lines after Other=/x show where a new entry lands: before them, or wrongly
    // next to [B].
    const QByteArray paths = "[A]\na=1\n\n[Workgroup Search Paths]\nOther=/x\n\n\n[B]\nb=3\n";
    const QByteArray crOnly =
        "[Project Defaults]\rName=X\rMultiUser=Single\r\r[Workspace]\rWorkspace=/w\r";
    const QByteArray singleQuoted = "[S]\nq = '  single  ' \nm='mixed\"\n";
    // If a name ended at the first bracket, both headers would read as "A", and a lookup of "A]B"
    // would find nothing.
    const QByteArray brackets = "[A]B]\nk=1\n[A]\nk=2\n";
    // The byte FC cannot occur in valid UTF-8, so a plain UTF-8 decoding would replace it and lose
    // the original byte on writing.
    const QByteArray latin1 = "[Workspace]\nWorkspace=/data/J\xFCrgen\n[Other]\nnote=Gr\xFC\xDF\n";
    // Mixes lines a rewrite could damage: a comment with bytes that are not UTF-8, an entry with
    // outer blanks, and a line without '='. The bytes ff fe follow other text here, so they are no
    // byte-order mark.
    const QByteArray oddLines =
        "; comment \xff\xfe\r\n[A]\r\n  spaced = x  \r\njunk line\r\n\r\n[B]\r\nb = \"q\"\r\n";

    QTest::newRow("lone CR ends a line") << crOnly << false << Operation::Read << "Project Defaults"
                                         << "MultiUser"
                                         << "" << 255 << "Single" << crOnly;
    QTest::newRow("lone CR ends a line, later section")
        << crOnly << false << Operation::Read << "Workspace"
        << "Workspace"
        << "" << 255 << "/w" << crOnly;
    QTest::newRow("single quotation marks dropped")
        << singleQuoted << false << Operation::Read << "S"
        << "q"
        << "" << 255 << "  single  " << singleQuoted;
    QTest::newRow("mixed quotation marks kept") << singleQuoted << false << Operation::Read << "S"
                                                << "m"
                                                << "" << 255 << "'mixed\"" << singleQuoted;
    QTest::newRow("section name runs to the last bracket")
        << brackets << false << Operation::Read << "A]B"
        << "k"
        << "" << 255 << "1" << brackets;
    // The expected text comes from FsDecodeName, so the profile's values have to decode the way
    // file names do; a path read here can then name the real folder.
    QTest::newRow("bytes that are not UTF-8 read as their own characters")
        << latin1 << false << Operation::Read << "Workspace"
        << "Workspace"
        << "" << 255 << FsDecodeName("/data/J\xFCrgen") << latin1;
    QTest::newRow("missing file reads fallback") << none << false << Operation::Read << "S"
                                                 << "k"
                                                 << "" << 255 << kFallback << none;
    QTest::newRow("missing section reads fallback") << crlf << false << Operation::Read << "Nope"
                                                    << "Name"
                                                    << "" << 255 << kFallback << crlf;
    QTest::newRow("missing key reads fallback")
        << crlf << false << Operation::Read << "Project Defaults"
        << "Nope"
        << "" << 255 << kFallback << crlf;
    QTest::newRow("lower-case names match")
        << lowerCase << false << Operation::Read << "Project Defaults"
        << "MultiUser"
        << "" << 255 << "Shared" << lowerCase;
    QTest::newRow("300 characters cut to 254") << longValue << false << Operation::Read << "S"
                                               << "k"
                                               << "" << 255 << QString(254, 'x') << longValue;
    // One place less than the buffer size leaves 1 - 1 = 0 characters. The key was found, so the
    // answer is an empty string and not the fallback.
    QTest::newRow("buffer of one holds nothing") << longValue << false << Operation::Read << "S"
                                                 << "k"
                                                 << "" << 1 << "" << longValue;
    QTest::newRow("empty value is empty, not fallback")
        << emptyValue << false << Operation::Read << "Included Path File"
        << "Included Pathfile"
        << "" << 255 << "" << emptyValue;
    QTest::newRow("blanks around names and value dropped")
        << spaced << false << Operation::Read << "S"
        << "key"
        << "" << 255 << "value with  inner  blanks" << spaced;
    QTest::newRow("quotation marks dropped, blanks inside kept")
        << quoted << false << Operation::Read << "S"
        << "q1"
        << "" << 255 << "  inside blanks  " << quoted;
    QTest::newRow("only one pair of quotation marks dropped")
        << quoted << false << Operation::Read << "S"
        << "q2"
        << "" << 255 << "\"twice\"" << quoted;
    QTest::newRow("unpaired quotation mark kept") << quoted << false << Operation::Read << "S"
                                                  << "q3"
                                                  << "" << 255 << "\"open" << quoted;
    // Asking for "DUP" matches [Dup] first, and k there comes before K, so neither "second" nor
    // "third" may come back.
    QTest::newRow("first section and first key win")
        << duplicates << false << Operation::Read << "DUP"
        << "k"
        << "" << 255 << "first" << duplicates;
    // The section ends at [B], and "junk line" yields no entry because it has no '=', which leaves
    // a single pair, trimmed to "spaced=x".
    QTest::newRow("section entries in order") << oddLines << false << Operation::ReadSection << "a"
                                              << ""
                                              << "" << 0 << "spaced=x" << oddLines;
    QTest::newRow("missing section has no entries")
        << oddLines << false << Operation::ReadSection << "C"
        << ""
        << "" << 0 << "" << oddLines;

    // With no earlier lines to copy a line ending from, a new file gets LF, and its first header
    // has no blank line before it.
    QTest::newRow("missing file created")
        << none << false << Operation::Write << "Project Defaults"
        << "MultiUser"
        << "Shared" << 0 << "ok" << QByteArray("[Project Defaults]\nMultiUser=Shared\n");
    // Section and key are asked for in other letter cases, yet the file keeps its own spelling and
    // the blanks around '='; the value alone is exchanged.
    QTest::newRow("entry replaced in place, CRLF kept")
        << crlf << false << Operation::Write << "project defaults"
        << "MULTIUSER"
        << "Shared" << 0 << "ok"
        << QByteArray("[Project Defaults]\r\nName=X\r\nMultiUser = Shared\r\nOther=1\r\n");
    // The new line goes directly below Other=/x, and the two blank lines stay between this section
    // and [B].
    QTest::newRow("entry appended after the section's last entry")
        << paths << false << Operation::Write << "Workgroup Search Paths"
        << "Workgroup"
        << "/home/w" << 0 << "ok"
        << QByteArray(
               "[A]\na=1\n\n[Workgroup Search Paths]\nOther=/x\nWorkgroup=/home/w\n\n\n"
               "[B]\nb=3\n");
    // The header is the file's last line and is unterminated, so it needs a break before the entry
    // can follow. That break is CR LF, like the ones above it. A bare literal enters a row as a
    // QString, hence the explicit QByteArray for before and after.
    QTest::newRow("entry appended to a last section without line break")
        << QByteArray("[A]\r\na=1\r\n[S]") << false << Operation::Write << "S"
        << "k"
        << "v" << 0 << "ok" << QByteArray("[A]\r\na=1\r\n[S]\r\nk=v\r\n");
    // Two breaks are added here: the first ends the unfinished line a=1, the second makes the
    // blank line before the new header.
    QTest::newRow("missing section appended at the end")
        << QByteArray("[A]\na=1") << false << Operation::Write << "Workgroup Search Paths"
        << "Workgroup"
        << "/home/w" << 0 << "ok"
        << QByteArray("[A]\na=1\n\n[Workgroup Search Paths]\nWorkgroup=/home/w\n");
    QTest::newRow("first section and first key written")
        << duplicates << false << Operation::Write << "dup"
        << "K"
        << "new" << 0 << "ok" << QByteArray("[Dup]\nk=new\nK=second\n[dup]\nk=third\n");
    // The entry goes after "junk line", not after "spaced = x": the place is below the section's
    // last line that is not blank, whether or not that line is an entry.
    QTest::newRow("other lines unchanged byte for byte")
        << oddLines << false << Operation::Write << "A"
        << "added"
        << "1" << 0 << "ok"
        << QByteArray(
               "; comment \xff\xfe\r\n[A]\r\n  spaced = x  \r\njunk line\r\nadded=1\r\n\r\n"
               "[B]\r\nb = \"q\"\r\n");
    QTest::newRow("entry replaced in place, lone CR kept")
        << crOnly << false << Operation::Write << "Project Defaults"
        << "MultiUser"
        << "Shared" << 0 << "ok"
        << QByteArray(
               "[Project Defaults]\rName=X\rMultiUser=Shared\r\r[Workspace]\rWorkspace=/w\r");
    // The file already ends in a break, so one more CR is enough to make the separating blank
    // line.
    QTest::newRow("section appended with the file's lone CR")
        << crOnly << false << Operation::Write << "Workgroup Search Paths"
        << "Workgroup"
        << "/w" << 0 << "ok" << crOnly + "\r[Workgroup Search Paths]\rWorkgroup=/w\r";
    QTest::newRow("value that is not UTF-8 written byte for byte")
        << latin1 << false << Operation::Write << "Workgroup Search Paths"
        << "Workgroup" << FsDecodeName("/data/J\xFCrgen") << 0 << "ok"
        << latin1 + "\n[Workgroup Search Paths]\nWorkgroup=/data/J\xFCrgen\n";
    // The key is matched in decoded form, but the line keeps its own E4 byte and only the value
    // after '=' changes.
    QTest::newRow("key that is not UTF-8 found, its bytes kept")
        << QByteArray("[S]\nN\xE4me = old\n") << false << Operation::Write << "S"
        << FsDecodeName("N\xE4me") << "new" << 0 << "ok" << QByteArray("[S]\nN\xE4me = new\n");
    QTest::newRow("section name holding a bracket found and written in place")
        << brackets << false << Operation::Write << "A]B"
        << "k"
        << "new" << 0 << "ok" << QByteArray("[A]B]\nk=new\n[A]\nk=2\n");
    // The header becomes "[]]". The read-back in rules() finds it again because a name runs to the
    // last bracket on its line.
    QTest::newRow("section name of a bracket alone appended")
        << crlf << false << Operation::Write << "]"
        << "k"
        << "v" << 0 << "ok" << crlf + "\r\n[]]\r\nk=v\r\n";
    // Stored as it is, the value would split into two lines, and "b" would be read as a line of
    // its own; the write has to fail before the file is touched.
    QTest::newRow("line break in a value refused")
        << crlf << false << Operation::Write << "Project Defaults"
        << "MultiUser"
        << "a\nb" << 0 << "failed" << crlf;
    // The folder stays writable, so renaming a new file over this one would succeed. The refusal
    // therefore has to come from the permissions of the file itself.
    QTest::newRow("read-only file not written")
        << crlf << true << Operation::Write << "Project Defaults"
        << "MultiUser"
        << "Shared" << 0 << "failed" << crlf;

    // Windows writes profiles as UTF-16 with a byte-order mark: they are read as such, and
    // written back in UTF-16 of their own byte order, every line that is not changed keeping
    // its bytes.
    const auto littleEndian = [](const char* text) {
        return Utf16WithMark(QString::fromUtf8(text), QStringConverter::Utf16LE);
    };
    const auto bigEndian = [](const char* text) {
        return Utf16WithMark(QString::fromUtf8(text), QStringConverter::Utf16BE);
    };
    // The four-byte character after "Gr..." takes two 16-bit units in UTF-16, so a rewrite must
    // not split or drop half of it. Line ends are two-byte units here as well, which rules out
    // splitting the file at single CR or LF bytes.
    const char* windows =
        "[Project Defaults]\r\nName=Gr\xC3\xBC\xC3\x9F \xF0\x9D\x94\x93\r\nMultiUser = Cendra\r\n"
        "\r\n[Workspace]\r\nWorkspace=C:\\Daten\r\n";
    QTest::newRow("UTF-16 LE value read")
        << littleEndian(windows) << false << Operation::Read << "Project Defaults"
        << "MultiUser"
        << "" << 255 << "Cendra" << littleEndian(windows);
    QTest::newRow("UTF-16 BE value read")
        << bigEndian(windows) << false << Operation::Read << "project defaults"
        << "multiuser"
        << "" << 255 << "Cendra" << bigEndian(windows);
    QTest::newRow("UTF-16 LE section read")
        << littleEndian(windows) << false << Operation::ReadSection << "Project Defaults"
        << ""
        << "" << 0 << QString::fromUtf8("Name=Gr\xC3\xBC\xC3\x9F \xF0\x9D\x94\x93|MultiUser=Cendra")
        << littleEndian(windows);
    QTest::newRow("UTF-16 LE value replaced in place")
        << littleEndian(windows) << false << Operation::Write << "Project Defaults"
        << "MultiUser"
        << "Shared" << 0 << "ok"
        << littleEndian(
               "[Project Defaults]\r\nName=Gr\xC3\xBC\xC3\x9F \xF0\x9D\x94\x93\r\nMultiUser = "
               "Shared\r\n\r\n[Workspace]\r\nWorkspace=C:\\Daten\r\n");
    // The value's last character is two bytes in this UTF-8 source but one 16-bit unit in the
    // file, so the new line has to be encoded in the file's byte order and not added as UTF-8.
    QTest::newRow("UTF-16 BE entry appended to its section")
        << bigEndian(windows) << false << Operation::Write << "Workspace"
        << "Backup"
        << "D:\\Sicherung \xC3\xA9" << 0 << "ok"
        << bigEndian(
               "[Project Defaults]\r\nName=Gr\xC3\xBC\xC3\x9F \xF0\x9D\x94\x93\r\nMultiUser = "
               "Cendra\r\n\r\n[Workspace]\r\nWorkspace=C:\\Daten\r\nBackup=D:\\Sicherung "
               "\xC3\xA9\r\n");
    QTest::newRow("UTF-16 LE section appended")
        << littleEndian(windows) << false << Operation::Write << "Workgroup Search Paths"
        << "Workgroup"
        << "C:\\Daten" << 0 << "ok"
        << littleEndian(
               "[Project Defaults]\r\nName=Gr\xC3\xBC\xC3\x9F \xF0\x9D\x94\x93\r\nMultiUser = "
               "Cendra\r\n\r\n[Workspace]\r\nWorkspace=C:\\Daten\r\n\r\n"
               "[Workgroup Search Paths]\r\nWorkgroup=C:\\Daten\r\n");
    // The blank line above [Workspace] belongs to the section before it and stays, so the result
    // ends in two line breaks.
    QTest::newRow("UTF-16 LE section deleted")
        << littleEndian(windows) << false << Operation::Delete << "Workspace"
        << ""
        << "" << 0 << "ok"
        << littleEndian(
               "[Project Defaults]\r\nName=Gr\xC3\xBC\xC3\x9F \xF0\x9D\x94\x93\r\nMultiUser = "
               "Cendra\r\n\r\n");

    // A section reaches from its header to the next header, including its trailing blank line.
    // Removing all of that leaves one blank line between [A] and [B], not two.
    QTest::newRow("section deleted between two others")
        << threeSections << false << Operation::Delete << "Workspace"
        << ""
        << "" << 0 << "ok" << QByteArray("[A]\na=1\n\n[B]\nb=3\n");
    QTest::newRow("last section deleted") << QByteArray("[A]\na=1\n[workspace]\nworkspace=/w\n")
                                          << false << Operation::Delete << "Workspace"
                                          << ""
                                          << "" << 0 << "ok" << QByteArray("[A]\na=1\n");
    // The later [dup] stays, so after a deletion the same name can still be found, now with
    // k=third.
    QTest::newRow("only the first of two sections deleted")
        << duplicates << false << Operation::Delete << "DUP"
        << ""
        << "" << 0 << "ok" << QByteArray("[dup]\nk=third\n");
    QTest::newRow("section deleted from a file of lone CRs")
        << crOnly << false << Operation::Delete << "Workspace"
        << ""
        << "" << 0 << "ok" << QByteArray("[Project Defaults]\rName=X\rMultiUser=Single\r\r");
    // Nothing to remove counts as success; "failed" is kept for a file that could not be changed.
    QTest::newRow("deleting a missing section changes nothing")
        << crlf << false << Operation::Delete << "Workspace"
        << ""
        << "" << 0 << "ok" << crlf;
    QTest::newRow("deleting from a missing file creates nothing")
        << none << false << Operation::Delete << "Workspace"
        << ""
        << "" << 0 << "ok" << none;
    QTest::newRow("read-only file keeps its section")
        << threeSections << true << Operation::Delete << "Workspace"
        << ""
        << "" << 0 << "failed" << threeSections;
}

// Sets up one file, runs the row's single call on it, then checks the answer, the bytes and the
// folder. Reads go through the same checks after the call, so a read that altered the file would
// fail too.
void tst_Profile::rules() {
    QFETCH(QByteArray, before);
    QFETCH(bool, readOnly);
    QFETCH(Operation, operation);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(int, bufferSize);
    QFETCH(QString, result);
    QFETCH(QByteArray, after);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("project.kpj"));
    if (!before.isNull()) {
        WriteBytes(path, before);
    }
    // Has to follow the writing of the starting bytes, since the file no longer accepts writes
    // from here on.
    if (readOnly) {
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup));
    }

    switch (operation) {
        case Operation::Read:
            QCOMPARE(ProfileReadString(section, key, kFallback, bufferSize, path), result);
            break;
        case Operation::ReadSection:
            QCOMPARE(JoinEntries(ProfileReadSection(section, path)), result);
            break;
        case Operation::Write:
            QCOMPARE(Outcome(ProfileWriteString(section, key, value, path)), result);
            break;
        case Operation::Delete:
            QCOMPARE(Outcome(ProfileDeleteSection(section, path)), result);
            break;
    }

    // A null and an empty QByteArray compare equal, so the byte comparison below cannot tell a
    // missing file from an empty one. This check does.
    QCOMPARE(QFileInfo::exists(path), !after.isNull());
    QCOMPARE(ReadAll(path), after);
    // Reads back what was just written, to prove that writer and reader agree. Rows with a
    // successful write thus need a value of at most 254 characters, without outer blanks or an
    // enclosing pair of quotation marks, as reading would shorten it.
    if (operation == Operation::Write && result == QLatin1String("ok")) {
        QCOMPARE(ProfileReadString(section, key, kFallback, 255, path), value);
    }
    // Lists hidden entries too, so a temporary or lock file left beside the profile makes the row
    // fail.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             after.isNull() ? QStringList() : QStringList{QStringLiteral("project.kpj")});
}

// Writes to a path that is a link to another profile. The link itself has to give way to a regular
// file with the new value, while the file it pointed to keeps its bytes.
void tst_Profile::linkAtTargetIsReplacedNotFollowed() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString victim = dir.filePath(QStringLiteral("victim.kpj"));
    const QByteArray victimBytes = "[Project Defaults]\nMultiUser=Single\n";
    WriteBytes(victim, victimBytes);
    const QString link = dir.filePath(QStringLiteral("Temp$$$00.kpj"));
    QVERIFY(QFile::link(victim, link));

    QVERIFY(ProfileWriteString(QStringLiteral("Project Defaults"), QStringLiteral("MultiUser"),
                               QStringLiteral("Shared"), link));

    QCOMPARE(ReadAll(victim), victimBytes);
    // Needed besides the byte comparison, because reading through a link that was still there
    // would show the bytes of its target.
    QVERIFY(!QFileInfo(link).isSymLink());
    QCOMPARE(ReadAll(link), QByteArray("[Project Defaults]\nMultiUser=Shared\n"));
}

// A folder under the profile's name makes reads fall back and both kinds of change fail. Deleting
// from a missing file succeeds, whereas deleting from a folder must not.
void tst_Profile::folderAsFileReadsFallbackAndIsNotWritten() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("project.kpj"));
    QVERIFY(QDir().mkdir(folder));

    QCOMPARE(ProfileReadString("S", "k", kFallback, 255, folder), kFallback);
    QVERIFY(!ProfileWriteString("S", "k", "v", folder));
    QVERIFY(!ProfileDeleteSection("S", folder));
    QVERIFY(QFileInfo(folder).isDir());
    // The parent folders do not exist, and writing must report failure instead of success.
    QVERIFY(!ProfileWriteString("S", "k", "v", dir.filePath(QStringLiteral("no/such/file.kpj"))));
}

// A named pipe or a device under a project's name, or a file larger than any project, is read
// as no project at all (the fallback), without waiting for the pipe or reading without end, and
// is not written.
void tst_Profile::aPipeADeviceOrAnOversizedFileReadsTheFallback_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("named pipe") << "pipe";
    QTest::newRow("link to a device that never ends") << "device";
    QTest::newRow("17 MB file") << "large";
}

void tst_Profile::aPipeADeviceOrAnOversizedFileReadsTheFallback() {
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("project.kpj"));
    // The entry stands at the very start, so a reader that merely stopped after some number of
    // bytes would still find "Cendra". The fallback comes back only if the file is refused as a
    // whole.
    const QByteArray large =
        "[Project Defaults]\nMultiUser=Cendra\n" + QByteArray(17 * 1024 * 1024, ';');
    if (kind == QLatin1String("pipe")) {
        // Nobody opens the pipe for writing, so an ordinary blocking open for reading would wait
        // without end.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0666), 0);
    } else if (kind == QLatin1String("device")) {
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
    } else {
        WriteBytes(path, large);
    }

    bool hung = false;
    {
        // The watch lives for this block, which holds all the calls that might block. Its answer
        // is copied to hung because the object is gone by the time the result is checked.
        const HangWatch watch(path);
        QCOMPARE(ProfileReadString("Project Defaults", "MultiUser", kFallback, 255, path),
                 kFallback);
        QCOMPARE(JoinEntries(ProfileReadSection("Project Defaults", path)), QString());
        QVERIFY(!ProfileWriteString("Project Defaults", "MultiUser", "Shared", path));
        hung = watch.HadToStepIn();
    }

    QVERIFY2(!hung, "the read hung on the named pipe");
    // The large file can be compared byte for byte. Reading the pipe or device back could itself
    // block or run on, so for these the test looks at the kind of file: a regular file that is no
    // link would mean the refused write had replaced it.
    if (kind == QLatin1String("large")) {
        QCOMPARE(ReadAll(path), large);
    } else {
        QVERIFY(!QFileInfo(path).isFile() || QFileInfo(path).isSymLink());
    }
}

// Each change is "section|key|value" (an entry set) or "section" (the section deleted); the
// changes made in memory and written once leave the bytes that writing each at once leaves,
// and reads in between see what a file would hold by then.
void tst_Profile::changesInOneEditMatchChangesFileByFile_data() {
    QTest::addColumn<QByteArray>("before");
    // The strings are split at '|', so a name or value in a change cannot contain that character.
    QTest::addColumn<QStringList>("changes");
    const QStringList copyOfProject = {"Workspace", "Workgroup Search Paths|Workgroup|/w",
                                       "Project Defaults|MultiUser|Shared",
                                       "Korvane Tessaly|Temporary Copy Of|/p/x.kpj"};
    QTest::newRow("missing file") << QByteArray() << copyOfProject;
    QTest::newRow("CR LF, blank lines between sections")
        << QByteArray(
               "[Project Defaults]\r\nMultiUser=Single\r\n\r\n[Workspace]\r\nWorkspace="
               "/w\r\n\r\n[Other]\r\nx=1\r\n")
        << copyOfProject;
    QTest::newRow("lone CR, no last line break")
        << QByteArray("[Workspace]\rWorkspace=/w\r[Project Defaults]\rName=P") << copyOfProject;
    // Setting k to 4 and then 5 changes the first [S]; the value with a line break is refused;
    // deleting S removes that first section. The next S change therefore lands in the remaining
    // [s], turning 3 into 6. T then gains an entry, and U is appended as a new section.
    QTest::newRow("a section twice, an entry set twice, a refused value")
        << QByteArray("[S]\nk=1\n[T]\ny=2\n[s]\nk=3\n")
        << QStringList{"S|k|4", "S|k|5", "S|k|bad\nvalue", "S", "S|k|6", "T|new|7", "U|u|8"};
}

// Applies each change to the loaded edit and to the second file side by side, comparing answers
// and reads after every step, so a difference shows at the change that caused it and not just in
// the final bytes.
void tst_Profile::changesInOneEditMatchChangesFileByFile() {
    QFETCH(QByteArray, before);
    QFETCH(QStringList, changes);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString edited = dir.filePath(QStringLiteral("edited.kpj"));
    const QString byFile = dir.filePath(QStringLiteral("by-file.kpj"));
    if (!before.isNull()) {
        WriteBytes(edited, before);
        WriteBytes(byFile, before);
    }

    std::optional<ProfileEdit> edit = ProfileEdit::Load(edited);
    // Holds for the row without a file as well: loading a missing profile gives an edit to start
    // from, not an empty optional.
    QVERIFY(edit);
    for (const QString& change : changes) {
        const QStringList parts = change.split('|');
        if (parts.size() == 1) {
            // The edit's answer tells whether something was removed, while the call on the file
            // also succeeds when there was nothing. The entry count supplies the expected answer
            // and has to be taken before the file's section is deleted below.
            QCOMPARE(edit->DeleteSection(parts[0]),
                     ProfileReadSection(parts[0], byFile).size() > 0);
            QVERIFY(ProfileDeleteSection(parts[0], byFile));
        } else {
            // Compares the two answers instead of demanding success, since the refused value has
            // to fail in both.
            QCOMPARE(edit->WriteString(parts[0], parts[1], parts[2]),
                     ProfileWriteString(parts[0], parts[1], parts[2], byFile));
        }
        // Tries all nine pairs of section and key whatever the row contains, so pairs that do not
        // exist are compared as well and must fall back in both.
        for (const QString& section :
             {QStringLiteral("S"), QStringLiteral("Workgroup Search Paths"),
              QStringLiteral("Project Defaults")}) {
            for (const QString& key :
                 {QStringLiteral("k"), QStringLiteral("Workgroup"), QStringLiteral("MultiUser")}) {
                QCOMPARE(edit->ReadString(section, key, kFallback, 255),
                         ProfileReadString(section, key, kFallback, 255, byFile));
            }
        }
    }
    // Changes to the edit stay in memory: until ProfileSave runs, the file on disk still has its
    // starting bytes.
    QCOMPARE(ReadAll(edited), before);
    QVERIFY(ProfileSave(*edit, edited));
    QCOMPARE(ReadAll(edited), ReadAll(byFile));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included after
// it because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_Profile)
#include "tst_profile.moc"
