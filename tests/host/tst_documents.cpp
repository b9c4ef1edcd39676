// Opening documents: what a document reports, its references, and every kind of bad file.

#include "HostFixture.h"

#include <sys/stat.h>
#include <QTest>
#include <algorithm>

#include "../support/RawNames.h"
#include "FileNames.h"
#include "NativePath.h"

// Opens documents through a server built on a throwaway fixture and checks what each reports about
// its name, path, references and reservation, or how it is refused. Every test that needs files or
// a store makes its own fixture, so the tests share no state and can run in any order. Two routes
// are exercised: opening one path, where ErrorOf picks up the failure text, and a batch that is
// filled with Add and emptied with Take, where a failure arrives as a null document beside its
// error. Reservations are checked from a second server too, so they must pass through the common
// store.
class DocumentsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void opensADocumentWithItsNameAndPath();
    void namelessDocumentShowsItsFileName();
    void referencesKeepFileOrderWithNullEntries();
    void referencesAreDirectOnly();
    void linkedDocumentSharesItsTargetsReservation();
    void namesThatAreNotUtf8AreDocumentsOfTheirOwn();
    void badFileIsRefusedNamingIt_data();
    void badFileIsRefusedNamingIt();
    void aStoreThatFailsFailsEachDocumentOpenedTogether();
};

void DocumentsTest::initTestCase() {
    // Qt Test runs this once before the other tests, and a failure or skip here keeps them all
    // from running.
    REQUIRE_TEST_STORE();
}

void DocumentsTest::opensADocumentWithItsNameAndPath() {
    HostFixture fixture;
    // The name holds an equals sign itself, so the entry must be split at its first one only for
    // the name to come back whole.
    const QString path = fixture.WriteDocument(QStringLiteral("parts/Shaft.kpt"),
                                               QStringLiteral("Drive Shaft = long"));
    const auto server = fixture.Server();
    // The path is spelled with a doubled slash, a "." and a "sub/.." step, and the test makes no
    // folder "sub". The document must still report the plain path that was written.
    const auto document =
        server->Open(fixture.Path(QStringLiteral("parts/./sub/../Shaft.kpt"))
                         .replace(QStringLiteral("/parts"), QStringLiteral("//parts")));
    QCOMPARE(document->FullFileName(), path);
    QCOMPARE(document->DisplayName(), QStringLiteral("Drive Shaft = long"));
    QVERIFY(!document->IsReserved());
    QCOMPARE(document->ReservedBy(), QString());
    QVERIFY(!document->ReservedTime().isValid());
    // A document nobody has reserved yet is at version 1, not 0.
    QCOMPARE(document->ReservedVersion(), 1);
    QVERIFY(document->ReferencedDocuments().empty());
}

void DocumentsTest::namelessDocumentShowsItsFileName() {
    HostFixture fixture;
    // There is no Name entry, so the file name without its extension stands in. The file also
    // shows that an upper-case extension, CRLF line ends and an unknown key are accepted.
    const QString path =
        fixture.WriteFile(QStringLiteral("Cover Plate.KDW"), "KORVANE-DOCUMENT 1\r\nOther=1\r\n");
    QCOMPARE(fixture.Server()->Open(path)->DisplayName(), QStringLiteral("Cover Plate"));
}

void DocumentsTest::referencesKeepFileOrderWithNullEntries() {
    HostFixture fixture;
    const QString bolt =
        fixture.WriteDocument(QStringLiteral("lib/Bolt.kpt"), QStringLiteral("Bolt"));
    fixture.WriteDocument(QStringLiteral("asm/Plate.kpt"), QStringLiteral("Plate"));
    fixture.WriteFile(QStringLiteral("asm/Notes.kpt"), "meeting notes\n");
    // Covers a name beside the assembly, one that is absent, a full path, a file that exists but
    // is no document, and a path climbing out of the folder. Relative names start at the
    // assembly's folder, so the last resolves to the same Bolt as the third.
    const QString assembly =
        fixture.WriteDocument(QStringLiteral("asm/Frame.kam"), QStringLiteral("Frame"),
                              {QStringLiteral("Plate.kpt"), QStringLiteral("Missing.kpt"), bolt,
                               QStringLiteral("Notes.kpt"), QStringLiteral("../lib/Bolt.kpt")});
    const auto references = fixture.Server()->Open(assembly)->ReferencedDocuments();
    // The size comes first because a failed compare leaves the test, which keeps the indexing
    // below in range. Entries that cannot be opened stay as null, so positions still match the
    // lines of the file.
    QCOMPARE(references.size(), size_t(5));
    QCOMPARE(references[0]->FullFileName(), fixture.Path(QStringLiteral("asm/Plate.kpt")));
    QVERIFY(references[1] == nullptr);
    QCOMPARE(references[2]->FullFileName(), bolt);
    QVERIFY(references[3] == nullptr);
    QCOMPARE(references[4]->FullFileName(), bolt);
    QCOMPARE(references[4]->DisplayName(), QStringLiteral("Bolt"));
}

void DocumentsTest::referencesAreDirectOnly() {
    HostFixture fixture;
    fixture.WriteDocument(QStringLiteral("Rotor.kpt"), QStringLiteral("Rotor"));
    fixture.WriteDocument(QStringLiteral("Motor.kam"), QStringLiteral("Motor"),
                          {QStringLiteral("Rotor.kpt")});
    // Each assembly lists the other: opening must not follow references on its own.
    fixture.WriteDocument(QStringLiteral("Pump.kam"), QStringLiteral("Pump"),
                          {QStringLiteral("Motor.kam"), QStringLiteral("Pump.kam")});
    const auto references =
        fixture.Server()->Open(fixture.Path(QStringLiteral("Pump.kam")))->ReferencedDocuments();
    // Pump lists Motor and itself, so following references while opening would never end. Two
    // entries, not three, also shows that Rotor, reached only through Motor, is not pulled in.
    QCOMPARE(references.size(), size_t(2));
    QCOMPARE(references[0]->DisplayName(), QStringLiteral("Motor"));
    QCOMPARE(references[1]->DisplayName(), QStringLiteral("Pump"));
    // Motor's own reference is still found when Motor is asked for it.
    QCOMPARE(references[0]->ReferencedDocuments().size(), size_t(1));
}

void DocumentsTest::linkedDocumentSharesItsTargetsReservation() {
    HostFixture fixture;
    const QString real =
        fixture.WriteDocument(QStringLiteral("real/Gear.kpt"), QStringLiteral("Gear"));
    // Making a link does not create its parent folder, so that has to exist first.
    QDir().mkpath(fixture.Path(QStringLiteral("view")));
    const QString link = fixture.Path(QStringLiteral("view/Gear.kpt"));
    QVERIFY(QFile::link(real, link));
    const auto server = fixture.SharedServer(QStringLiteral("anna"));
    const auto linked = server->Open(link);
    // The document keeps the path it was opened by, while its reservation belongs to the file the
    // link leads to. Reserving through the link must therefore show up on the real path.
    QCOMPARE(linked->FullFileName(), link);
    linked->ReserveForWrite(true);
    const auto direct = server->Open(real);
    QVERIFY(direct->IsReserved());
    QCOMPARE(direct->ReservedBy(), QStringLiteral("anna"));
}

// Names are bytes on this system: a name that is not UTF-8 is opened, resolves references in its
// folder, and is reserved under its own bytes, never mixed up with a name that differs in one
// byte, also in another server reading the store afresh.
void DocumentsTest::namesThatAreNotUtf8AreDocumentsOfTheirOwn() {
    HostFixture fixture;
    const rawnames::Tree odd(fixture.Path(QStringLiteral("odd")).toUtf8());
    const QByteArray& root = odd.Path();
    // This name and the next differ only in their last byte before the extension, E9 against E8,
    // and neither is valid UTF-8. Decoding both to a replacement character would make them one
    // document.
    const QByteArray latin = rawnames::WriteDocument(root + "/caf\xE9.kpt", "Cafe");
    const QByteArray neighbour = rawnames::WriteDocument(root + "/caf\xE8.kpt", "Cafe too");
    // Mixes a valid UTF-8 pair, C3 A9, with the stray bytes E9 and 80. The file has no Name entry,
    // so its display name comes from these bytes and must encode back to them unchanged.
    const QByteArray nameless =
        rawnames::WriteFile(root + "/\xC3\xA9t\xE9 \x80.kdw", "KORVANE-DOCUMENT 1\n");
    // Here the folder has the odd byte and the file names are plain, so resolving "part.kpt"
    // beside the frame must carry the folder's bytes along.
    const QByteArray part = rawnames::WriteDocument(root + "/dir\xFF/part.kpt", "Part");
    const QByteArray frame =
        rawnames::WriteDocument(root + "/dir\xFF/frame.kam", "Frame", {"part.kpt"});
    const auto anna = fixture.SharedServer(QStringLiteral("anna"));

    const auto opened = anna->Open(FsDecodeName(latin));
    QCOMPARE(FsEncodeName(opened->FullFileName()), latin);
    QCOMPARE(opened->DisplayName(), QStringLiteral("Cafe"));
    QCOMPARE(FsEncodeName(anna->Open(FsDecodeName(nameless))->DisplayName()),
             QByteArray("\xC3\xA9t\xE9 \x80"));
    const auto references = anna->Open(FsDecodeName(frame))->ReferencedDocuments();
    QCOMPARE(references.size(), size_t(1));
    QVERIFY(references[0]);
    QCOMPARE(FsEncodeName(references[0]->FullFileName()), part);

    opened->ReserveForWrite(true);
    references[0]->ReserveForWrite(true);
    QVERIFY(!anna->Open(FsDecodeName(neighbour))->IsReserved());
    // A second server on the same store must find anna's reservations under the same bytes, and
    // still none on the neighbour.
    const auto ben = fixture.SharedServer(QStringLiteral("ben"));
    QCOMPARE(ben->Open(FsDecodeName(latin))->ReservedBy(), QStringLiteral("anna"));
    QCOMPARE(ben->Open(FsDecodeName(part))->ReservedBy(), QStringLiteral("anna"));
    QVERIFY(!ben->Open(FsDecodeName(neighbour))->IsReserved());
    QByteArrayList held;
    for (const ReservationRecord& reservation : MirrowStore::Open(fixture.Home())->Reservations()) {
        held << FsEncodeName(reservation.document);
    }
    // Sorting frees the check from the order the store lists in. Under the common root "caf" sorts
    // before "dir", which is the order expected below.
    std::sort(held.begin(), held.end());
    QCOMPARE(held, QByteArrayList({rawnames::Canonical(latin), rawnames::Canonical(part)}));

    // Opened together from the bytes a listing gives, as a search opens them, in a folder whose
    // name is not UTF-8 too: each is its own document under its bytes and key.
    const QByteArrayList paths = {latin, neighbour, part, frame};
    const auto batch = ben->OpenTogether();
    for (const QByteArray& path : paths) {
        batch->Add(NativePath::FromBytes(path));
    }
    const std::vector<MirrowDocumentBatch::Opened> together = batch->Take();
    QCOMPARE(together.size(), size_t(paths.size()));
    for (qsizetype index = 0; index < paths.size(); ++index) {
        const MirrowDocumentBatch::Opened& document = together[size_t(index)];
        QCOMPARE(FsEncodeName(document.path), paths[index]);
        // Checked before the document is used, since a refused file has a null document; the error
        // text then explains the failure.
        QVERIFY2(document.document, qPrintable(document.error));
        QCOMPARE(FsEncodeName(document.document->FullFileName()), paths[index]);
        // The key is the canonical path, while the full file name is the path as it was given.
        QCOMPARE(FsEncodeName(document.document->Key()), rawnames::Canonical(paths[index]));
    }
    QCOMPARE(together[1].document->DisplayName(), QStringLiteral("Cafe too"));
    QCOMPARE(together[0].document->ReservedBy(), QStringLiteral("anna"));
    QVERIFY(!together[1].document->IsReserved());
    QCOMPARE(together[2].document->ReservedBy(), QStringLiteral("anna"));
    // Reserving the part through the frame's reference leaves the frame itself free.
    QVERIFY(!together[3].document->IsReserved());

    opened->ReleaseReservation();
    QVERIFY(!ben->Open(FsDecodeName(latin))->IsReserved());
    // One reservation and its release move the version from 1 to 2, and a server other than the
    // one that released sees it.
    QCOMPARE(ben->Open(FsDecodeName(latin))->ReservedVersion(), 2);
}

// Each row gives a kind, which selects how the file is made, and a piece of text the error must
// contain. A new kind needs a branch in the test below, or it behaves like "missing".
void DocumentsTest::badFileIsRefusedNamingIt_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing") << "missing"
                             << "the file does not exist";
    QTest::newRow("empty") << "empty"
                           << "the file is empty";
    QTest::newRow("binary") << "binary"
                            << "binary data";
    QTest::newRow("100 MB sparse") << "huge"
                                   << "more than a document can have";
    QTest::newRow("no read permission") << "unreadable"
                                        << "Permission denied";
    QTest::newRow("folder named like a document") << "folder"
                                                  << "it is a folder";
    QTest::newRow("dangling link") << "dangling"
                                   << "link to a file that does not exist";
    QTest::newRow("named pipe") << "fifo"
                                << "not a regular file";
    QTest::newRow("text in another format") << "text"
                                            << "first line is not \"KORVANE-DOCUMENT 1\"";
    QTest::newRow("header only in a later line") << "late header"
                                                 << "first line is not";
    QTest::newRow("line without equals sign") << "bad entry"
                                              << "line 2 is not an entry";
    QTest::newRow("overlong line") << "long line"
                                   << "line 2 is longer than 4096 bytes";
    QTest::newRow("not UTF-8") << "latin1"
                               << "not UTF-8 text";
    QTest::newRow("other extension") << "extension"
                                     << "not a part, assembly or drawing file";
}

void DocumentsTest::badFileIsRefusedNamingIt() {
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    HostFixture fixture;
    const QString path =
        fixture.Path(kind == QLatin1String("extension") ? QStringLiteral("Part.txt")
                                                        : QStringLiteral("Part.kpt"));
    // "missing" has no branch here: nothing is created at the path.
    if (kind == QLatin1String("empty")) {
        fixture.WriteFile(QStringLiteral("Part.kpt"), {});
    } else if (kind == QLatin1String("binary")) {
        // The length is given because the data holds a zero byte, where a plain literal would end.
        // It is 19 bytes of header line plus three more, 22 in all.
        fixture.WriteFile(QStringLiteral("Part.kpt"),
                          QByteArray("KORVANE-DOCUMENT 1\n\0\x01\xff", 22));
    } else if (kind == QLatin1String("huge")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A valid start is written before the file is stretched to 104857600 bytes, so the size
        // and not the header is the reason for refusal. The stretched part need not take up disk
        // space.
        QVERIFY(file.write(FormatDocumentFile(QStringLiteral("Big"), {})) > 0);
        QVERIFY(file.resize(100 * 1024 * 1024));
    } else if (kind == QLatin1String("unreadable")) {
        // Skips this row only; the other rows still run.
        if (RunningAsRoot()) {
            QSKIP(
                "runs as root, whom file permissions do not stop; an unreadable file cannot be "
                "made here");
        }
        // The content is valid, so only the missing read permission can cause the refusal.
        fixture.WriteDocument(QStringLiteral("Part.kpt"), QStringLiteral("Secret"));
        QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == QLatin1String("dangling")) {
        QVERIFY(QFile::link(fixture.Path(QStringLiteral("Gone.kpt")), path));
    } else if (kind == QLatin1String("fifo")) {
        // Nothing ever writes to this pipe, so an ordinary blocking open for reading would hang.
        // The kind of file has to be checked before that.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == QLatin1String("text")) {
        fixture.WriteFile(QStringLiteral("Part.kpt"), "Name=Shaft\nReference=Other.kpt\n");
    } else if (kind == QLatin1String("late header")) {
        fixture.WriteFile(QStringLiteral("Part.kpt"), "\nKORVANE-DOCUMENT 1\nName=Shaft\n");
    } else if (kind == QLatin1String("bad entry")) {
        fixture.WriteFile(QStringLiteral("Part.kpt"), "KORVANE-DOCUMENT 1\nName Shaft\n");
    } else if (kind == QLatin1String("long line")) {
        // With "Name=" the second line is 5005 bytes, over the limit of 4096.
        fixture.WriteFile(QStringLiteral("Part.kpt"),
                          "KORVANE-DOCUMENT 1\nName=" + QByteArray(5000, 'x') + "\n");
    } else if (kind == QLatin1String("latin1")) {
        // The literal is split before the "e" because it is a hex digit and would otherwise be
        // read as part of the \xdf escape.
        fixture.WriteFile(QStringLiteral("Part.kpt"),
                          "KORVANE-DOCUMENT 1\nName=Gr\xfc\xdf"
                          "e\n");
    } else if (kind == QLatin1String("extension")) {
        fixture.WriteDocument(QStringLiteral("Part.txt"), QStringLiteral("Shaft"));
    }
    const auto server = fixture.Server();
    const QString error = ErrorOf([&] { server->Open(path); });
    // The error must open with the path exactly as it was passed in, and the reason follows.
    QVERIFY2(error.startsWith(QStringLiteral("Cannot open \"%1\": ").arg(path)), qPrintable(error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    // Opened together with others, as a search opens it, it is refused alike.
    const auto batch = server->OpenTogether();
    batch->Add(path);
    const std::vector<MirrowDocumentBatch::Opened> opened = batch->Take();
    QCOMPARE(opened.size(), size_t(1));
    QVERIFY(!opened[0].document);
    QCOMPARE(opened[0].error, error);
}

// The store fails after the files were read (here its table of documents is gone): each
// document read gets the store's error, and a file that could not be read keeps its own.
void DocumentsTest::aStoreThatFailsFailsEachDocumentOpenedTogether() {
    HostFixture fixture;
    const QString good = fixture.WriteDocument(QStringLiteral("parts/Good.kpt"), "Good");
    const QString bad = fixture.WriteFile(QStringLiteral("parts/Bad.kpt"), "garbage\n");
    const auto server = fixture.Server();
    // Taken while the store still works, to compare with what the batch says about the same file
    // later.
    const QString unreadable = ErrorOf([&] { server->Open(bad); });
    const auto batch = server->OpenTogether();
    // The good file is added twice and must give two results, not one merged entry.
    for (const QString& path : {good, bad, good}) {
        batch->Add(path);
    }
    // The placeholder takes the schema and a dot on PostgreSQL, and nothing on SQLite.
    const QString rename = QStringLiteral("ALTER TABLE %1mirrow_documents RENAME TO gone");
    if (fixture.UsesPostgres()) {
        QCOMPARE(TestDatabase().Exec(rename.arg(fixture.schema->Name() + '.')), QString());
    } else {
        // A named connection of its own leaves the default connection alone.
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("renaming"));
        db.setDatabaseName(fixture.Home() + QStringLiteral("/mirrow.db"));
        QVERIFY(db.open());
        QVERIFY(QSqlQuery(db).exec(rename.arg(QString())));
        db.close();
    }
    // Stands outside the block because Qt wants every handle to a connection gone before it is
    // removed. On PostgreSQL the name was never added, and removing it does nothing.
    QSqlDatabase::removeDatabase(QStringLiteral("renaming"));

    const std::vector<MirrowDocumentBatch::Opened> opened = batch->Take();
    QCOMPARE(opened.size(), size_t(3));
    // The file that could not be read keeps its own error, word for word, although the store fails
    // as well.
    QCOMPARE(opened[1].error, unreadable);
    for (const auto& document : {opened[0], opened[2]}) {
        QVERIFY(!document.document);
        QVERIFY2(document.error.startsWith(QStringLiteral("The document server's store")),
                 qPrintable(document.error));
    }
    QCOMPARE(opened[0].error, opened[2].error);
    QVERIFY(!opened[1].document);
}

// Runs without a GUI application, so no display is needed. The moc output is included after it
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(DocumentsTest)
#include "tst_documents.moc"
