// One tool process for the fault tests: the real window, offscreen, with its dialogs answered
// from a script.
//   e2e_tool check-out|check-in PROJECT DOCUMENT USER [ascending|descending]
//       starts the window on the server of KORVANE_MIRROW_HOME, picks PROJECT in the drop-down,
//       chooses USER as check-out user, opens DOCUMENT, sorts the rows by file name from Z to A
//       for "descending" and selects every row; prints "rows N"
//       and "ready", waits for a line on standard input, checks the rows out (or in) and prints
//       every message box the run showed ("box" lines, then its text a line, then "end"), then one
//       "row<TAB>file name<TAB>checked out by<TAB>ticked|clear" line per row, then what a timer
//       of the window saw during the run ("during the run<TAB>T ticks<TAB>B busy<TAB>P painted":
//       its ticks every 100 ms, those that found the hourglass up, and those after which the
//       window painted what the tick asked it to) and "done"; once its input ends it closes the
//       window without saving.

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QTimer>
#include <cstdio>
#include <iostream>
#include <string>

#include "Dialogs.h"
#include "ListView.h"
#include "Pointer.h"
#include "frmMain.h"

namespace {

void Say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

void SayBoxes() {
    for (const ShownDialog& dialog : DialogScript::Shown()) {
        if (dialog.kind != DialogKind::Message) {
            continue;
        }
        Say(QStringLiteral("box"));
        for (const QString& line : dialog.text.split(QLatin1Char('\r'))) {
            Say(line);
        }
        if (!dialog.details.isEmpty()) {
            Say(QStringLiteral("details"));
            for (const QString& line : dialog.details.split(QLatin1Char('\n'))) {
                Say(line);
            }
        }
        Say(QStringLiteral("end"));
    }
    DialogScript::ClearShown();
}

void SayRows(const ListView& list) {
    for (int row = 1; row <= list.Count(); ++row) {
        Say(QStringLiteral("row\t%1\t%2\t%3")
                .arg(list.SubItem(row, 2), list.Text(row),
                     list.Checked(row) ? QStringLiteral("ticked") : QStringLiteral("clear")));
    }
}

[[noreturn]] void Fail(const QString& why) {
    Say(QStringLiteral("failed\t") + why);
    SayBoxes();
    std::exit(1);
}

// Two clicks on the header of the file name column: sorted by it, then turned round.
void SortByFileNameDescending(frmMain& window) {
    constexpr int kFileNameColumn = 3;
    for (int click = 0; click < 2; ++click) {
        emit window.ListViewFiles->ColumnClick(kFileNameColumn);
    }
}

// A timer of the window for as long as it lives: each tick notes the pointer and asks the
// window to paint, which it does only when its events run.
class RunWatch : public QObject {
public:
    explicit RunWatch(QWidget& window) : window_(window) {
        window_.installEventFilter(this);
        timer_.setInterval(100);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
        timer_.start();
    }
    ~RunWatch() override { window_.removeEventFilter(this); }
    RunWatch(const RunWatch&) = delete;
    RunWatch& operator=(const RunWatch&) = delete;

    QString Seen() const {
        return QStringLiteral("during the run\t%1 ticks\t%2 busy\t%3 painted")
            .arg(ticks_)
            .arg(busy_)
            .arg(painted_);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &window_ && event->type() == QEvent::Paint && asked_) {
            asked_ = false;
            ++painted_;
        }
        return false;
    }

private:
    void Tick() {
        ++ticks_;
        busy_ += CurrentMousePointer() == PointerShape::Hourglass ? 1 : 0;
        asked_ = true;
        window_.update();
    }

    QWidget& window_;
    QTimer timer_;
    int ticks_ = 0;
    int busy_ = 0;
    int painted_ = 0;
    bool asked_ = false;
};

int Run(bool checkOut, const QString& project, const QString& document, const QString& user,
        bool descending) {
    DialogScript::Start();
    DialogScript::AnswerButton(BoxAnswer::OK);  // the backup warning
    frmMain window;
    if (!window.Load()) {
        Fail(QStringLiteral("the window did not start"));
    }
    window.show();
    const int position = window.Combo1->findText(project);
    if (position < 0) {
        Fail(QStringLiteral("the project is not listed: ") + project);
    }
    window.Combo1->setCurrentIndex(position);
    DialogScript::Answer(ScriptedAnswer::Text(user));
    window.mnuReserveForUser->trigger();
    DialogScript::Answer(ScriptedAnswer::File(document));
    window.mnuOpen->trigger();
    if (DialogScript::PendingAnswers() != 0) {
        Fail(QStringLiteral("a dialog was not shown"));
    }
    SayBoxes();
    if (descending) {
        SortByFileNameDescending(window);
    }
    window.mnuSelectAll->trigger();
    Say(QStringLiteral("rows %1").arg(window.ListViewFiles->Count()));
    Say(QStringLiteral("ready"));
    std::string go;
    std::getline(std::cin, go);

    QString seen;
    {
        const RunWatch watch(window);
        (checkOut ? window.mnuReserveSelectedFiles : window.mnuUnreserveSelectedFiles)->trigger();
        seen = watch.Seen();
    }
    SayBoxes();
    SayRows(*window.ListViewFiles);
    Say(seen);
    Say(QStringLiteral("done"));
    while (std::getline(std::cin, go)) {
    }
    DialogScript::AnswerButton(BoxAnswer::No);  // not saving the list
    window.mnuExit->trigger();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const QStringList arguments = application.arguments().mid(1);
    const QString order = arguments.value(4, QStringLiteral("ascending"));
    const QString command = arguments.value(0);
    if ((arguments.size() == 4 || arguments.size() == 5) &&
        (command == QLatin1String("check-out") || command == QLatin1String("check-in")) &&
        (order == QLatin1String("ascending") || order == QLatin1String("descending"))) {
        return Run(command == QLatin1String("check-out"), arguments.at(1), arguments.at(2),
                   arguments.at(3), order == QLatin1String("descending"));
    }
    Say(QStringLiteral(
        "usage: e2e_tool check-out|check-in PROJECT DOCUMENT USER [ascending|descending]"));
    return 2;
}
