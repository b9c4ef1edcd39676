#include <QTest>

#include "Tools.h"
#include "clsFiles.h"

namespace {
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
        files.Add(Record(name.section('@', 0, 0), name.section('@', 1)));
    }
    return files;
}
}  // namespace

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
        QVERIFY(record.IsCheckedOut());
    }

    void fieldsStoreTextsUnchanged() {
        clsFile record;
        record.SetCheckedOutBy(QStringLiteral(" Available "));
        record.SetBrowserName(QStringLiteral("  x  "));
        QCOMPARE(record.CheckedOutBy(), QStringLiteral(" Available "));
        QCOMPARE(record.BrowserName(), QStringLiteral("  x  "));
        QVERIFY(record.IsCheckedOut());
        record.SetCheckedOutBy(kAvailable);
        QVERIFY(!record.IsCheckedOut());
    }

    void search_data() {
        QTest::addColumn<QStringList>("records");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("removeFirst");  // position removed before searching, 0 none
        QTest::addColumn<int>("position");
        const QStringList three{"a.kpt@X", "B.kam@X", "a.kpt@Y"};
        QTest::newRow("empty collection") << QStringList{} << "a.kpt" << 0 << -1;
        QTest::newRow("first of two same names") << three << "a.kpt" << 0 << 1;
        QTest::newRow("letter case counts") << three << "A.KPT" << 0 << -1;
        QTest::newRow("after removing the first") << three << "a.kpt" << 1 << 2;
        QTest::newRow("no trimming") << three << " a.kpt" << 0 << -1;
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
        if (removeFirst > 0) {
            files.Remove(removeFirst);
        }
        QCOMPARE(files.Search(name), position);
    }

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
        QCOMPARE(files.Add(record), record);
        QCOMPARE(files.Count(), qint16(3));
        QCOMPARE(files.Item(3), record);
    }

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
        const FileRecord third = files.Item(3);
        files.Remove(2);
        QCOMPARE(files.Count(), qint16(2));
        QCOMPARE(files.Item(2), third);
    }

    void removePositionsTakesOutExactlyThose() {
        clsFiles files = Collection({"a", "b", "c", "d", "e"});
        files.RemovePositions({1, 3, 5});
        QCOMPARE(files.Count(), qint16(2));
        QCOMPARE(files.Item(1)->FileName(), QStringLiteral("b"));
        QCOMPARE(files.Item(2)->FileName(), QStringLiteral("d"));
        QVERIFY_THROWS_EXCEPTION(RecordsError, files.RemovePositions({3}));
        QCOMPARE(files.Count(), qint16(2));
    }

    void recordsAreShared() {
        clsFiles files = Collection({"a", "b"});
        files.Item(2)->SetCheckedOutBy(QStringLiteral("erik"));
        QCOMPARE(files.Item(2)->CheckedOutBy(), QStringLiteral("erik"));
    }

    void positionsOutsideRaiseAndChangeNothing_data() {
        QTest::addColumn<int>("position");
        QTest::newRow("zero") << 0;
        QTest::newRow("minus one from Search") << -1;
        QTest::newRow("past the end") << 3;
    }

    void positionsOutsideRaiseAndChangeNothing() {
        QFETCH(int, position);
        clsFiles files = Collection({"a", "b"});
        QVERIFY_THROWS_EXCEPTION(RecordsError, files.Item(position));
        QVERIFY_THROWS_EXCEPTION(RecordsError, files.Remove(position));
        QCOMPARE(files.Count(), qint16(2));
    }

    void collectionIsFullAt32767() {
        clsFiles files;
        for (int i = 0; i < clsFiles::kMaxRecords; ++i) {
            files.Add(Record("d.kpt"));
        }
        QCOMPARE(files.Count(), qint16(32767));
        QVERIFY(files.IsFull());
        try {
            files.Add(Record("one-more.kpt"));
            QFAIL("adding past the limit must raise");
        } catch (const RecordsError& error) {
            QVERIFY(QString::fromUtf8(error.what()).contains("full"));
        }
        QCOMPARE(files.Count(), qint16(32767));
    }

    void clearEmptiesAndIsHarmlessWhenEmpty() {
        clsFiles files = Collection({"a", "b", "c"});
        files.Clear();
        QCOMPARE(files.Count(), qint16(0));
        files.Clear();
        QCOMPARE(files.Count(), qint16(0));
    }

    void clearFileRecordsOnTheGlobal() {
        gFiles.reset();
        ClearFileRecords();  // before the collection exists: nothing happens
        gFiles = std::make_unique<clsFiles>(Collection({"a", "b", "c"}));
        ClearFileRecords();
        QCOMPARE(gFiles->Count(), qint16(0));
        ClearFileRecords();
        QCOMPARE(gFiles->Count(), qint16(0));
        gFiles.reset();
    }
};

QTEST_GUILESS_MAIN(RecordsTest)
#include "tst_records.moc"
