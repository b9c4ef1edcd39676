#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include "../support/SheetRows.h"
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
    // `cut` receives the cells the writer cut to fit.
    xlrdreadback::Result WriteAndRead(const WorkbookSheet& sheet, const QString& name,
                                      QList<WorkbookCell>* cut = nullptr) {
        const QString path = PathOf(name);
        try {
            const QList<WorkbookCell> cells = WriteWorkbook(path, sheet);
            if (cut) {
                *cut = cells;
            }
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

    void theSheetIsNamedActiveAndSelected_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("the report's") << QStringLiteral("Tessaly Summary");
        QTest::newRow("16-bit characters") << QString::fromUtf8("Übersicht € 表");
        QTest::newRow("31 characters") << QString(31, 'x');
    }

    void theSheetIsNamedActiveAndSelected() {
        QFETCH(QString, name);
        const SheetRows rows({kHeaders, {"available", "", "a.kpt"}});

        const xlrdreadback::Result read = WriteAndRead({name, rows}, "sheets.xls");
        QVERIFY(read.ok);
        QCOMPARE(read.log, QString());
        QCOMPARE(read.biffVersion, 80);
        QCOMPARE(read.sheets.size(), 1);
        QCOMPARE(read.sheets[0].name, name);
        QVERIFY(read.sheets[0].selected);
        QVERIFY(read.sheets[0].visible);
        QCOMPARE(read.sheets[0].cells, xlrdreadback::Padded(rows.Rows(), 6));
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
        // An empty cell inside a row and at its end, and the text twice, so that the shared
        // string is used by two cells.
        const SheetRows rows(
            {kHeaders, {text, "", text.chopped(1) + "2", text}, {"", text, "", "", ""}});
        const xlrdreadback::Result read = WriteAndRead({"Tessaly Summary", rows}, "cells.xls");
        QVERIFY(read.ok);
        QCOMPARE(read.log, QString());
        QCOMPARE(read.sheets.size(), 1);
        QCOMPARE(read.sheets[0].cells, xlrdreadback::Padded(rows.Rows(), 6));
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
        QList<QStringList> expected;
        for (qsizetype row = 0; row < texts.RowCount(); ++row) {
            expected.append({texts.Text(row, 0).toString(), texts.Text(row, 1).toString(),
                             texts.Text(row, 2).toString()});
        }
        const xlrdreadback::Result read = WriteAndRead({"Tessaly Summary", texts}, "places.xls");
        QVERIFY(read.ok);
        QCOMPARE(read.sheets[0].cells, expected);
        QCOMPARE(read.sheets[0].widths[0], ColumnWidthForDigits(8));  // "abcdefgh"
        QCOMPARE(read.sheets[0].widths[2], ColumnWidthForDigits(4));  // "same"
    }

    // Widths follow each column's longest text, header included, up to the format's limit.
    void columnWidths() {
        const QString cjk = QString::fromUtf8("設計図面設計図面設計");  // ten wide characters
        const SheetRows rows({{"Checked Out By", "B", "C", "D", "E"},
                              {"a", QString(40, 'b'), QString(300, 'c'), cjk, QString(20, 'e')},
                              {"bb", "b", "c", "d", QString(20, 'e')}});
        const xlrdreadback::Result read = WriteAndRead({"Tessaly Summary", rows}, "widths.xls");
        QVERIFY(read.ok);
        const QMap<int, int>& widths = read.sheets[0].widths;
        QCOMPARE(widths.size(), 5);
        QCOMPARE(widths[0], (14 * 7 + 5) * 256 / 7);  // the header is the longest text
        QCOMPARE(widths[1], (40 * 7 + 5) * 256 / 7);
        QCOMPARE(widths[2], 255 * 256);  // capped
        QCOMPARE(widths[3], widths[4]);  // ten wide characters take twenty digits
        QVERIFY(widths[4] > widths[0]);
        QVERIFY(widths[1] > widths[4]);
    }

    // Every length a column can show, from one digit to past the format's limit: each column as
    // wide as its text, never narrower than a shorter one's.
    void columnWidthsOfEveryLength() {
        QStringList texts;
        for (int chars = 1; chars <= kWorkbookMaxColumns; ++chars) {
            texts << QString(chars, 'x');
        }
        const SheetRows rows({texts});
        const xlrdreadback::Result read = WriteAndRead({"Tessaly Summary", rows}, "lengths.xls");
        QVERIFY(read.ok);
        const QMap<int, int>& widths = read.sheets[0].widths;
        QCOMPARE(widths.size(), kWorkbookMaxColumns);
        for (int column = 0; column < kWorkbookMaxColumns; ++column) {
            QCOMPARE(widths[column], ColumnWidthForDigits(column + 1));
            QVERIFY(column == 0 || widths[column] >= widths[column - 1]);
        }
    }

    // Strings of every length from 1 to 700, 8-bit and 16-bit by turns, and a few that span
    // several records, put string starts at every offset near the end of SST and CONTINUE
    // records.
    void stringsAcrossContinueRecords() {
        QList<QStringList> listed{kHeaders};
        for (int length = 1; length <= 700; ++length) {
            const QChar fill = length % 3 == 0 ? QChar(0x20AC) : QChar('a' + length % 26);
            QString text(length, fill);
            text[0] = QChar('A' + length % 26);
            listed.append({text, QString::number(length), kHeaders[length % 6]});
        }
        listed.append({QString(20000, QChar(0x4E2D)), QString(30000, 'z'),
                       QString(9000, QChar(0xE9)) + QString(9000, QChar(0x3042))});
        const SheetRows rows(listed);
        const xlrdreadback::Result read = WriteAndRead({"Tessaly Summary", rows}, "continue.xls");
        QVERIFY(read.ok);
        QCOMPARE(read.log, QString());
        QVERIFY2(read.continueRecords > 20, qPrintable(QString::number(read.continueRecords)));
        QVERIFY(read.longestRecord <= 8224);
        QCOMPARE(read.sheets[0].cells, xlrdreadback::Padded(listed, 6));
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
        const xlrdreadback::Result read =
            WriteAndRead({"Tessaly Summary", SheetRows(rows)}, "astral.xls");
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
        const SheetRows rows({kHeaders, {"a", "b", text, "d"}, {"after"}});

        QList<WorkbookCell> cut;
        const xlrdreadback::Result read = WriteAndRead({"Tessaly Summary", rows}, "long.xls", &cut);

        QVERIFY(read.ok);
        QCOMPARE(read.log, QString());
        const QList<QStringList> expected = {kHeaders, {"a", "b", written, "d"}, {"after"}};
        QCOMPARE(read.sheets[0].cells, xlrdreadback::Padded(expected, 6));
        QCOMPARE(cut.size(), text == written ? 0 : 1);
        if (!cut.isEmpty()) {
            QCOMPARE(cut[0].row, 1);
            QCOMPARE(cut[0].column, 2);
        }
    }

    // The largest list: 32,767 rows under the header, six columns, most texts unique, so that
    // the stream needs more FAT sectors than the header can list (DIFAT).
    void fullList() {
        QList<QStringList> listed{kHeaders};
        for (int i = 1; i <= 32767; ++i) {
            const QString n = QString::number(i);
            const bool reserved = i % 5 == 0;
            listed.append(
                {reserved ? "designer" + QString::number(i % 17) : "available",
                 reserved ? "2024-03-0" + QString::number(i % 9 + 1) + " 10:00:00" : "available",
                 "frame-part-" + n + ".kpt",
                 "/srv/designs/korvane/project-" + QString::number(i % 97) +
                     "/assemblies/frame-and-body/welded-subassembly-unit-" + n,
                 i % 7 == 0 ? QString::fromUtf8("Rahmenteil € ") + n
                            : "Frame part " + n + " (revision A)",
                 reserved ? QString::number(i % 40) : "available"});
        }
        const QString path = PathOf("full.xls");
        WriteWorkbook(path, {"Tessaly Summary", SheetRows(listed)});
        const QByteArray file = ReadAll(path);
        QVERIFY2(file.size() > 109 * 128 * 512, qPrintable(QString::number(file.size())));
        QVERIFY(HeaderU32(file, 0x48) > 0);  // DIFAT sectors in use

        const xlrdreadback::Result read = xlrdreadback::Read(path);
        QVERIFY2(read.ok, qPrintable(read.error));
        QCOMPARE(read.log, QString());
        QCOMPARE(read.sheets.size(), 1);
        QCOMPARE(read.sheets[0].cells.size(), 32768);
        QCOMPARE(read.sheets[0].cells, listed);
    }

    // A sheet the format cannot hold is refused before anything is written.
    void invalidWorkbooks_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("columns");
        QTest::newRow("empty name") << "" << 1 << 1;
        QTest::newRow("32 characters") << QString(32, 'n') << 1 << 1;
        QTest::newRow("slash") << "a/b" << 1 << 1;
        QTest::newRow("bracket") << "a[1]" << 1 << 1;
        QTest::newRow("too many rows") << "A" << kWorkbookMaxRows + 1 << 1;
        QTest::newRow("too many columns") << "A" << 1 << kWorkbookMaxColumns + 1;
    }

    void invalidWorkbooks() {
        QFETCH(QString, name);
        QFETCH(int, rows);
        QFETCH(int, columns);
        const QString path = PathOf("invalid.xls");
        QVERIFY_THROWS_EXCEPTION(
            WorkbookError,
            WriteWorkbook(path,
                          {name, SheetRows(QList<QStringList>(rows, QStringList(columns, "x")))}));
        QVERIFY(!QFileInfo::exists(path));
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

        const SheetRows listed(QList<QStringList>(rows, kHeaders));
        const QString path = PathOf(relativePath);
        try {
            WriteWorkbook(path, {"Tessaly Summary", listed});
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
        const SheetRows second({kHeaders, {"new", "row"}});
        WriteWorkbook(PathOf("again.xls"), {"Tessaly Summary", SheetRows({kHeaders, {"old"}})});
        const xlrdreadback::Result read = WriteAndRead({"Tessaly Summary", second}, "again.xls");
        QVERIFY(read.ok);
        QCOMPARE(read.sheets[0].cells, xlrdreadback::Padded(second.Rows(), 6));
        QCOMPARE(QDir(folder_.path()).entryList({".again*"}, QDir::Hidden | QDir::Files),
                 QStringList());
    }
};

QTEST_GUILESS_MAIN(tst_Workbook)
#include "tst_workbook.moc"
