// Workbooks written by the report code and read back by readers we did not write: xlrd over rows
// of random Unicode text, and Gnumeric and LibreOffice over the largest list with emoji in its
// names. Every cell must come back exactly as the list shows it.

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>
#include <array>
#include <random>

#include "../support/ShownHeaders.h"
#include "../support/TableReadBack.h"
#include "../support/XlrdReadBack.h"
#include "FileFormats.h"
#include "ListView.h"
#include "WorkbookWriter.h"

namespace {

using tablereadback::FirstDifference;
using tablereadback::ReadCsv;
using tablereadback::Rows;
using tablereadback::Run;

struct CharacterRange {
    char32_t first;
    char32_t last;
};

// 8-bit texts hold Latin-1 only; 16-bit ones add the rest of the Basic Multilingual Plane; the
// astral kind adds characters of two UTF-16 units, combining marks and joiners between them.
constexpr std::array kEightBit = {CharacterRange{0x20, 0x7E}, CharacterRange{0xA0, 0xFF}};
constexpr std::array kSixteenBit = {CharacterRange{0x20, 0x7E},     CharacterRange{0xC0, 0x17F},
                                    CharacterRange{0x300, 0x36F},   CharacterRange{0x391, 0x3C9},
                                    CharacterRange{0x410, 0x44F},   CharacterRange{0x20AC, 0x20AC},
                                    CharacterRange{0x4E00, 0x9FFF}, CharacterRange{0xAC00, 0xD7A3}};
constexpr std::array kAstral = {CharacterRange{0x1F300, 0x1F64F}, CharacterRange{0x1F900, 0x1F9FF},
                                CharacterRange{0x1D400, 0x1D7FF}, CharacterRange{0x20000, 0x2A6DF},
                                CharacterRange{0x10000, 0x1007F}, CharacterRange{0x300, 0x36F},
                                CharacterRange{0x200D, 0x200D},   CharacterRange{0x61, 0x7A},
                                CharacterRange{0x4E00, 0x4E80}};

// UTF-16 lengths around the places where the string table's records end: half a record of
// 16-bit units, a whole record of 8-bit ones, two records, and the most a cell holds.
constexpr std::array kBoundaryLengths = {4106, 4111, 8208, 8216, 8223, 16439, 16446, 32767};

// Cell texts drawn from one seed. Long texts are rationed so that a sheet of 32,767 rows stays a
// file of some megabytes.
class RandomTexts {
public:
    explicit RandomTexts(quint32 seed) : random_(seed) {}

    QString Next() {
        const int kind = Pick(0, 99);
        if (kind < 4) {
            return {};
        }
        if (kind < 12) {
            return QStringLiteral("available");
        }
        const int length = Length();
        if (kind < 40) {
            return Text(kEightBit, length);
        }
        if (kind < 70) {
            return Text(kSixteenBit, length);
        }
        return Text(kAstral, length);
    }

private:
    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    int Length() {
        const int choice = Pick(0, 999);
        if (choice < 15 && longUnitsLeft_ > 0) {
            const int length =
                qMin(kBoundaryLengths[size_t(Pick(0, kBoundaryLengths.size() - 1))] + Pick(-3, 3),
                     kWorkbookMaxCellText);
            longUnitsLeft_ -= length;
            return length;
        }
        return choice < 800 ? Pick(1, 24) : Pick(25, 400);
    }

    template <size_t N>
    QString Text(const std::array<CharacterRange, N>& ranges, int length) {
        QString text;
        text.reserve(length + 1);
        while (text.size() < length) {
            const CharacterRange range = ranges[size_t(Pick(0, int(N) - 1))];
            const char32_t character =
                range.first + char32_t(Pick(0, int(range.last - range.first)));
            text.append(QString::fromUcs4(&character, 1));
        }
        if (text.size() > length) {
            text.chop(2);  // the last character was a pair that went one unit past the length
        }
        return text;
    }

    std::mt19937 random_;
    qsizetype longUnitsLeft_ = 3'000'000;
};

Rows RandomRows(quint32 seed, int count) {
    RandomTexts texts(seed);
    Rows rows;
    rows.reserve(count);
    for (int r = 0; r < count; ++r) {
        QStringList row;
        for (int c = 0; c < 6; ++c) {
            row.append(texts.Next());
        }
        rows.append(row);
    }
    return rows;
}

// The largest list, its names full of emoji and other characters of two UTF-16 units.
Rows EmojiRows() {
    static const QStringList kEmoji = {QString::fromUtf8("🔧"), QString::fromUtf8("🚀"),
                                       QString::fromUtf8("😀"), QString::fromUtf8("🔩"),
                                       QString::fromUtf8("𝔸"), QString::fromUtf8("𠀋")};
    Rows rows;
    for (int i = 1; i <= 32767; ++i) {
        const QString n = QString::number(i);
        const QString emoji = kEmoji[i % kEmoji.size()] + kEmoji[(i / 7) % kEmoji.size()];
        const bool reserved = i % 5 == 0;
        rows.append(
            {reserved ? QString::fromUtf8("Jürgen ") + kEmoji[i % 4] : "available",
             reserved ? "2024-03-0" + QString::number(i % 9 + 1) + " 10:00:00" : "available",
             "pump " + QString(i % 13, '-') + emoji + " " + n + ".kpt",
             "/designs/" + kEmoji[i % 3] + "/assemblies/unit-" + n,
             QString::fromUtf8("Pumpe € ") + n + " " + emoji + QString(i % 5, '~'),
             reserved ? QString::number(i % 40) : "available"});
    }
    return rows;
}

}  // namespace

class tst_WorkbookReaders : public QObject {
    Q_OBJECT

private:
    QTemporaryDir folder_;

    // The rows saved as a workbook through the report code, headers first as the report writes
    // them, and the path of the file.
    QString SaveThroughReport(const Rows& rows, const QString& name) {
        QWidget window;
        ListView list(&window);
        list.SetColumns(kShownHeaders, {1800, 3000, 2400, 2400, 2400, 1200});
        std::vector<ListItem> items;
        items.reserve(size_t(rows.size()));
        for (const QStringList& row : rows) {
            ListItem item;
            item.key = QStringLiteral("A%1").arg(items.size() + 1);
            item.text = row.value(0);
            for (int k = 0; k < 5; ++k) {
                item.subItems[k] = row.value(k + 1);
            }
            items.push_back(std::move(item));
        }
        list.AddItems(std::move(items));
        const QString path = folder_.filePath(name);
        const QList<WorkbookCell> cut = WriteSpreadsheetReport(window, list, path);
        return cut.isEmpty() ? path : QString();  // no text here is too long for a cell
    }

private slots:
    void initTestCase() { QVERIFY(folder_.isValid()); }

    // A fixed seed per row, so that a failure can be run again; KT_WORKBOOK_SEED adds a row of
    // its own (with KT_WORKBOOK_ROWS rows, 32,767 unless set).
    void randomUnicodeRowsReadBackByXlrd_data() {
        QTest::addColumn<quint32>("seed");
        QTest::addColumn<int>("rows");
        QTest::newRow("seed 1, 400 rows") << 1u << 400;
        QTest::newRow("seed 20240301, 4000 rows") << 20240301u << 4000;
        QTest::newRow("seed 7, 32767 rows") << 7u << 32767;
        bool given = false;
        const quint32 seed = qEnvironmentVariable("KT_WORKBOOK_SEED").toUInt(&given);
        if (given) {
            const int rows = qEnvironmentVariableIntValue("KT_WORKBOOK_ROWS");
            QTest::addRow("seed %u from KT_WORKBOOK_SEED", seed) << seed << (rows ? rows : 32767);
        }
    }

    void randomUnicodeRowsReadBackByXlrd() {
        QFETCH(quint32, seed);
        QFETCH(int, rows);
        qInfo("seed %u, %d rows (KT_WORKBOOK_SEED=%u KT_WORKBOOK_ROWS=%d runs it again)", seed,
              rows, seed, rows);
        const Rows written = RandomRows(seed, rows);
        const QString path = SaveThroughReport(written, QStringLiteral("random-%1.xls").arg(seed));
        QVERIFY(!path.isEmpty());

        const xlrdreadback::Result read = xlrdreadback::Read(path);
        QVERIFY2(read.ok, qPrintable(QStringLiteral("seed %1: %2").arg(seed).arg(read.error)));
        QCOMPARE(read.log, QString());
        QCOMPARE(read.sheets.size(), 1);
        const QString difference =
            FirstDifference(xlrdreadback::Padded(Rows{kShownHeaders} + written, 6),
                            xlrdreadback::Padded(read.sheets[0].cells, 6));
        QVERIFY2(difference.isEmpty(),
                 qPrintable(QStringLiteral("seed %1: %2").arg(seed).arg(difference)));
    }

    // Gnumeric's ssconvert and LibreOffice each turn the largest list with emoji names into CSV.
    void emojiNamesReadBackByGnumericAndLibreOffice() {
        for (const char* program : {"ssconvert", "soffice"}) {
            QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty(),
                     qPrintable(QStringLiteral("%1 is missing: scripts/install-deps.sh installs it")
                                    .arg(program)));
        }
        const Rows expected = Rows{kShownHeaders} + EmojiRows();
        const QString path = SaveThroughReport(EmojiRows(), QStringLiteral("emoji.xls"));
        QVERIFY(!path.isEmpty());

        const QString gnumericCsv = folder_.filePath(QStringLiteral("gnumeric.csv"));
        const QString gnumericError =
            Run(QStringLiteral("ssconvert"),
                {QStringLiteral("--import-type=Gnumeric_Excel:excel"),
                 QStringLiteral("--export-type=Gnumeric_stf:stf_csv"), path, gnumericCsv});
        QVERIFY2(gnumericError.isEmpty(), qPrintable(gnumericError));
        const QString gnumericDifference = FirstDifference(expected, ReadCsv(gnumericCsv));
        QVERIFY2(gnumericDifference.isEmpty(), qPrintable("Gnumeric: " + gnumericDifference));

        QString officeError;
        const QString officeCsv =
            tablereadback::LibreOfficeCsv(path, QString(), folder_.path(), officeError);
        QVERIFY2(officeError.isEmpty(), qPrintable(officeError));
        const QString officeDifference = FirstDifference(expected, ReadCsv(officeCsv));
        QVERIFY2(officeDifference.isEmpty(), qPrintable("LibreOffice: " + officeDifference));
    }
};

QTEST_MAIN(tst_WorkbookReaders)
#include "tst_workbookreaders.moc"
