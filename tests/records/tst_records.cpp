/*
 * Checks an ordered collection of shared file records whose positions count from 1. The two
 * helpers build records and collections from short names; the tests then search, add, remove and
 * compact, and compare positions, counts and texts. A search without a match gives -1, while a
 * position outside the collection raises RecordsError and leaves the count as it was. Two tests
 * with random input hold FirstRecordsOf against a slow double loop that spells out the rule. Apart
 * from the test of the global gFiles, each test works on collections of its own.
 */
#include <QRandomGenerator>
#include <QTest>
#include <algorithm>
#include <random>

#include "Tools.h"
#include "clsFiles.h"

namespace {
// Sets only name and folder, so reservation and browser name stay empty as in a new record. The
// result is a shared pointer: what the collection holds and what the test keeps are one object.
FileRecord Record(const QString& fileName, const QString& filePath = QStringLiteral("/x")) {
    auto record = std::make_shared<clsFile>();
    record->SetFileName(fileName);
    record->SetFilePath(filePath);
    return record;
}

// Collection of the records named, in order; "name@folder" gives a folder.
clsFiles Collection(const QStringList& names) {
    clsFiles files;
    for (const QString& name : names) {
        // The name is the text before the first '@', the folder all that follows it: "a.kpt@X"
        // gives "a.kpt" and "X". Without an '@' the folder is passed as an empty text, so the
        // default "/x" of Record does not apply here.
        files.Add(Record(name.section('@', 0, 0), name.section('@', 1)));
    }
    return files;
}
}  // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// slot of the same name. A failing check returns from its slot at once, so the lines after it do
// not run.
class RecordsTest : public QObject {
    Q_OBJECT
private slots:
    void newRecordHoldsSixEmptyTexts() {
        const clsFile record;
        for (const QString& field :
             {record.CheckedOutBy(), record.CheckedOutTime(), record.CheckedOutVersion(),
              record.BrowserName(), record.FileName(), record.FilePath()}) {
            QVERIFY(field.isEmpty());
        }
        // Empty texts do not mean free: a record counts as checked out until it carries the mark
        // of a free document.
        QVERIFY(record.IsCheckedOut());
    }

    void fieldsStoreTextsUnchanged() {
        clsFile record;
        // The three values are who, time and version, in that order; the empty braces leave the
        // last two empty.
        record.SetReservation({QStringLiteral(" Available "), {}, {}});
        record.SetBrowserName(QStringLiteral("  x  "));
        QCOMPARE(record.CheckedOutBy(), QStringLiteral(" Available "));
        QCOMPARE(record.BrowserName(), QStringLiteral("  x  "));
        QVERIFY(record.IsCheckedOut());
        record.SetReservation({kFreeDocumentMark, {}, {}});
        QVERIFY(!record.IsCheckedOut());
    }

    void search_data() {
        QTest::addColumn<QStringList>("records");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("removeFirst");  // position removed before searching, 0 none
        QTest::addColumn<int>("position");
        // The same name stands at positions 1 and 3 in different folders, so a search by name
        // alone has to settle on the first.
        const QStringList three{"a.kpt@X", "B.kam@X", "a.kpt@Y"};
        QTest::newRow("empty collection") << QStringList{} << "a.kpt" << 0 << -1;
        QTest::newRow("first of two same names") << three << "a.kpt" << 0 << 1;
        QTest::newRow("letter case counts") << three << "A.KPT" << 0 << -1;
        // With position 1 gone, "a.kpt@Y" moves from 3 to 2, and that is where the search must
        // find it.
        QTest::newRow("after removing the first") << three << "a.kpt" << 1 << 2;
        QTest::newRow("no trimming") << three << " a.kpt" << 0 << -1;
        // An empty text is compared like any other name; it must not match everything.
        QTest::newRow("empty text, none empty") << three << "" << 0 << -1;
        QTest::newRow("empty text finds empty name")
            << QStringList{"a.kpt", "", "c.kdw"} << "" << 0 << 2;
    }

    void search() {
        QFETCH(QStringList, records);
        QFETCH(QString, name);
        QFETCH(int, removeFirst);
        QFETCH(int, position);
        clsFiles files = Collection(records);
        // Positions start at 1, so 0 is free to mean that nothing is removed.
        if (removeFirst > 0) {
            files.Remove(removeFirst);
        }
        QCOMPARE(files.Search(name), position);
    }

    // Both texts must match in one record. For folder "Y" the search has to pass over position 1,
    // which has the right name but the wrong folder, and go on to 3.
    void searchInFolderNeedsNameAndFolder() {
        clsFiles files = Collection({"a.kpt@X", "B.kam@X", "a.kpt@Y"});
        QCOMPARE(files.SearchInFolder("a.kpt", "Y"), 3);
        QCOMPARE(files.SearchInFolder("a.kpt", "X"), 1);
        QCOMPARE(files.SearchInFolder("a.kpt", "Z"), -1);
        QCOMPARE(files.SearchInFolder("A.kpt", "X"), -1);
    }

    void addReturnsTheRecordAndAppendsIt() {
        clsFiles files = Collection({"a.kpt", "b.kpt"});
        const FileRecord record = Record("c.kpt");
        // Comparing shared pointers compares addresses, so this asks for the very object passed
        // in, not for an equal copy.
        QCOMPARE(files.Add(record), record);
        QCOMPARE(files.Count(), qint16(3));
        QCOMPARE(files.Item(3), record);
    }

    // Adding does not look for duplicates. Both positions then hold one object, so a change made
    // through either shows in both.
    void sameRecordMayBeAddedTwice() {
        clsFiles files;
        const FileRecord record = Record("a.kpt");
        files.Add(record);
        files.Add(record);
        QCOMPARE(files.Count(), qint16(2));
        QCOMPARE(files.Item(1), files.Item(2));
    }

    void removeMovesLaterRecordsUp() {
        clsFiles files = Collection({"a", "b", "c"});
        // Taken before the removal, because afterwards there is no position 3 to ask for.
        const FileRecord third = files.Item(3);
        files.Remove(2);
        QCOMPARE(files.Count(), qint16(2));
        QCOMPARE(files.Item(2), third);
    }

    void removePositionsTakesOutExactlyThose() {
        clsFiles files = Collection({"a", "b", "c", "d", "e"});
        // The positions all refer to the collection as it was before the call. Removed singly in
        // this order, 1 would take "a", 3 would then take "d" instead of "c", and 5 would lie past
        // the end.
        files.RemovePositions({1, 3, 5});
        QCOMPARE(files.Count(), qint16(2));
        QCOMPARE(files.Item(1)->FileName(), QStringLiteral("b"));
        QCOMPARE(files.Item(2)->FileName(), QStringLiteral("d"));
        // Two records are left, so 3 is now outside; the call must raise without removing
        // anything.
        QVERIFY_THROWS_EXCEPTION(RecordsError, files.RemovePositions({3}));
        QCOMPARE(files.Count(), qint16(2));
    }

    void recordsAreShared() {
        clsFiles files = Collection({"a", "b"});
        // Item hands out the collection's own record, so the change must show when the same
        // position is asked for again.
        files.Item(2)->SetReservation({QStringLiteral("erik"), {}, {}});
        QCOMPARE(files.Item(2)->CheckedOutBy(), QStringLiteral("erik"));
    }

    void positionsOutsideRaiseAndChangeNothing_data() {
        QTest::addColumn<int>("position");
        QTest::newRow("zero") << 0;
        // Search gives -1 when it finds nothing; using that result unchecked must raise rather
        // than reach some record.
        QTest::newRow("minus one from Search") << -1;
        QTest::newRow("past the end") << 3;
    }

    // The collection has two records, so 3 is the first position past its end. One count at the
    // end covers both calls.
    void positionsOutsideRaiseAndChangeNothing() {
        QFETCH(int, position);
        clsFiles files = Collection({"a", "b"});
        QVERIFY_THROWS_EXCEPTION(RecordsError, files.Item(position));
        QVERIFY_THROWS_EXCEPTION(RecordsError, files.Remove(position));
        QCOMPARE(files.Count(), qint16(2));
    }

    void collectionIsFullAt32767() {
        clsFiles files;
        // The limit is the largest value a qint16 can hold; one record more could not be counted
        // in that type.
        for (int i = 0; i < clsFiles::kMaxRecords; ++i) {
            files.Add(Record("d.kpt"));
        }
        QCOMPARE(files.Count(), qint16(32767));
        QVERIFY(files.IsFull());
        // Caught by hand because the text of the error is checked as well. QFAIL is reached only
        // if Add returns normally.
        try {
            files.Add(Record("one-more.kpt"));
            QFAIL("adding past the limit must raise");
        } catch (const RecordsError& error) {
            QVERIFY(QString::fromUtf8(error.what()).contains("full"));
        }
        QCOMPARE(files.Count(), qint16(32767));
    }

    // Records that share equal texts keep exactly their own values, also where texts differ only
    // in letter case or a trailing separator, and a later change of one leaves the others alone.
    void addedRecordsKeepTheirExactTexts() {
        const QStringList by{"available", "Available", "erik", "available"};
        // The first and last records share all their texts except the file name. "/p/" and "/P"
        // come close to "/p" but must not be merged with it.
        const QStringList folder{"/p", "/p/", "/P", "/p"};
        clsFiles files;
        for (qsizetype i = 0; i < by.size(); ++i) {
            FileRecord record = Record(QStringLiteral("n%1.kpt").arg(i), folder[i]);
            record->SetReservation({by[i], by[i], by[i]});
            record->SetBrowserName(folder[i]);
            files.Add(record);
        }
        // The first record is changed after all were added. The fourth had the same folder and
        // reservation, so it would show the new values if the two shared more than unchanged text.
        files.Item(1)->SetFilePath(QStringLiteral("/changed"));
        files.Item(1)->SetReservation({QStringLiteral("mara"), by[0], by[0]});
        for (int i = 0; i < by.size(); ++i) {
            const FileRecord record = files.Item(i + 1);
            // Only the name and folder of the first record were replaced; its time, version and
            // browser name still have to match the lists.
            const QString expectedBy = i == 0 ? QStringLiteral("mara") : by[i];
            const QString expectedFolder = i == 0 ? QStringLiteral("/changed") : folder[i];
            QCOMPARE(record->CheckedOutBy(), expectedBy);
            QCOMPARE(record->CheckedOutTime(), by[i]);
            QCOMPARE(record->CheckedOutVersion(), by[i]);
            QCOMPARE(record->BrowserName(), folder[i]);
            QCOMPARE(record->FileName(), QStringLiteral("n%1.kpt").arg(i));
            QCOMPARE(record->FilePath(), expectedFolder);
        }
    }

    // Compacting keeps every record's texts in their order; a record held elsewhere stays that
    // very record; the repeated texts are shared again, also with records added afterwards.
    void compactKeepsEveryRecordAndItsTexts() {
        const QStringList by{"available", "erik", "available", "erik", "mara"};
        const QStringList folder{"/p", "/q", "/p", "/p", "/q"};
        clsFiles files;
        for (qsizetype i = 0; i < by.size(); ++i) {
            FileRecord record = Record(QStringLiteral("n%1.kpt").arg(i), folder[i]);
            // Joining the texts makes a new buffer for each record, so equal times can share one
            // later only through the collection's doing.
            record->SetReservation({by[i], by[i] + " time", {}});
            record->SetBrowserName("Part " + QString::number(i));
            files.Add(record);
        }
        // A second owner outside the collection. Were Compact to put a copy in its place, changes
        // made through this pointer would no longer reach the collection.
        const FileRecord held = files.Item(2);

        files.Compact();

        QCOMPARE(files.Count(), qint16(by.size()));
        for (int i = 0; i < by.size(); ++i) {
            const FileRecord record = files.Item(i + 1);
            QCOMPARE(record->CheckedOutBy(), by[i]);
            QCOMPARE(record->CheckedOutTime(), by[i] + " time");
            QCOMPARE(record->CheckedOutVersion(), QString());
            QCOMPARE(record->BrowserName(), "Part " + QString::number(i));
            QCOMPARE(record->FileName(), QStringLiteral("n%1.kpt").arg(i));
            QCOMPARE(record->FilePath(), folder[i]);
        }
        QCOMPARE(files.Item(2), held);
        held->SetReservation({QStringLiteral("nils"), held->CheckedOutTime(), {}});
        QCOMPARE(files.Item(2)->CheckedOutBy(), QStringLiteral("nils"));
        // Equal addresses show that both texts use one buffer, which comparing the texts could not
        // tell. Records 1 and 4 are both in "/p", and records 1 and 3 both have "available time".
        QCOMPARE(files.Item(4)->FilePath().constData(), files.Item(1)->FilePath().constData());
        QCOMPARE(files.Item(3)->CheckedOutTime().constData(),
                 files.Item(1)->CheckedOutTime().constData());
        files.Add(Record(QStringLiteral("late.kpt"), QStringLiteral("/p")));
        // The late record is the sixth, and its "/p" came from a separate literal; the same
        // address means that Add found the text already held.
        QCOMPARE(files.Item(6)->FilePath().constData(), files.Item(1)->FilePath().constData());
    }

    // Against the rule it stands for: each document, in turn, takes the first record of its name
    // and folder that is still there. Few names in few folders, so that documents repeat, share
    // names across folders, and are named more often than they have records, or not at all.
    void firstRecordsOfDocumentsNamedOneByOne() {
        // The fixed seed gives the same numbers on every run, so a failing round can be repeated.
        QRandomGenerator random(15);
        for (int round = 0; round < 20; ++round) {
            // The upper bound is excluded, so there are 1 to 400 names; with four folders, a round
            // with one name has at most four different documents.
            const int names = 1 + random.bounded(400);
            const auto document = [&] {
                return std::pair{QStringLiteral("n%1.kpt").arg(random.bounded(names)),
                                 QStringLiteral("/f%1").arg(random.bounded(4))};
            };
            clsFiles files;
            std::vector<std::pair<QString, QString>> records;
            // The count is drawn once, from 0 to 2999, so an empty collection is a possible case
            // too.
            for (int i = random.bounded(3000); i > 0; --i) {
                records.push_back(document());
                files.Add(Record(records.back().first, records.back().second));
            }
            std::vector<std::pair<QString, QString>> named;
            for (int i = random.bounded(3000); i > 0; --i) {
                named.push_back(document());
            }

            std::vector<qint32> expected;
            // Marks the records already taken. If one document stands at positions 1 and 3 and is
            // named three times, the first naming takes 1, the second 3, and the third finds
            // nothing and adds no position.
            std::vector<bool> gone(records.size());
            for (const auto& [name, folder] : named) {
                for (size_t i = 0; i < records.size(); ++i) {
                    if (!gone[i] && records[i] == std::pair{name, folder}) {
                        gone[i] = true;
                        expected.push_back(static_cast<qint32>(i + 1));
                        break;
                    }
                }
            }
            // The positions were gathered in the order of naming, but FirstRecordsOf is expected
            // to give them ascending.
            std::sort(expected.begin(), expected.end());

            std::vector<DocumentName> documents;
            for (const auto& [name, folder] : named) {
                // A DocumentName only views its texts. The bindings refer to the elements of the
                // list itself, which outlives the documents.
                documents.push_back({name, folder});
            }
            QCOMPARE(files.FirstRecordsOf(documents), expected);
        }
    }

    // Rows name their documents by the records' own texts. Deleting every row, and rows of
    // records that repeat a document, in any order, some named twice or by a copy of the text:
    // the records that go are still those of the rule, the first ones of each document.
    void firstRecordsOfRowsThatShareTheRecordsTexts() {
        QRandomGenerator random(17);
        for (int round = 0; round < 40; ++round) {
            const int names = 1 + random.bounded(300);
            clsFiles files;
            // At least one record, because front and back are used below and need a list that is
            // not empty.
            for (int i = 1 + random.bounded(2000); i > 0; --i) {
                files.Add(Record(QStringLiteral("n%1.kpt").arg(random.bounded(names)),
                                 QStringLiteral("/f%1").arg(random.bounded(3))));
            }
            std::vector<FileRecord> named;  // each record once, in a shuffled order
            for (qint32 position = 1; position <= files.Count(); ++position) {
                named.push_back(files.Item(position));
            }
            std::shuffle(named.begin(), named.end(), random);
            // Forty rounds give each kind ten turns.
            const int kind = round % 4;  // all; one left out; one named twice; one by a copy
            if (kind == 1) {
                // Which record stays depends on the document, not on the row left out: with equal
                // records at 2 and 7 and the row of 2 left out, naming 7 takes position 2, and 7
                // remains.
                named.pop_back();
            }
            std::vector<QString> copies;  // kept alive while the views point into them
            std::vector<DocumentName> documents;
            for (const FileRecord& record : named) {
                documents.push_back({record->FileName(), record->FilePath()});
            }
            if (kind == 2) {
                // Every record is already named once, so this extra naming finds none left and
                // must add no position.
                documents.push_back(documents.front());
            } else if (kind == 3) {
                // Building a QString from pointer and length copies the characters. The text is
                // equal but lies at another address, so a comparison by address alone would miss
                // it.
                copies = {
                    QString(named.back()->FileName().constData(), named.back()->FileName().size()),
                    QString(named.back()->FilePath().constData(), named.back()->FilePath().size())};
                documents.back() = {copies[0], copies[1]};
            }

            std::vector<qint32> expected;
            std::vector<bool> gone(size_t(files.Count()));
            for (const DocumentName& document : documents) {
                for (qint32 position = 1; position <= files.Count(); ++position) {
                    const FileRecord record = files.Item(position);
                    // Compares the characters, so a copied text matches as well as the record's
                    // own.
                    if (!gone[size_t(position - 1)] && record->FileName() == document.fileName &&
                        record->FilePath() == document.filePath) {
                        gone[size_t(position - 1)] = true;
                        expected.push_back(position);
                        break;
                    }
                }
            }
            std::sort(expected.begin(), expected.end());
            QCOMPARE(files.FirstRecordsOf(documents), expected);
        }
    }

    void clearEmptiesAndIsHarmlessWhenEmpty() {
        clsFiles files = Collection({"a", "b", "c"});
        files.Clear();
        QCOMPARE(files.Count(), qint16(0));
        files.Clear();
        QCOMPARE(files.Count(), qint16(0));
    }

    void clearFileRecordsOnTheGlobal() {
        // Starts from a missing collection, whatever an earlier test left behind.
        gFiles.reset();
        ClearFileRecords();  // before the collection exists: nothing happens
        gFiles = std::make_unique<clsFiles>(Collection({"a", "b", "c"}));
        ClearFileRecords();
        // Clearing empties the collection but keeps it in place, so the pointer can still be used.
        QCOMPARE(gFiles->Count(), qint16(0));
        ClearFileRecords();
        QCOMPARE(gFiles->Count(), qint16(0));
        gFiles.reset();
    }
};

// The main function made here needs no display. The moc include after it is required because the
// class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(RecordsTest)
#include "tst_records.moc"
