#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include "../support/TestFiles.h"
#include "../support/XlrdReadBack.h"
#include "WorkbookWriter.h"

namespace {

const QStringList kHeaders = {"Checked Out By", "Checked Out Time", "File Name",
                              "File Path",      "Browser Name",     "Checked Out Version"};

quint32 HeaderU32(const QByteArray& file, int offset) {
    return qFromLittleEndian<quint32>(file.constData() + offset);
}

}  // namespace

class tst_Workbook : public QObject {
    Q_OBJECT

private:
    QTemporaryDir folder_;

    QString PathOf(const QString& name) const { return folder_.filePath(name); }

    // Writes the workbook and reads it back; fails the test when xlrd cannot read it cleanly.
    xlrdreadback::Result WriteAndRead(const Workbook& workbook, const QString& name) {
        const QString path = PathOf(name);
        try {
            WriteWorkbook(path, workbook);
        } catch (const WorkbookError& error) {
            qWarning() << "writing failed:" << error.what();
            return {};
        }
        xlrdreadback::Result result = xlrdreadback::Read(path);
        if (!result.ok) {
            qWarning().noquote() << "xlrd failed:" << result.error;
        }
        return result;
    }

private slots:
    void initTestCase() { QVERIFY(folder_.isValid()); }

    void sheetsAndActiveSheet_data() {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<int>("active");
        QTest::newRow("one sheet") << QStringList{"Tessaly Summary"} << 0;
        QTest::newRow("first of three") << QStringList{"Tessaly Summary", "Sheet1", "Sheet2"} << 0;
        QTest::newRow("middle of three") << QStringList{"Sheet1", "Tessaly Summary", "Sheet2"} << 1;
        QTest::newRow("last, 16-bit names")
            << QStringList{QString::fromUtf8("Übersicht €"), QString::fromUtf8("表"),
                           "Tessaly Summary"}
            << 2;
        QTest::newRow("31 characters") << QStringList{QString(31, 'x'), "Tessaly Summary"} << 1;
    }

    void sheetsAndActiveSheet() {
        QFETCH(QStringList, names);
        QFETCH(int, active);
        Workbook workbook;
        for (const QString& name : names) {
            workbook.sheets.append({name, {}});
        }
        workbook.sheets[active].rows = {kHeaders, {"available", "", "a.kpt"}};
        workbook.activeSheet = active;

        const xlrdreadback::Result read = WriteAndRead(workbook, "sheets.xls");
        QVERIFY(read.ok);
        QCOMPARE(read.log, QString());
        QCOMPARE(read.biffVersion, 80);
        QCOMPARE(read.sheets.size(), names.size());
        for (int i = 0; i < names.size(); ++i) {
            QCOMPARE(read.sheets[i].name, names[i]);
            QCOMPARE(read.sheets[i].selected, i == active);
            QCOMPARE(read.sheets[i].visible, i == active);
            QCOMPARE(read.sheets[i].cells.size(), i == active ? 2 : 0);
        }
        QCOMPARE(read.sheets[active].cells, xlrdreadback::Padded(workbook.sheets[active].rows, 6));
    }

    void cellsReadBack_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("ascii") << QString("C:/designs/Frame Assembly.kam");
        QTest::newRow("latin-1 only") << QString::fromUtf8("Gerät für Größe ÿ é");
        QTest::newRow("euro needs 16 bits") << QString::fromUtf8("Preis 5 € netto");
        QTest::newRow("cjk") << QString::fromUtf8("設計図面 部品.kpt");
        QTest::newRow("outside the basic plane") << QString::fromUtf8("pump 𝔸 🔧.kpt");
        QTest::newRow("separators and quotes") << QString("a|b \"c\" 'd' <e> & f");
        QTest::newRow("one character") << QString("x");
        QTest::newRow("longest cell text") << QString(kWorkbookMaxCellText, QChar(0x20AC));
    }

    void cellsReadBack() {
        QFETCH(QString, text);
        Workbook workbook;
        // An empty cell inside a row and at its end, and the text twice, so that the shared
        // string is used by two cells.
        workbook.sheets.append(
            {"Tessaly Summary",
             {kHeaders, {text, "", text.chopped(1) + "2", text}, {"", text, "", "", ""}}});
        const xlrdreadback::Result read = WriteAndRead(workbook, "cells.xls");
        QVERIFY(read.ok);
        QCOMPARE(read.log, QString());
        QCOMPARE(read.sheets.size(), 1);
        QCOMPARE(read.sheets[0].cells, xlrdreadback::Padded(workbook.sheets[0].rows, 6));
    }

    // Cells whose texts start at one place with different lengths, and equal texts that lie
    // apart, over enough rows that each repeats many times: every cell reads back as its own
    // text, each column as wide as its own longest.
    void textsSharingTheirPlace() {
        class PrefixTexts final : public WorkbookTexts {
        public:
            qsizetype RowCount() const override { return 300; }
            qsizetype ColumnCount(qsizetype) const override { return 3; }
            QStringView Text(qsizetype row, qsizetype column) const override {
                if (column == 2) {
                    return copies_.at(row % copies_.size());
                }
                return QStringView(whole_).first(1 + (row * (column + 1)) % whole_.size());
            }

        private:
            const QString whole_ = QStringLiteral("abcdefgh");
            const QStringList copies_ = {QString("same"), QString("sa") + "me",
                                         QString("sam") + "e"};
        };
        const PrefixTexts texts;
        Workbook workbook;
        workbook.sheets.append({"Tessaly Summary", {}, &texts});
        QList<QStringList> expected;
        for (qsizetype row = 0; row < texts.RowCount(); ++row) {
            expected.append({texts.Text(row, 0).toString(), texts.Text(row, 1).toString(),
                             texts.Text(row, 2).toString()});
        }
        const xlrdreadback::Result read = WriteAndRead(workbook, "places.xls");
        QVERIFY(read.ok);
        QCOMPARE(read.sheets[0].cells, expected);
        QCOMPARE(read.sheets[0].widths[0], WorkbookColumnWidth("abcdefgh"));
        QCOMPARE(read.sheets[0].widths[2], WorkbookColumnWidth("same"));
    }

    // Widths follow each column's longest text, header included, up to the format's limit.
    void columnWidths() {
        const QString cjk = QString::fromUtf8("設計図面設計図面設計");  // ten wide characters
        Workbook workbook;
        workbook.sheets.append({"Tessaly Summary",
                                {{"Checked Out By", "B", "C", "D", "E"},
                                 {"a", QString(40, 'b'), QString(300, 'c'), cjk, QString(20, 'e')},
                                 {"bb", "b", "c", "d", QString(20, 'e')}}});
        const xlrdreadback::Result read = WriteAndRead(workbook, "widths.xls");
        QVERIFY(read.ok);
        const QMap<int, int>& widths = read.sheets[0].widths;
        QCOMPARE(widths.size(), 5);
        QCOMPARE(widths[0], (14 * 7 + 5) * 256 / 7);  // the header is the longest text
        QCOMPARE(widths[1], (40 * 7 + 5) * 256 / 7);
        QCOMPARE(widths[2], 255 * 256);  // capped
        QCOMPARE(widths[3], widths[4]);  // ten wide characters take twenty digits
        QVERIFY(widths[4] > widths[0]);
        QVERIFY(widths[1] > widths[4]);
        for (int chars = 1; chars < 300; ++chars) {
            QVERIFY(WorkbookColumnWidth(QString(chars + 1, 'x')) >=
                    WorkbookColumnWidth(QString(chars, 'x')));
        }
    }

    // Strings of every length from 1 to 700, 8-bit and 16-bit by turns, and a few that span
    // several records, put string starts at every offset near the end of SST and CONTINUE
    // records.
    void stringsAcrossContinueRecords() {
        WorkbookSheet sheet{"Tessaly Summary", {kHeaders}};
        for (int length = 1; length <= 700; ++length) {
            const QChar fill = length % 3 == 0 ? QChar(0x20AC) : QChar('a' + length % 26);
            QString text(length, fill);
            text[0] = QChar('A' + length % 26);
            sheet.rows.append({text, QString::number(length), kHeaders[length % 6]});
        }
        sheet.rows.append({QString(20000, QChar(0x4E2D)), QString(30000, 'z'),
                           QString(9000, QChar(0xE9)) + QString(9000, QChar(0x3042))});
        Workbook workbook;
        workbook.sheets.append(sheet);
        const xlrdreadback::Result read = WriteAndRead(workbook, "continue.xls");
        QVERIFY(read.ok);
        QCOMPARE(read.log, QString());
        QVERIFY2(read.continueRecords > 20, qPrintable(QString::number(read.continueRecords)));
        QVERIFY(read.longestRecord <= 8224);
        QCOMPARE(read.sheets[0].cells, xlrdreadback::Padded(sheet.rows, 6));
    }

    // A character outside the Basic Multilingual Plane (two UTF-16 units) placed where a record
    // ends: after a string's header at the end of the SST record, and across the end of the
    // SST record and of a CONTINUE record. It must stay whole in one record.
    void astralCharactersAtRecordEnds_data() {
        QTest::addColumn<QList<QStringList>>("rows");
        const QString wrench = QString::fromUtf8("🔧");
        const QString euros = QString(4105, QChar(0x20AC));
        // The SST record holds 8,216 bytes of strings: its first string's header takes 3, so
        // 4,106 16-bit units fit behind it; a CONTINUE record holds 4,111 after its flags byte.
        QTest::newRow("across the end of the SST record")
            << QList<QStringList>{{euros + wrench + "tail"}};
        QTest::newRow("across the end of a CONTINUE record") << QList<QStringList>{
            {QString(4106 + 4110, QChar(0x20AC)) + wrench + QString(100, 'x')}};
        // 8,208 8-bit characters and their header leave 5 bytes: room for a header and one
        // 16-bit unit, not for a whole character of two.
        QTest::newRow("first character behind a header at the record's end")
            << QList<QStringList>{{QString(8208, 'a')}, {wrench + QString::fromUtf8("€")}};
    }

    void astralCharactersAtRecordEnds() {
        QFETCH(QList<QStringList>, rows);
        Workbook workbook;
        workbook.sheets.append({"Tessaly Summary", rows});
        const xlrdreadback::Result read = WriteAndRead(workbook, "astral.xls");
        QVERIFY(read.ok);
        QCOMPARE(read.log, QString());
        QVERIFY(read.continueRecords >= 1);
        QCOMPARE(read.sheets[0].cells, rows);
    }

    // A text longer than a cell holds is cut to the whole characters that fit; every other
    // cell is written as given, and the long cells are the ones reported.
    void longTextsAreCutToFit_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("written");
        const int most = kWorkbookMaxCellText;
        const QString wrench = QString::fromUtf8("🔧");
        QTest::newRow("one character too many") << QString(most + 1, 't') << QString(most, 't');
        QTest::newRow("16-bit, far too long")
            << QString(3 * most, QChar(0x4E2D)) << QString(most, QChar(0x4E2D));
        QTest::newRow("an astral character would be parted")
            << QString(most - 1, 'a') + wrench + "b" << QString(most - 1, 'a');
        QTest::newRow("an astral character just fits")
            << QString(most - 2, 'a') + wrench + "b" << QString(most - 2, 'a') + wrench;
        QTest::newRow("the most a cell holds is kept") << QString(most, 'm') << QString(most, 'm');
    }

    void longTextsAreCutToFit() {
        QFETCH(QString, text);
        QFETCH(QString, written);
        Workbook workbook;
        workbook.sheets.append({"Other", {{"before"}}});
        workbook.sheets.append({"Tessaly Summary", {kHeaders, {"a", "b", text, "d"}, {"after"}}});
        workbook.activeSheet = 1;

        const QList<WorkbookCell> long_ = WorkbookLongCells(workbook);
        const xlrdreadback::Result read = WriteAndRead(workbook, "long.xls");

        QVERIFY(read.ok);
        QCOMPARE(read.log, QString());
        QCOMPARE(read.sheets[0].cells, (QList<QStringList>{{"before"}}));
        const QList<QStringList> expected = {kHeaders, {"a", "b", written, "d"}, {"after"}};
        QCOMPARE(read.sheets[1].cells, xlrdreadback::Padded(expected, 6));
        QCOMPARE(long_.size(), text == written ? 0 : 1);
        if (!long_.isEmpty()) {
            QCOMPARE(long_[0].sheet, 1);
            QCOMPARE(long_[0].row, 1);
            QCOMPARE(long_[0].column, 2);
        }
    }

    // The largest list: 32,767 rows under the header, six columns, most texts unique, so that
    // the stream needs more FAT sectors than the header can list (DIFAT).
    void fullList() {
        WorkbookSheet sheet{"Tessaly Summary", {kHeaders}};
        for (int i = 1; i <= 32767; ++i) {
            const QString n = QString::number(i);
            const bool reserved = i % 5 == 0;
            sheet.rows.append(
                {reserved ? "designer" + QString::number(i % 17) : "available",
                 reserved ? "2024-03-0" + QString::number(i % 9 + 1) + " 10:00:00" : "available",
                 "frame-part-" + n + ".kpt",
                 "/srv/designs/korvane/project-" + QString::number(i % 97) +
                     "/assemblies/frame-and-body/welded-subassembly-unit-" + n,
                 i % 7 == 0 ? QString::fromUtf8("Rahmenteil € ") + n
                            : "Frame part " + n + " (revision A)",
                 reserved ? QString::number(i % 40) : "available"});
        }
        Workbook workbook;
        workbook.sheets.append(sheet);
        const QString path = PathOf("full.xls");
        WriteWorkbook(path, workbook);
        const QByteArray file = ReadAll(path);
        QVERIFY2(file.size() > 109 * 128 * 512, qPrintable(QString::number(file.size())));
        QVERIFY(HeaderU32(file, 0x48) > 0);  // DIFAT sectors in use

        const xlrdreadback::Result read = xlrdreadback::Read(path);
        QVERIFY2(read.ok, qPrintable(read.error));
        QCOMPARE(read.log, QString());
        QCOMPARE(read.sheets.size(), 1);
        QCOMPARE(read.sheets[0].cells.size(), 32768);
        QCOMPARE(read.sheets[0].cells, sheet.rows);
    }

    void invalidWorkbooks_data() {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<int>("active");
        QTest::addColumn<QString>("cellText");
        QTest::addColumn<int>("rows");
        QTest::newRow("no sheet") << QStringList{} << 0 << "x" << 1;
        QTest::newRow("active sheet missing") << QStringList{"A"} << 1 << "x" << 1;
        QTest::newRow("empty name") << QStringList{""} << 0 << "x" << 1;
        QTest::newRow("32 characters") << QStringList{QString(32, 'n')} << 0 << "x" << 1;
        QTest::newRow("slash") << QStringList{"a/b"} << 0 << "x" << 1;
        QTest::newRow("bracket") << QStringList{"a[1]"} << 0 << "x" << 1;
        QTest::newRow("same name twice") << QStringList{"Data", "DATA"} << 0 << "x" << 1;
        QTest::newRow("too many rows") << QStringList{"A"} << 0 << "x" << 65537;
    }

    void invalidWorkbooks() {
        QFETCH(QStringList, names);
        QFETCH(int, active);
        QFETCH(QString, cellText);
        QFETCH(int, rows);
        Workbook workbook;
        for (const QString& name : names) {
            workbook.sheets.append({name, QList<QStringList>(rows, {cellText})});
        }
        workbook.activeSheet = active;
        QVERIFY_THROWS_EXCEPTION(WorkbookError, BuildWorkbookFile(workbook));
    }

    // A failed write names the file and the reason and leaves what was there before.
    void writeFailures_data() {
        QTest::addColumn<QString>("relativePath");
        QTest::addColumn<int>("rows");
        QTest::newRow("folder is a file") << "plain-file/report.xls" << 1;
        QTest::newRow("name is a folder") << "a-folder" << 1;
        QTest::newRow("missing folder") << "no-such-folder/report.xls" << 1;
        QTest::newRow("more rows than a sheet holds") << "plain-file" << kWorkbookMaxRows + 1;
    }

    void writeFailures() {
        QFETCH(QString, relativePath);
        QFETCH(int, rows);
        QFile plain(PathOf("plain-file"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.write("unchanged");
        plain.close();
        QVERIFY(QDir(folder_.path()).mkpath("a-folder/inside"));

        Workbook workbook;
        workbook.sheets.append({"Tessaly Summary", QList<QStringList>(rows, kHeaders)});
        const QString path = PathOf(relativePath);
        try {
            WriteWorkbook(path, workbook);
            QFAIL("the write did not fail");
        } catch (const WorkbookError& error) {
            const QString message = QString::fromStdString(error.what());
            QVERIFY2(message.contains(path), qPrintable(message));
            QVERIFY2(message.size() > path.size() + 14, qPrintable(message));  // and a reason
        }
        QCOMPARE(ReadAll(PathOf("plain-file")), QByteArray("unchanged"));
        QVERIFY(QDir(PathOf("a-folder/inside")).exists());
    }

    void replacesAnEarlierFile() {
        Workbook first;
        first.sheets.append({"Tessaly Summary", {kHeaders, {"old"}}});
        Workbook second;
        second.sheets.append({"Tessaly Summary", {kHeaders, {"new", "row"}}});
        WriteWorkbook(PathOf("again.xls"), first);
        const xlrdreadback::Result read = WriteAndRead(second, "again.xls");
        QVERIFY(read.ok);
        QCOMPARE(read.sheets[0].cells, xlrdreadback::Padded(second.sheets[0].rows, 6));
        QCOMPARE(QDir(folder_.path()).entryList({".again*"}, QDir::Hidden | QDir::Files),
                 QStringList());
    }
};

QTEST_GUILESS_MAIN(tst_Workbook)
#include "tst_workbook.moc"
