// Names that are not UTF-8, on the whole road in the real window: a tree whose files and folders
// carry Latin-1 bytes, lone continuation bytes and valid UTF-8 beside invalid bytes is searched,
// listed with stand-ins, checked out and in on the real server, logged, reported as text and as
// workbook, and opened through File > Open. Every file is made and read back through the
// system's calls on the bytes themselves.

#include <QTest>
#include <algorithm>

#include "../support/RawNames.h"
#include "../support/WindowFixtures.h"
#include "../support/XlrdReadBack.h"
#include "E2eSupport.h"
#include "FileFormats.h"
#include "FileNames.h"
#include "FileSystem.h"
#include "Win32FileAPI.h"

namespace {
const QString kUser = QStringLiteral("erik");

// One document of the tree: its display name, folder and file name as the system's bytes.
struct OddDocument {
    QString displayName;
    QByteArray folder;  // below the tree's root, "" for the root itself
    QByteArray fileName;
};

const QList<OddDocument> kDocuments = {
    {"Cafe", "", "caf\xE9.kpt"},
    {"Summer", "", "\xC3\xA9t\xE9.kam"},
    {"Part", "/dir\xFF", "part.kpt"},
    {"Frame", "/dir\xFF", "frame\x80\xBF.kam"},
};

QString Text(const char16_t* units) {
    return QString::fromUtf16(units);
}

// The error log in the program's folder and in the state folder: other tests share it.
QByteArray ErrorLog() {
    return ReadAll(FsJoin(FsProgramFolder(), kErrorLogName)) +
           ReadAll(qEnvironmentVariable("XDG_STATE_HOME") + "/korvane-tessaly/" + kErrorLogName);
}

// The row of the document with this display name; 0 when none.
int RowNamed(const ListView& list, const QString& displayName) {
    return RowOf(list, displayName, 4);
}

QString Shown(const ListView& list, int row, int column) {
    return list.model()->index(row - 1, column - 1).data().toString();
}
}  // namespace

class OddNamesTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QVERIFY(scratch.isValid());
        home = scratch.filePath("home");
        reports = scratch.filePath("reports");
        QVERIFY(QDir().mkpath(reports));
        qputenv("XDG_STATE_HOME", scratch.filePath("state").toUtf8());
        designs = std::make_unique<rawnames::Tree>(scratch.filePath("designs").toUtf8());
        root = designs->Path();
        for (const OddDocument& document : kDocuments) {
            const QByteArrayList references =
                document.displayName == "Frame" ? QByteArrayList{"part.kpt"} : QByteArrayList{};
            rawnames::WriteDocument(PathOf(document), document.displayName.toUtf8(), references);
        }
        rawnames::WriteFile(root + "/dir\xFF/broken\xE9.kdw", "garbage\n");
        window.Begin(home);
        QVERIFY(window.Start());
        DialogScript::ClearShown();
    }

    void cleanupTestCase() {
        designs.reset();
        window.End();
    }

    void findListsEveryDocumentUnderItsBytes() {
        QStringList panelTexts;
        EveryYield watcher([&] {
            if (window->mnuStopDocumentsSearch->isEnabled()) {  // while the search runs
                panelTexts << window->StatusPanel1->text();
            }
        });
        DialogScript::AnswerButton(BoxAnswer::OK);  // the notice
        DialogScript::Answer(ScriptedAnswer::File(QString::fromUtf8(root)));
        window->mnuDocumentsSearch->trigger();

        VerifyRows(kDocuments);
        const ListView& list = *window->ListViewFiles;
        const int cafe = RowNamed(list, "Cafe");
        QCOMPARE(Shown(list, cafe, 3), Text(u"caf\uFFFD.kpt"));
        QCOMPARE(Shown(list, RowNamed(list, "Summer"), 3), Text(u"\u00E9t\uFFFD.kam"));
        QCOMPARE(Shown(list, RowNamed(list, "Frame"), 3), Text(u"frame\uFFFD\uFFFD.kam"));
        QCOMPARE(Shown(list, RowNamed(list, "Frame"), 4),
                 QString::fromUtf8(root) + Text(u"/dir\uFFFD"));
        QVERIFY(panelTexts.contains("Searching . . . " + QString::fromUtf8(root) +
                                    Text(u"/dir\uFFFD")));
        // The log names the broken drawing by its bytes, and nothing else of this tree.
        const QByteArray log = ErrorLog();
        QVERIFY2(log.contains("File has created Error: " + root + "/dir\xFF/broken\xE9.kdw\r\n"),
                 log.toPercentEncoding(" /\r\n").constData());
        QCOMPARE(log.count(root), 1);
    }

    void checkOutAndInOnTheServer() {
        DialogScript::Answer(ScriptedAnswer::Text(kUser));
        window->mnuReserveForUser->trigger();
        DialogScript::ClearShown();
        // The café part goes before the check-out: the message names it with its stand-in. The
        // rows are sorted by file name from Z to A first, so that the café part, the first row in
        // the folder's name order, is not the first row of the run, which would stop the run.
        QCOMPARE(::unlink(PathOf(kDocuments[0]).constData()), 0);
        constexpr int kFileNameColumn = 3;
        for (int click = 0; click < 2; ++click) {
            emit window->ListViewFiles->ColumnClick(kFileNameColumn);
        }
        window->ListViewFiles->SelectAllRows();
        window->mnuReserveSelectedFiles->trigger();

        const QStringList messages = e2e::TakeMessages();
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages[0].contains(QString::fromUtf8(root) + Text(u"/caf\uFFFD.kpt")),
                 qPrintable(messages[0]));
        QCOMPARE(FsDisplayName(messages[0]), messages[0]);
        const QList<OddDocument> held = kDocuments.mid(1);
        QCOMPARE(HeldBytes(), ExpectedHolders(held));
        const ListView& list = *window->ListViewFiles;
        for (const OddDocument& document : held) {
            QCOMPARE(list.Text(RowNamed(list, document.displayName)), kUser);
        }
        QCOMPARE(list.Text(RowNamed(list, "Cafe")), kFreeDocumentMark);

        window->ListViewFiles->SelectAllRows();
        window->mnuUnreserveSelectedFiles->trigger();
        QCOMPARE(e2e::TakeMessages().size(), 1);  // the café part is still gone
        QVERIFY(HeldBytes().isEmpty());
        const auto store = MirrowStore::Open(home);
        for (const OddDocument& document : held) {
            QCOMPARE(
                store->ReadDocument(FsDecodeName(rawnames::Canonical(PathOf(document)))).version,
                2);
            QCOMPARE(list.Text(RowNamed(list, document.displayName)), kFreeDocumentMark);
        }
    }

    void reportsKeepTheBytesWhereTextCanHoldThem() {
        // The text report, itself saved under a name that is not UTF-8.
        const QByteArray textReport = root + "/dir\xFF/list\xE9.txt";
        DialogScript::Answer(ScriptedAnswer::File(FsDecodeName(textReport), kTextReportType));
        window->mnuSaveAs->trigger();
        QCOMPARE(e2e::TakeMessages(), QStringList());
        QCOMPARE(rawnames::ReadFile(textReport), ExpectedReport());
        QCOMPARE(FsEncodeName(window->windowTitle()),
                 FsEncodeName(kReportTitlePrefix) + textReport);

        // A plain Save goes back to the same bytes, taken from the caption.
        rawnames::WriteFile(textReport, "stale");
        window->mnuSave->trigger();
        QCOMPARE(e2e::TakeMessages(), QStringList());
        QCOMPARE(rawnames::ReadFile(textReport), ExpectedReport());

        // A workbook cell is UTF-16 text: it shows what the list shows.
        const QString workbook = reports + "/odd names.xls";
        DialogScript::Answer(ScriptedAnswer::File(workbook, kSpreadsheetReportType));
        window->mnuSaveAs->trigger();
        QCOMPARE(e2e::TakeMessages(), QStringList());
        const xlrdreadback::Result read = xlrdreadback::Read(workbook);
        QVERIFY2(read.ok, qPrintable(read.error));
        const QList<QStringList>& cells = read.Find(kReportSheetName)->cells;
        QCOMPARE(cells.size(), kDocuments.size() + 1);
        const ListView& list = *window->ListViewFiles;
        for (int row = 1; row <= list.Count(); ++row) {
            QStringList shown;
            for (int column = 1; column <= 6; ++column) {
                shown << Shown(list, row, column);
            }
            QCOMPARE(cells[row], shown);
        }
        QCOMPARE(cells[RowNamed(list, "Cafe")][2], Text(u"caf\uFFFD.kpt"));
        QCOMPARE(cells[RowNamed(list, "Part")][3], QString::fromUtf8(root) + Text(u"/dir\uFFFD"));
    }

    void openThroughFileOpen() {
        window->mnuNew->trigger();  // the list was saved: no question
        QCOMPARE(e2e::TakeMessages(), QStringList());
        DialogScript::Answer(ScriptedAnswer::File(FsDecodeName(PathOf(kDocuments[3]))));
        window->mnuOpen->trigger();
        QCOMPARE(e2e::TakeMessages(), QStringList());
        VerifyRows({kDocuments[3], kDocuments[2]});
        QCOMPARE(window->ListViewFiles->SubItem(1, 4), "Frame");
        QCOMPARE(window->StatusPanel1->text(), "User name: " + kUser);
    }

private:
    QByteArray PathOf(const OddDocument& document) const {
        return root + document.folder + '/' + document.fileName;
    }

    // The rows hold exactly these documents, each under its bytes, in any order.
    void VerifyRows(const QList<OddDocument>& documents) {
        const ListView& list = *window->ListViewFiles;
        QCOMPARE(list.Count(), documents.size());
        for (const OddDocument& document : documents) {
            const int row = RowNamed(list, document.displayName);
            QVERIFY2(row > 0, qPrintable(document.displayName));
            QCOMPARE(FsEncodeName(list.SubItem(row, 2)), document.fileName);
            QCOMPARE(FsEncodeName(list.SubItem(row, 3)), root + document.folder);
        }
    }

    // Document (canonical bytes) -> holder, as a new session of the server finds it.
    QMap<QByteArray, QString> HeldBytes() const {
        QMap<QByteArray, QString> held;
        const e2e::ServerState state = e2e::ReadServerState(home);
        for (auto it = state.holders.begin(); it != state.holders.end(); ++it) {
            held.insert(FsEncodeName(it.key()), it.value());
        }
        return held;
    }

    QMap<QByteArray, QString> ExpectedHolders(const QList<OddDocument>& documents) const {
        QMap<QByteArray, QString> holders;
        for (const OddDocument& document : documents) {
            holders.insert(rawnames::Canonical(PathOf(document)), kUser);
        }
        return holders;
    }

    // The six fields of every row joined by "|", the two path fields as the system's bytes.
    QByteArray ExpectedReport() const {
        const ListView& list = *window->ListViewFiles;
        QByteArray report;
        for (int row = 1; row <= list.Count(); ++row) {
            const QString name = list.SubItem(row, 4);
            const OddDocument& document = *std::find_if(
                kDocuments.begin(), kDocuments.end(),
                [&](const OddDocument& candidate) { return candidate.displayName == name; });
            report += list.Text(row).toUtf8() + '|' + list.SubItem(row, 1).toUtf8() + '|' +
                      document.fileName + '|' + root + document.folder + '|' + name.toUtf8() + '|' +
                      list.SubItem(row, 5).toUtf8() + "\r\n";
        }
        return report;
    }

    QTemporaryDir scratch;
    QString home;
    QString reports;
    std::unique_ptr<rawnames::Tree> designs;
    QByteArray root;
    StartedWindow window;
};

QTEST_MAIN(OddNamesTest)
#include "tst_oddnames.moc"
