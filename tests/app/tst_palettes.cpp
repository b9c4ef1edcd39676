// What the window paints, in a light palette and a dark one (the colours a desktop's dark theme
// gives Qt: Adwaita dark through the GTK platform theme): the project label, the grid lines and
// the check boxes of free and reserved rows and the drop-down's text stand out from what is behind
// them as AA of the Web Content Accessibility Guidelines asks of text, 4.5:1.

#include <QApplication>
#include <QLabel>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>

#include "../support/WindowFixtures.h"
#include "RecordRows.h"

namespace {
constexpr double kAA = 4.5;

double Linear(double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

// Computed here from the guidelines' formula, not with the tool's own helper.
double Contrast(QRgb first, QRgb second) {
    const auto luminance = [](QRgb colour) {
        return 0.2126 * Linear(qRed(colour) / 255.0) + 0.7152 * Linear(qGreen(colour) / 255.0) +
               0.0722 * Linear(qBlue(colour) / 255.0);
    };
    const double a = luminance(first);
    const double b = luminance(second);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QPalette DarkPalette() {
    QPalette dark;
    const std::pair<QPalette::ColorRole, QRgb> colours[] = {
        {QPalette::WindowText, 0xf0f0f0},   {QPalette::Button, 0x323232},
        {QPalette::Light, 0x4b4b4b},        {QPalette::Midlight, 0x2a2a2a},
        {QPalette::Dark, 0x212121},         {QPalette::Mid, 0x262626},
        {QPalette::Text, 0xf0f0f0},         {QPalette::BrightText, 0x4b4b4b},
        {QPalette::ButtonText, 0xf0f0f0},   {QPalette::Base, 0x242424},
        {QPalette::Window, 0x323232},       {QPalette::Shadow, 0x191919},
        {QPalette::Highlight, 0x308cc6},    {QPalette::HighlightedText, 0xf0f0f0},
        {QPalette::AlternateBase, 0x2b2b2b}};
    for (const auto& [role, colour] : colours) {
        dark.setColor(role, QColor(colour));
    }
    return dark;
}

// The colour of a region met most often: what is behind its drawing.
QRgb MostCommon(const QImage& image) {
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            ++counts[image.pixel(x, y)];
        }
    }
    QRgb common = 0;
    int most = -1;
    for (auto count = counts.cbegin(); count != counts.cend(); ++count) {
        if (count.value() > most) {
            most = count.value();
            common = count.key();
        }
    }
    return common;
}

// Of a region's pixels, how many stand out from `background` by at least `ratio`.
int PixelsStandingOut(const QImage& image, QRgb background, double ratio) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            count += Contrast(image.pixel(x, y), background) >= ratio ? 1 : 0;
        }
    }
    return count;
}

FileRecord Record(const QString& by, const QString& name) {
    auto record = std::make_shared<clsFile>();
    const bool free = by == kFreeDocumentMark;
    record->SetReservation({by, free ? kFreeDocumentMark : QStringLiteral("2024-03-01"),
                            free ? kFreeDocumentMark : QStringLiteral("3")});
    record->SetFileName(name);
    record->SetFilePath(QStringLiteral("/designs"));
    record->SetBrowserName(name);
    return record;
}
}  // namespace

class PalettesTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        home = std::make_unique<QTemporaryDir>();
        window.Begin(home->path());
        QFETCH(bool, darkPalette);
        QApplication::setPalette(darkPalette ? DarkPalette()
                                             : QApplication::style()->standardPalette());
        QVERIFY(window.Start());
        gFiles->Add(Record(kFreeDocumentMark, "free.kpt"));
        gFiles->Add(Record("anna", "reserved.kpt"));
        gFiles->Add(Record(kFreeDocumentMark, "other.kpt"));
        window->FillRowsFromRecords();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    void cleanup() {
        window.End();
        QApplication::setPalette(QApplication::style()->standardPalette());
    }

    void thePaintedWindowStandsOut_data() {
        QTest::addColumn<bool>("darkPalette");
        QTest::newRow("light palette") << false;
        QTest::newRow("dark palette") << true;
    }

    void thePaintedWindowStandsOut() {
        // The project label on the frame.
        const QImage label = window->Frame1->grab(window->Label1->geometry()).toImage();
        const QRgb frame = window->Frame1->palette().color(QPalette::Dark).rgb();
        QCOMPARE(MostCommon(label), frame);
        QVERIFY2(PixelsStandingOut(label, frame, kAA) >= 20,
                 qPrintable(QString::number(PixelsStandingOut(label, frame, kAA))));

        // The drop-down of a server that lists no project tells how to register one, in its
        // text colour, not greyed.
        QCOMPARE(window->Combo1->count(), 0);
        QCOMPARE(window->Combo1->placeholderText(), gServer->ProjectManager().ActiveProjectFile() +
                                                        kProjectHintSeparator +
                                                        kNoProjectRegistered);
        QVERIFY(kNoProjectRegistered.contains("mirrow-admin register-project") &&
                kNoProjectRegistered.contains("mirrow-admin demo"));
        const QImage dropDown = window->Combo1->grab().toImage();
        const QRgb button = MostCommon(dropDown);
        QVERIFY2(PixelsStandingOut(dropDown, button, kAA) >= 100,
                 qPrintable(QString::number(PixelsStandingOut(dropDown, button, kAA))));

        ListView& list = *window->ListViewFiles;
        const QImage rows = list.viewport()->grab().toImage();
        const QRgb base = list.palette().color(QPalette::Base).rgb();
        // A grid line under each row, across the columns of the file name and the path.
        const int nameColumn = list.columnViewportPosition(2);
        for (int row = 0; row < 3; ++row) {
            const int line = list.rowViewportPosition(row) + list.rowHeight(row) - 1;
            const QImage across = rows.copy(nameColumn + 2, line, list.columnWidth(2) - 4, 1);
            QVERIFY2(
                PixelsStandingOut(across, base, kAA) == across.width(),
                qPrintable(
                    QStringLiteral("row %1: %2").arg(row).arg(QColor(across.pixel(0, 0)).name())));
        }
        // The box of each row: its frame stands out, a free row's as well as a reserved one's.
        for (int row = 0; row < 3; ++row) {
            const QRect cell(list.columnViewportPosition(0), list.rowViewportPosition(row),
                             list.rowHeight(row), list.rowHeight(row) - 1);
            const QImage box = rows.copy(cell.adjusted(1, 1, -1, -1));
            QVERIFY2(PixelsStandingOut(box, base, kAA) >= 2 * (box.height() / 2),
                     qPrintable(QStringLiteral("row %1").arg(row)));
        }
    }

private:
    std::unique_ptr<QTemporaryDir> home;
    StartedWindow window;
};

QTEST_MAIN(PalettesTest)
#include "tst_palettes.moc"
