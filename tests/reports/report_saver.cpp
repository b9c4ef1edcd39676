// A save of a text report in a process of its own, through the tool's own writer:
//   report_saver PATH ROWS once    saves a report of ROWS rows at PATH and prints "saved" or
//                                  "failed<TAB>why";
//   report_saver PATH ROWS ready   prints "ready" first and saves once a line comes on its input;
//   report_saver PATH ROWS loop    saves again and again until it is killed, printing "saved N".
// The rows differ from save to save (their first field counts the saves), so that every save
// writes new bytes.

#include <QApplication>
#include <QWidget>
#include <cstdio>
#include <iostream>
#include <string>

#include "FileFormats.h"
#include "ListView.h"

namespace {
void Say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

void Fill(ListView& list, int rows, long save) {
    std::vector<ListItem> items(static_cast<size_t>(rows));
    for (int row = 0; row < rows; ++row) {
        ListItem& item = items[size_t(row)];
        item.key = QStringLiteral("K%1").arg(row);
        item.text = QStringLiteral("save %1").arg(save);
        item.subItems = {QStringLiteral("2024-05-06 07:08"), QStringLiteral("part%1.kpt").arg(row),
                         QStringLiteral("/designs/a long folder name/for the report/%1").arg(row),
                         QStringLiteral("Part %1").arg(row), QStringLiteral("7")};
    }
    list.Clear();
    list.AddItems(std::move(items));
}

bool Save(QWidget& window, ListView& list, const QString& path, int rows, long save) {
    Fill(list, rows, save);
    try {
        WriteTextReport(window, list, path);
        return true;
    } catch (const std::exception& error) {
        Say(QStringLiteral("failed\t") + QString::fromUtf8(error.what()));
        return false;
    }
}
}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const QStringList arguments = application.arguments().mid(1);
    const QString mode = arguments.value(2);
    if (arguments.size() != 3 || !QStringList{"once", "ready", "loop"}.contains(mode)) {
        Say(QStringLiteral("usage: report_saver PATH ROWS once|ready|loop"));
        return 2;
    }
    const QString path = arguments.at(0);
    const int rows = arguments.at(1).toInt();
    QWidget window;
    auto* list = new ListView(&window);
    if (mode == QLatin1String("loop")) {
        for (long save = 1;; ++save) {
            if (Save(window, *list, path, rows, save)) {
                Say(QStringLiteral("saved %1").arg(save));
            }
        }
    }
    if (mode == QLatin1String("ready")) {
        Say(QStringLiteral("ready"));
        std::string line;
        std::getline(std::cin, line);
    }
    if (Save(window, *list, path, rows, 1)) {
        Say(QStringLiteral("saved"));
    }
    return 0;
}
