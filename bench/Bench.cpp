/*
 * Runs the benchmark sections that register themselves at static initialisation, and prints each
 * figure as one line of columns. A section measures its rounds and hands them to a figure
 * function, which takes the median, compares it with the goal and prints the line. The verdicts
 * gather in one shared object, which RunBench prints as the closing summary. The same executable
 * also serves as the child process of a section: RunBenchChild starts it with --child and reads
 * back the lines that ChildResult wrote.
 */
#include "Bench.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace {
// A static inside the function, since registrations run during the static initialisation of other
// source files, in no fixed order. The map is built by the first call, whichever registration that
// is.
std::map<std::string, std::function<void()>>& Sections() {
    static std::map<std::string, std::function<void()>> sections;
    return sections;
}

std::map<std::string, std::function<int(const QStringList&)>>& Children() {
    static std::map<std::string, std::function<int(const QStringList&)>> children;
    return children;
}

// What the summary at the end lists.
struct Verdicts {
    // RunBench sets this before it runs a section, so that a missed goal is listed under the right
    // name.
    QString section;
    int figures = 0;
    QStringList missed;
};
Verdicts verdicts;

constexpr int kNameWidth = 58;

// Whole values from 10 up print without decimals, other values from 10 up with one, smaller ones
// with two: 12 gives "12", 12.34 gives "12.3", 5 gives "5.00". Zero gives "0.0".
QString Number(double value) {
    if (std::abs(value) >= 10 && value == std::round(value)) {
        return QString::number(value, 'f', 0);  // a count
    }
    return QString::number(value, 'f', value != 0 && std::abs(value) < 10 ? 2 : 1);
}

// "(5 rounds: low-high)" for more than one round.
QString Spread(const Rounds& values) {
    // One round has no spread, and minmax_element's iterators could not be dereferenced for none.
    if (values.size() < 2) {
        return {};
    }
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return QStringLiteral("(%1 rounds: %2-%3)").arg(values.size()).arg(Number(*low), Number(*high));
}

// `value` with as many decimals as it takes to tell it from `goal`, so that a figure just over
// its goal does not print as the goal itself.
QString NumberBeside(double value, double goal) {
    QString text = Number(value);
    for (int decimals = 3; text == Number(goal) && value != goal && decimals <= 6; ++decimals) {
        text = QString::number(value, 'f', decimals);
    }
    return text;
}

QString Unit(const QString& unit) {
    return unit.isEmpty() ? QString() : QLatin1Char(' ') + unit;
}

QString WithUnit(double value, const QString& unit) {
    return Number(value) + Unit(unit);
}

// One figure in columns: name, value, floor, the value against the floor, goal, verdict and
// the spread of the rounds.
struct Line {
    QString name;
    QString value;
    QString floor;
    QString against;
    QString goal;
    QString verdict;
    QString spread;
};

void Print(const Line& line) {
    const QString floor = line.floor.isEmpty() ? QString() : QStringLiteral("floor ") + line.floor;
    // A negative width aligns left, a positive one right. A text longer than its column is not
    // cut; it pushes the rest of the line to the right.
    const QString text = QStringLiteral("  %1 %2  %3 %4 %5 %6 %7")
                             .arg(line.name, -kNameWidth)
                             .arg(line.value, 11)
                             .arg(floor, -17)
                             .arg(line.against, -14)
                             .arg(line.goal, -23)
                             .arg(line.verdict, -6)
                             .arg(line.spread);
    // Empty columns at the end leave only padding, which is cut off here.
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1) == QLatin1Char(' ')) {
        --end;
    }
    std::printf("%s\n", qPrintable(text.left(end)));
    // Flushed at once, so that a figure shows while the next one is still being measured, even
    // when the output goes to a pipe.
    std::fflush(stdout);
}

// Counts the figure and returns its verdict; a missed goal goes into the summary.
QString Judge(const QString& name, bool met, const QString& measured, const QString& goal) {
    ++verdicts.figures;
    if (!met) {
        verdicts.missed.append(
            QStringLiteral("%1: %2: %3 (goal %4)").arg(verdicts.section, name, measured, goal));
    }
    return met ? QStringLiteral("met") : QStringLiteral("MISSED");
}

// Combines values by position, so both lists must hold their rounds in the same order; rounds that
// only the longer list has are dropped.
Rounds Pairwise(const Rounds& value, const Rounds& floor, double (*combine)(double, double)) {
    Rounds combined;
    for (size_t round = 0; round < std::min(value.size(), floor.size()); ++round) {
        combined.push_back(combine(value[round], floor[round]));
    }
    return combined;
}

enum class Against { Ratio, Difference };

// The rounds' value against their floor: the median of value / floor or of value - floor.
void PrintAgainstFloor(const QString& name, const Rounds& value, const Rounds& floor,
                       const QString& unit, double goal, Against against) {
    // Compared round by round before taking the median, so that a disturbance that hit both halves
    // of a round largely cancels out. Values 12, 30, 10 over floors 4, 10, 5 give ratios 3, 3, 2
    // and the median 3, although the printed medians are 12 and 5.
    const Rounds compared = against == Against::Ratio
                                ? Pairwise(value, floor, [](double v, double f) { return v / f; })
                                : Pairwise(value, floor, [](double v, double f) { return v - f; });
    const double median = Median(compared);
    const QString suffix =
        against == Against::Ratio ? QStringLiteral(" x") : Unit(unit) + QStringLiteral(" above");
    const QString measured = NumberBeside(median, goal) + suffix;
    const QString wanted = QStringLiteral("<= ") + Number(goal) + suffix;
    Print({name, WithUnit(Median(value), unit), WithUnit(Median(floor), unit), measured,
           QStringLiteral("goal ") + wanted,
           Judge(name, median <= goal, measured + QStringLiteral(" the floor"), wanted),
           Spread(compared)});
}

// Reads one "Name:  123 kB" entry of the process status; 204800 kB gives 200. An unreadable file
// or a missing entry gives 0.
double StatusMegabytes(const char* name) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QString text = QString::fromLatin1(status.readAll());
    const auto match =
        QRegularExpression(QLatin1String(name) + QStringLiteral(":\\s+(\\d+) kB")).match(text);
    return match.hasMatch() ? match.captured(1).toDouble() / 1024.0 : 0;
}

// Marks the child's result lines, so that the parent can skip whatever else the child prints on
// standard output.
const QString kChildResult = QStringLiteral("result\t");
}  // namespace

BenchRegistration::BenchRegistration(const char* name, std::function<void()> run) {
    // A second registration under the same name replaces the first.
    Sections()[name] = std::move(run);
}

BenchChildRegistration::BenchChildRegistration(const char* name,
                                               std::function<int(const QStringList&)> run) {
    Children()[name] = std::move(run);
}

// Takes its own copy, so sorting leaves the caller's rounds in measured order, which Pairwise
// depends on. An even count averages the middle two: 1, 2, 4, 9 give 3. No rounds give 0.
double Median(Rounds values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double Milliseconds(const std::function<void()>& step) {
    QElapsedTimer timer;
    timer.start();
    step();
    // Taken in nanoseconds, so that steps far shorter than a millisecond keep their fraction.
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

void Figure(const QString& name, const Rounds& value, const QString& unit, double target) {
    const double median = Median(value);
    const QString measured = NumberBeside(median, target) + Unit(unit);
    const QString goal = QStringLiteral("<= ") + Number(target) + Unit(unit);
    // The floor columns stay empty here. A median equal to the target counts as met.
    Print({name,
           measured,
           {},
           {},
           QStringLiteral("target ") + goal,
           Judge(name, median <= target, measured, goal),
           Spread(value)});
}

void Figure(const QString& name, double value, const QString& unit, double target) {
    Figure(name, Rounds{value}, unit, target);
}

void FigureAgainstFloor(const QString& name, const Rounds& value, const Rounds& floor,
                        const QString& unit, double goal) {
    PrintAgainstFloor(name, value, floor, unit, goal, Against::Ratio);
}

void FigureAboveFloor(const QString& name, const Rounds& value, const Rounds& floor,
                      const QString& unit, double goal) {
    PrintAgainstFloor(name, value, floor, unit, goal, Against::Difference);
}

void TimeAgainstFloor(const QString& name, int rounds, double goal,
                      const std::function<void()>& step, const std::function<void()>& floor) {
    Rounds value;
    Rounds floorValue;
    for (int round = 0; round < rounds; ++round) {
        // Step and floor alternate instead of running in two blocks, so that a load that rises or
        // falls during the run weighs on both.
        value.push_back(Milliseconds(step));
        floorValue.push_back(Milliseconds(floor));
    }
    FigureAgainstFloor(name, value, floorValue, QStringLiteral("ms"), goal);
}

void TimeAgainstTarget(const QString& name, int rounds, double targetMs,
                       const std::function<void()>& step) {
    Rounds value;
    for (int round = 0; round < rounds; ++round) {
        value.push_back(Milliseconds(step));
    }
    Figure(name, value, QStringLiteral("ms"), targetMs);
}

void Baseline(const QString& name, const Rounds& value, const QString& unit) {
    Print({name,
           WithUnit(Median(value), unit),
           {},
           {},
           QStringLiteral("(baseline)"),
           {},
           Spread(value)});
}

void Baseline(const QString& name, double value, const QString& unit) {
    Baseline(name, Rounds{value}, unit);
}

void Note(const QString& text) {
    std::printf("  %s\n", qPrintable(text));
    std::fflush(stdout);
}

QString LoadAverages() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("unknown");
    }
    // The first three fields are the averages; the ones after them are about processes.
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

double ResidentMegabytes() {
    return StatusMegabytes("VmRSS");
}

double PeakResidentMegabytes() {
    return StatusMegabytes("VmHWM");
}

void ResetPeakResident() {
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly)) {
        // Linux sets the peak (VmHWM) back to the current resident size on this value. If the file
        // cannot be opened, the peak goes on covering the time before.
        clearRefs.write("5");
    }
}

std::vector<std::pair<QString, double>> RunBenchChild(const QString& child,
                                                      const QStringList& arguments) {
    QProcess process;
    // The child's error output goes straight to the terminal; standard output is kept for the
    // parsing below.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QCoreApplication::applicationFilePath(),
                  QStringList{QStringLiteral("--child"), child} + arguments);
    // Waits without a time limit. A child that did not start, crashed or returned a nonzero code
    // gives no results at all, even if it printed some before.
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        Note(QStringLiteral("the child \"%1\" failed: %2 (exit code %3)")
                 .arg(child, process.errorString())
                 .arg(process.exitCode()));
        return {};
    }
    std::vector<std::pair<QString, double>> results;
    for (const QString& line : QString::fromUtf8(process.readAllStandardOutput()).split('\n')) {
        if (line.startsWith(kChildResult)) {
            const QString rest = line.mid(kChildResult.size());
            // The name ends at the first tab, so a name must not contain one; a value that is no
            // number reads as 0.
            results.emplace_back(rest.section(QLatin1Char('\t'), 0, 0),
                                 rest.section(QLatin1Char('\t'), 1).toDouble());
        }
    }
    return results;
}

void ChildResult(const QString& name, double value) {
    // 17 significant digits bring a double back unchanged when the parent parses it.
    std::printf("%s%s\t%.17g\n", qPrintable(kChildResult), qPrintable(name), value);
    std::fflush(stdout);
}

int RunBench(const QStringList& arguments) {
    // Decided before anything is printed or any section runs. An unknown child returns 2, which
    // the parent reports as a failure.
    if (arguments.size() >= 2 && arguments.first() == QLatin1String("--child")) {
        const auto child = Children().find(arguments.at(1).toStdString());
        return child == Children().end() ? 2 : child->second(arguments.mid(2));
    }
    std::printf("tessaly-bench on %d cores\n", QThread::idealThreadCount());
    for (const auto& [name, run] : Sections()) {
        // Without arguments each section runs; a name that no section has simply matches nothing.
        if (!arguments.isEmpty() && !arguments.contains(QString::fromStdString(name))) {
            continue;
        }
        verdicts.section = QString::fromStdString(name);
        std::printf("%s (load %s)\n", name.c_str(), qPrintable(LoadAverages()));
        std::fflush(stdout);
        run();
    }
    // Compared with the load printed at each section's start, this shows whether the machine was
    // busy with something else.
    std::printf("load at the end %s\n", qPrintable(LoadAverages()));
    std::printf("goals missed: %lld of %d\n", static_cast<long long>(verdicts.missed.size()),
                verdicts.figures);
    for (const QString& missed : verdicts.missed) {
        std::printf("  %s\n", qPrintable(missed));
    }
    // Missed goals are only listed; they leave the exit code at 0.
    return 0;
}
