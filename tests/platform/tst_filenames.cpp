/*
 * Checks that file names and paths survive the trip from bytes to QString and back, even where the
 * bytes are not UTF-8. Tables of hand-written cases give the exact text expected, and loops over
 * seeded random input look for combinations the tables lack. The name functions come first, then
 * NativePath, whose byte form and text form must agree after splitting, joining and appending.
 * NativePath's text is compared with FsDecodeName, so a fault in decoding shows up in the path
 * tests too; look at the name tests first when both fail.
 */
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QTest>

#include "FileNames.h"
#include "FileSystem.h"
#include "NativePath.h"

namespace {
QString Text(const char16_t* units) {
    return QString::fromUtf16(units);
}

// Qt's own strict decoder, to check the helper against a reader we did not write.
bool IsValidUtf8(const QByteArray& bytes) {
    // Stateless makes a sequence cut off at the end of the input an error; otherwise the decoder
    // would keep it and wait for more bytes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The call only prepares the decoding and the conversion to QString runs it, so hasError()
    // tells nothing before this line, although the text itself is not used.
    const QString decoded = decoder(bytes);
    return !decoder.hasError();
}

// The byte path split at its last separator as the system reads it: folder and name; the
// folder is "" without a separator and "/" for a name directly in the root.
std::pair<QByteArray, QByteArray> SplitBytes(const QByteArray& path) {
    const qsizetype separator = path.lastIndexOf('/');
    if (separator < 0) {
        return {QByteArray(), path};
    }
    // The separator is dropped from the folder unless it is the root's own: "/a" has it at 0, and
    // qMax keeps one byte, giving "/" and "a". Only one separator goes, so "/a//b" splits into
    // "/a/" and "b".
    return {path.left(qMax<qsizetype>(separator, 1)), path.mid(separator + 1)};
}

// Gives 1 to 23 bytes, never none. With highBytesOnly they are 0x80 to 0xFF, which makes broken
// multibyte sequences frequent and rules out '/' and zero; without it both can occur.
QByteArray RandomBytes(QRandomGenerator& random, bool highBytesOnly) {
    QByteArray bytes(random.bounded(1, 24), Qt::Uninitialized);
    for (char& byte : bytes) {
        byte = static_cast<char>(highBytesOnly ? random.bounded(0x80, 0x100) : random.bounded(256));
    }
    return bytes;
}
}  // namespace

class FileNamesTest : public QObject {
    Q_OBJECT
private slots:
    // A byte that is not part of valid UTF-8 becomes the character U+EF00 plus its value, so 0xE9
    // gives U+EFE9. Such bytes are 0x80 or more, which makes the range U+EF80 to U+EFFF. The name
    // column holds these characters, and the shown column has U+FFFD for each of them.
    void decodesAndEncodesBack_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("ASCII") << QByteArray("plain.kpt") << Text(u"plain.kpt") << "plain.kpt";
        QTest::newRow("valid multibyte UTF-8")
            << QByteArray("Geh\xC3\xA4use \xE2\x82\xAC \xF0\x9F\x94\xA9.kpt")
            << Text(u"Geh\u00E4use \u20AC \U0001F529.kpt")
            << Text(u"Geh\u00E4use \u20AC \U0001F529.kpt");
        QTest::newRow("Latin-1 byte")
            << QByteArray("caf\xE9.kpt") << Text(u"caf\uEFE9.kpt") << Text(u"caf\uFFFD.kpt");
        // Sixteen ASCII bytes stand before the bad one, so a decoder that takes ASCII in blocks
        // must still notice the single byte left over.
        QTest::newRow("Latin-1 byte at the end of a long name")
            << QByteArray("assembly-drawing\xE9") << Text(u"assembly-drawing\uEFE9")
            << Text(u"assembly-drawing\uFFFD");
        QTest::newRow("lone continuation bytes")
            << QByteArray("\x80x\xBF") << Text(u"\uEF80x\uEFBF") << Text(u"\uFFFDx\uFFFD");
        // 0xFF and 0xFE occur nowhere in UTF-8. Decoding has to resume right after each, or the
        // second C3 A9 would be lost as a character.
        QTest::newRow("valid UTF-8 next to invalid bytes")
            << QByteArray("\xC3\xA9\xFF\xC3\xA9\xFE") << Text(u"\u00E9\uEFFF\u00E9\uEFFE")
            << Text(u"\u00E9\uFFFD\u00E9\uFFFD");
        // Each byte of the broken sequence gets its own character; one replacement for the whole
        // sequence could not be encoded back to two bytes.
        QTest::newRow("sequence cut short")
            << QByteArray("\xE2\x82.kpt") << Text(u"\uEFE2\uEF82.kpt") << Text(u"\uFFFD\uFFFD.kpt");
        QTest::newRow("sequence cut at the end")
            << QByteArray("a\xF0\x9F\x94") << Text(u"a\uEFF0\uEF9F\uEF94")
            << Text(u"a\uFFFD\uFFFD\uFFFD");
        // Read leniently, these two bytes would be '/', and a name would gain a separator it does
        // not have.
        QTest::newRow("overlong slash")
            << QByteArray("\xC0\xAF") << Text(u"\uEFC0\uEFAF") << Text(u"\uFFFD\uFFFD");
        // A decoder that accepted this would put U+D800, half of a surrogate pair, into the name.
        QTest::newRow("encoded surrogate")
            << QByteArray("\xED\xA0\x80") << Text(u"\uEFED\uEFA0\uEF80")
            << Text(u"\uFFFD\uFFFD\uFFFD");
        QTest::newRow("past U+10FFFF")
            << QByteArray("\xF4\x90\x80\x80") << Text(u"\uEFF4\uEF90\uEF80\uEF80")
            << Text(u"\uFFFD\uFFFD\uFFFD\uFFFD");
        // A name that really holds a character of the range keeps its bytes one by one.
        QTest::newRow("valid UTF-8 of the range itself")
            << QByteArray("\xEE\xBF\xA9") << Text(u"\uEFEE\uEFBF\uEFA9")
            << Text(u"\uFFFD\uFFFD\uFFFD");
        // U+EF7F and U+F000 are the direct neighbours of the range, so they stay ordinary
        // characters and catch a bound that is off by one.
        QTest::newRow("just outside the range") << QByteArray("\xEE\xBD\xBF\xEF\x80\x80")
                                                << Text(u"\uEF7F\uF000") << Text(u"\uEF7F\uF000");
        QTest::newRow("empty") << QByteArray() << QString() << QString();
    }

    void decodesAndEncodesBack() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QCOMPARE(FsDecodeName(bytes), name);
        QCOMPARE(FsEncodeName(name), bytes);
        QCOMPARE(FsDisplayName(name), shown);
        // Needs no column of its own: in these rows the shown text differs from the name exactly
        // where a raw byte was replaced.
        QCOMPARE(FsHasRawBytes(name), shown != name);
    }

    // Texts that no decoded name holds still encode to valid UTF-8: a surrogate on its own
    // becomes U+FFFD, wherever it stands.
    void loneSurrogatesEncodeAsTheStandIn_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray standIn("\xEF\xBF\xBD");
        QTest::newRow("high at the end") << Text(u"a") + QChar(0xD83D) << "a" + standIn;
        QTest::newRow("low alone") << QChar(0xDD29) + Text(u"b") << standIn + "b";
        QTest::newRow("high before a non-surrogate")
            << QChar(0xD83D) + Text(u"\u00E9") << standIn + "\xC3\xA9";
        // Only the first high surrogate is alone; the second forms U+1F529 with the low one. An
        // encoder that also skipped the unit after a lone surrogate would break that pair.
        QTest::newRow("two highs, then a pair")
            << QString(QChar(0xD83D)) + QChar(0xD83D) + QChar(0xDD29)
            << standIn + "\xF0\x9F\x94\xA9";
    }

    void loneSurrogatesEncodeAsTheStandIn() {
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        // Checked in this direction only, since the bytes of U+FFFD no longer tell which surrogate
        // stood there.
        QCOMPARE(FsEncodeName(text), bytes);
    }

    void everyByteSequenceComesBack() {
        // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
        QRandomGenerator random(20261222);
        for (int round = 0; round < 20000; ++round) {
            const QByteArray bytes = RandomBytes(random, round % 2 == 0);
            const QString name = FsDecodeName(bytes);
            QCOMPARE(FsEncodeName(name), bytes);
            // Whatever the bytes were, the name is well-formed text that the store can hold.
            QVERIFY(name.isValidUtf16());
            // EE BE and EE BF begin the UTF-8 of U+EF80 to U+EFFF. Those characters are valid but
            // are kept byte by byte, so here the name rightly differs from what fromUtf8 gives.
            if (IsValidUtf8(bytes) && !bytes.contains("\xEE\xBE") && !bytes.contains("\xEE\xBF")) {
                QCOMPARE(name, QString::fromUtf8(bytes));
            }
        }
    }

    // A path made from the system's bytes keeps them and their lossless text; the text made a
    // path again gives the same bytes, and the path's parts are those of both forms alike.
    void aNativePathKeepsItsBytesAndItsText_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("folder");
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("ASCII") << QByteArray("/designs/a.kpt") << QByteArray("/designs")
                               << QByteArray("a.kpt");
        QTest::newRow("Latin-1 bytes in folder and name")
            << QByteArray("/d\xE9signs/dir\xFF/caf\xE9.kpt") << QByteArray("/d\xE9signs/dir\xFF")
            << QByteArray("caf\xE9.kpt");
        QTest::newRow("lone continuation bytes beside valid UTF-8")
            << QByteArray("/\xC3\xA9t\xE9/frame\x80\xBF.kam") << QByteArray("/\xC3\xA9t\xE9")
            << QByteArray("frame\x80\xBF.kam");
        QTest::newRow("private-use character of a real name")
            << QByteArray("/x/\xEE\xBE\x80.kdw") << QByteArray("/x")
            << QByteArray("\xEE\xBE\x80.kdw");
        QTest::newRow("directly in the root")
            << QByteArray("/dir\xFF") << QByteArray("/") << QByteArray("dir\xFF");
        QTest::newRow("no separator")
            << QByteArray("caf\xE9.kpt") << QByteArray() << QByteArray("caf\xE9.kpt");
        QTest::newRow("separator at the end")
            << QByteArray("/a\xE9/") << QByteArray("/a\xE9") << QByteArray();
    }

    void aNativePathKeepsItsBytesAndItsText() {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, folder);
        QFETCH(QByteArray, name);
        const NativePath path = NativePath::FromBytes(bytes);
        QCOMPARE(path.Bytes(), bytes);
        // Reads Data() as a C string up to its terminating zero, which works as a check because no
        // row has a zero byte inside.
        QCOMPARE(QByteArray(path.Data()), bytes);
        QCOMPARE(path.Text(), FsDecodeName(bytes));
        QCOMPARE(NativePath(path.Text()).Bytes(), bytes);
        QVERIFY(NativePath(path.Text()) == path);

        QCOMPARE(path.Folder().Bytes(), folder);
        QCOMPARE(path.Folder().Text(), FsDecodeName(folder));
        QCOMPARE(path.Folder().Text(), FsParentFolderName(path.Text()));
        QCOMPARE(path.FolderBytes().toByteArray(), folder);
        QCOMPARE(path.FileName().Bytes(), name);
        QCOMPARE(path.FileName().Text(), FsDecodeName(name));
        QCOMPARE(path.FileName().Text(), FsFileName(path.Text()));
        QCOMPARE(QByteArray(path.FileNameData()), name);
        // A path without a folder or without a name is not put together again, as its parts do not
        // show where the separator was. The root row does get here: "/" and "dir\xFF" must join
        // with one slash, not two.
        if (!folder.isEmpty() && !name.isEmpty()) {
            const NativePath joined = path.Folder().Joined(name, FsDecodeName(name));
            QCOMPARE(joined.Bytes(), bytes);
            QCOMPARE(joined.Text(), path.Text());
        }
    }

    // Joining a name or appending text changes nothing of the bytes already there, whatever
    // they are, and adds a separator only where none ends the path.
    void aNativePathGrowsWithoutChangingItsBytes_data() {
        QTest::addColumn<QByteArray>("start");
        QTest::addColumn<QByteArray>("joined");
        QTest::newRow("folder") << QByteArray("/dir\xFF") << QByteArray("/dir\xFF/caf\xE9.kpt");
        QTest::newRow("folder with its separator")
            << QByteArray("/dir\xFF/") << QByteArray("/dir\xFF/caf\xE9.kpt");
        QTest::newRow("root") << QByteArray("/") << QByteArray("/caf\xE9.kpt");
    }

    void aNativePathGrowsWithoutChangingItsBytes() {
        QFETCH(QByteArray, start);
        QFETCH(QByteArray, joined);
        const NativePath folder = NativePath::FromBytes(start);
        // A listing has the name's bytes at hand and passes them with their text; the form used
        // below gets the text alone and must arrive at the same bytes.
        const NativePath fromListing = folder.Joined("caf\xE9.kpt", FsDecodeName("caf\xE9.kpt"));
        QCOMPARE(fromListing.Bytes(), joined);
        QCOMPARE(fromListing.Text(), FsDecodeName(joined));
        const NativePath fromText = folder.Joined(FsDecodeName("caf\xE9.kpt"));
        QVERIFY(fromText == fromListing);
        QCOMPARE(fromText.Text(), fromListing.Text());
        const NativePath report = fromListing.Appended(QStringLiteral(".txt"));
        QCOMPARE(report.Bytes(), joined + ".txt");
        QCOMPARE(report.Text(), FsDecodeName(joined + ".txt"));
    }

    // Any bytes with separators among them: the parts of the path are the parts of its bytes,
    // each with its own lossless text.
    void everyBytePathSplitsAlikeInBothForms() {
        QRandomGenerator random(20270103);
        for (int round = 0; round < 5000; ++round) {
            QByteArray bytes = RandomBytes(random, round % 2 == 0);
            // Inserts 0 to 3 separators, at either end as well, so empty names, doubled separators
            // and multibyte sequences cut in two all can occur. Folder and name can still be
            // decoded separately, because '/' is never part of a multibyte sequence.
            for (int cut = random.bounded(0, 4); cut > 0; --cut) {
                bytes.insert(random.bounded(bytes.size() + 1), '/');
            }
            const NativePath path = NativePath::FromBytes(bytes);
            const auto [folder, name] = SplitBytes(bytes);
            QCOMPARE(path.Folder().Bytes(), folder);
            QCOMPARE(path.Folder().Text(), FsDecodeName(folder));
            QCOMPARE(path.FileName().Bytes(), name);
            QCOMPARE(path.FileName().Text(), FsDecodeName(name));
            QCOMPARE(NativePath(path.Text()).Bytes(), bytes);
        }
    }

    void validTextEncodesAsUtf8() {
        QRandomGenerator random(7);
        for (int round = 0; round < 5000; ++round) {
            QString text;
            for (int index = random.bounded(1, 12); index > 0; --index) {
                char32_t character = random.bounded(0x20, 0x110000);
                // Surrogates are not characters by themselves, and U+EF80 to U+EFFF stand for raw
                // bytes: U+EFE9 would encode to the one byte E9, where toUtf8 gives EE BF A9. Both
                // are swapped for 'A' so that the comparison with toUtf8 holds.
                if ((character >= 0xD800 && character <= 0xDFFF) ||
                    (character >= 0xEF80 && character <= 0xEFFF)) {
                    character = 0x41;
                }
                text.append(QString::fromUcs4(&character, 1));
            }
            QCOMPARE(FsEncodeName(text), text.toUtf8());
            QCOMPARE(FsDecodeName(text.toUtf8()), text);
        }
    }
};

// Runs without an application object, so a test added here must not need an event loop or anything
// else that depends on one.
QTEST_APPLESS_MAIN(FileNamesTest)
#include "tst_filenames.moc"
