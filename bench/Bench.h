#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

// Registers a benchmark section, a function that measures and prints its figures, at
// static-initialisation time; sections run in name order.
struct BenchRegistration {
    BenchRegistration(const char* name, std::function<void()> run);
};

// Registers what the program does when it is started again as a child of a section
// (RunBenchChild): it prints its results on standard output, one "name value" line each.
struct BenchChildRegistration {
    BenchChildRegistration(const char* name, std::function<int(const QStringList&)> run);
};

// The values of one figure, one per round; figures print their median.
using Rounds = std::vector<double>;
double Median(Rounds values);

// Milliseconds that one call of `step` takes.
double Milliseconds(const std::function<void()>& step);

// A figure against an absolute target: met when value <= target.
void Figure(const QString& name, const Rounds& value, const QString& unit, double target);
void Figure(const QString& name, double value, const QString& unit, double target);

// A figure against its floor, what the machine itself does for the same job, measured in the
// same rounds: met when the median of the rounds' value / floor is <= goal. `value` and `floor`
// hold one value each per round, in the order they were measured.
void FigureAgainstFloor(const QString& name, const Rounds& value, const Rounds& floor,
                        const QString& unit, double goal);

// A figure above its floor: met when the median of the rounds' value - floor is <= goal (in
// `unit`).
void FigureAboveFloor(const QString& name, const Rounds& value, const Rounds& floor,
                      const QString& unit, double goal);

// Times `step` and `floor` in `rounds` alternating rounds, in ms, and prints the figure against
// its floor: a new figure with a floor in one call.
void TimeAgainstFloor(const QString& name, int rounds, double goal,
                      const std::function<void()>& step, const std::function<void()>& floor);

// Times `step` in `rounds` rounds, in ms, against an absolute target: a new figure without a
// floor in one call.
void TimeAgainstTarget(const QString& name, int rounds, double targetMs,
                       const std::function<void()>& step);

// Prints a figure that has no target (a size or a count to compare with).
void Baseline(const QString& name, const Rounds& value, const QString& unit);
void Baseline(const QString& name, double value, const QString& unit);

// Prints a line of the section that is not a figure (what a figure measured, why it is void).
void Note(const QString& text);

// The system's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
QString LoadAverages();

// Memory the process holds now (resident set), in MB.
double ResidentMegabytes();
// The largest resident set since the last ResetPeakResident (or the start), in MB.
double PeakResidentMegabytes();
void ResetPeakResident();

// Starts this program again as the child `child` with `arguments` and returns what it printed,
// as name/value pairs; an empty list when it failed (the failure is printed).
std::vector<std::pair<QString, double>> RunBenchChild(const QString& child,
                                                      const QStringList& arguments);
// In the child: prints one result for the parent.
void ChildResult(const QString& name, double value);

// The program: the child named after "--child", else the sections named (or all) and the
// summary of the goals missed.
int RunBench(const QStringList& arguments);
