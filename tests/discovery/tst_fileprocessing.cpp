/*
 * Checks how documents on disk become records in gFiles, one at a time through AddDocumentRecord
 * or as a chosen document with its references through CollectAssembly. A case writes small
 * documents into a temporary folder, runs the collection and compares the records, in order, with
 * the expected ones. All cases share the global list, and the counts and positions they compare
 * hold only if it starts empty, or filled to a known number. Where collecting has to give up, the
 * cases expect CollectingStopped and then check both its message and the records left in the list.
 */
#include <QTest>

#include "../support/DocumentFixtures.h"
#include "../support/FixedLocale.h"
#include "FileProcessing.h"
#include "MirrowServer.h"
#include "clsFiles.h"

namespace {
// "name@folder" of every record, folders relative to `root`.
QStringList RecordPlaces(const QString& root) {
    QStringList places;
    // Positions start at 1. The counter is wider than the 16-bit count because a full list holds
    // 32767 records, and a qint16 could never step past that to end the loop.
    for (qint32 position = 1; position <= gFiles->Count(); ++position) {
        const FileRecord record = gFiles->Item(position);
        // A document directly in `root` gives the folder ".", so p.kpt there reads "p.kpt@.".
        places << record->FileName() + '@' + QDir(root).relativeFilePath(record->FilePath());
    }
    return places;
}

// Each entry "path|display name|reference,reference"; "$ROOT" stands for the tree's folder.
void WriteTree(const QString& root, const QStringList& documents) {
    for (const QString& entry : documents) {
        const QStringList parts = entry.split('|');
        QStringList references;
        // An entry such as "p.kpt|Bolt|" has an empty third field; skipping empty parts gives it
        // no references instead of a single empty one.
        for (const QString& reference : parts.value(2).split(',', Qt::SkipEmptyParts)) {
            // The copy is needed because replace() changes the string in place and the list entry
            // is const.
            references << QString(reference).replace("$ROOT", root);
        }
        fixtures::WriteDocument(root + '/' + parts[0], parts[1], references);
    }
}
}  // namespace

class FileProcessingTest : public QObject {
    Q_OBJECT
private slots:
    void recordsOfAFreeAndAReservedDocument() {
        fixtures::Server server;
        QTemporaryDir tree;
        const QString free = tree.filePath("parts/bolt.kpt");
        const QString reserved = tree.filePath("asm/frame.kam");
        fixtures::WriteDocument(free, "Bolt M8");
        fixtures::WriteDocument(reserved, "Main Frame");
        // The order matters: the release in the middle moves the version on, and the second
        // reservation gives the record a holder to show.
        fixtures::ReserveFor(reserved, "Mara Holm", server.Home());
        fixtures::ReleaseFor(reserved, "Mara Holm", server.Home());
        fixtures::ReserveFor(reserved, "Mara Holm", server.Home());

        AddDocumentRecord(*gServer->Open(free));
        AddDocumentRecord(*gServer->Open(reserved));

        QCOMPARE(gFiles->Count(), qint16(2));
        const FileRecord bolt = gFiles->Item(1);
        QCOMPARE(bolt->CheckedOutBy(), QStringLiteral("available"));
        QCOMPARE(bolt->CheckedOutTime(), QStringLiteral("available"));
        QCOMPARE(bolt->CheckedOutVersion(), QStringLiteral("available"));
        QCOMPARE(bolt->BrowserName(), QStringLiteral("Bolt M8"));
        QCOMPARE(bolt->FileName(), QStringLiteral("bolt.kpt"));
        QCOMPARE(bolt->FilePath(), tree.filePath("parts"));

        const FileRecord frame = gFiles->Item(2);
        QCOMPARE(frame->CheckedOutBy(), QStringLiteral("Mara Holm"));
        // The expected text comes from the reservation's own time, since a fresh clock reading
        // could fall in another second. The clock serves only for the check that the reservation
        // is under a minute old.
        const QDateTime since = gServer->Open(reserved)->ReservedTime();
        QVERIFY(qAbs(since.secsTo(QDateTime::currentDateTime())) < 60);
        QCOMPARE(frame->CheckedOutTime(), FixedLocaleTimeText(since));
        // One release ended a reservation, so the document is at its second version.
        QCOMPARE(frame->CheckedOutVersion(), QStringLiteral("2"));
        QCOMPARE(frame->BrowserName(), QStringLiteral("Main Frame"));
        QCOMPARE(frame->FileName(), QStringLiteral("frame.kam"));
        QCOMPARE(frame->FilePath(), tree.filePath("asm"));
    }

    void collectAssembly_data() {
        QTest::addColumn<QStringList>("documents");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QStringList>("records");
        QTest::newRow("a part without references")
            << QStringList{"p.kpt|Bolt|"} << "p.kpt" << QStringList{"p.kpt@."};
        // Repeated references are not merged: two files on disk give three records.
        QTest::newRow("an assembly listing a part twice")
            << QStringList{"a.kam|Frame|p.kpt,p.kpt", "p.kpt|Bolt|"} << "a.kam"
            << QStringList{"a.kam@.", "p.kpt@.", "p.kpt@."};
        // Relative references start from the assembly's folder, not from the tree's: from asm,
        // "../parts/q.kpt" leads to parts/q.kpt and "d.kdw" to asm/d.kdw.
        QTest::newRow("references in file order, relative and absolute")
            << QStringList{"asm/a.kam|Frame|../parts/q.kpt,$ROOT/p.kpt,d.kdw", "parts/q.kpt|Q|",
                           "p.kpt|P|", "asm/d.kdw|Sheet|"}
            << "asm/a.kam" << QStringList{"a.kam@asm", "q.kpt@parts", "p.kpt@.", "d.kdw@asm"};
        // The subassembly s.kam gets a record, but its own reference p.kpt does not.
        QTest::newRow("only direct references")
            << QStringList{"a.kam|Top|s.kam", "s.kam|Sub|p.kpt", "p.kpt|Bolt|"} << "a.kam"
            << QStringList{"a.kam@.", "s.kam@."};
        // Only a reference may be missing without an error; a chosen document that cannot be read
        // stops the collection.
        QTest::newRow("a reference that cannot be opened is left out")
            << QStringList{"a.kam|Frame|missing.kpt,p.kpt", "p.kpt|Bolt|"} << "a.kam"
            << QStringList{"a.kam@.", "p.kpt@."};
        // The chosen document is recorded once for itself and once as its own reference, and the
        // collection ends there.
        QTest::newRow("an assembly referencing itself")
            << QStringList{"a.kam|Frame|a.kam"} << "a.kam" << QStringList{"a.kam@.", "a.kam@."};
        QTest::newRow("a drawing is collected like an assembly")
            << QStringList{"d.kdw|Sheet|p.kpt", "p.kpt|Bolt|"} << "d.kdw"
            << QStringList{"d.kdw@.", "p.kpt@."};
    }

    void collectAssembly() {
        QFETCH(QStringList, documents);
        QFETCH(QString, chosen);
        QFETCH(QStringList, records);
        fixtures::Server server;
        QTemporaryDir tree;
        WriteTree(tree.path(), documents);
        CollectAssembly(tree.filePath(chosen));
        QCOMPARE(RecordPlaces(tree.path()), records);
    }

    void collectAssemblyNamesADocumentThatCannotBeRead_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("reason");
        // A null array means that no file is written at all, while the empty but non-null one in
        // the next row makes a file of zero bytes. The test tells them apart with isNull(), so
        // isEmpty() would not do.
        QTest::newRow("missing") << QByteArray() << "the file does not exist";
        QTest::newRow("empty") << QByteArray("") << "the file is empty";
        QTest::newRow("not a document") << QByteArray("PK\x03\x04 zip") << "binary data";
    }

    void collectAssemblyNamesADocumentThatCannotBeRead() {
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        fixtures::Server server;
        QTemporaryDir tree;
        const QString chosen = tree.filePath("frame.kam");
        if (!content.isNull()) {
            WriteBytes(chosen, content);
        }
        try {
            CollectAssembly(chosen);
            // QFAIL returns from the test function, so the checks after the try block run only
            // when the exception was caught.
            QFAIL("collecting a document that cannot be read went through");
        } catch (const CollectingStopped& error) {
            const QString message = QString::fromUtf8(error.what());
            QVERIFY2(message.startsWith("The document \"" + chosen + "\" could not be read"),
                     qPrintable(message));
            QVERIFY2(message.contains(reason), qPrintable(message));
        }
        QCOMPARE(gFiles->Count(), qint16(0));
    }

    void aFullListStopsAtTheFirstReferenceThatDoesNotFit() {
        fixtures::Server server;
        QTemporaryDir tree;
        WriteTree(tree.path(),
                  {"a.kam|Frame|p1.kpt,p2.kpt,p3.kpt", "p1.kpt|1|", "p2.kpt|2|", "p3.kpt|3|"});
        // Two places stay free: with 32765 records in the list, a.kam takes position 32766 and
        // p1.kpt 32767, so p2.kpt is the first that does not fit.
        fixtures::FillList(clsFiles::kMaxRecords - 2);
        try {
            CollectAssembly(tree.filePath("a.kam"));
            QFAIL("a full list took another record");
        } catch (const CollectingStopped& error) {
            const QString message = QString::fromUtf8(error.what());
            QVERIFY2(message.startsWith("The list is full: it holds 32767 documents"),
                     qPrintable(message));
            QVERIFY2(message.contains("stopped at \"" + tree.filePath("p2.kpt") + '"'),
                     qPrintable(message));
        }
        // Stopping takes nothing back: the assembly and the reference that still fitted remain as
        // the last two records.
        QCOMPARE(gFiles->Count(), qint16(clsFiles::kMaxRecords));
        QCOMPARE(gFiles->Item(clsFiles::kMaxRecords - 1)->FileName(), QStringLiteral("a.kam"));
        QCOMPARE(gFiles->Item(clsFiles::kMaxRecords)->FileName(), QStringLiteral("p1.kpt"));
    }
};

int main(int argc, char** argv) {
    // The locale is set before the application object exists. QTEST_MAIN would construct that
    // object itself, hence the handwritten main.
    UseFixedLocale();
    QCoreApplication application(argc, argv);
    FileProcessingTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fileprocessing.moc"
