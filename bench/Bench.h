#pragma once

#include <QString>
#include <functional>

// One benchmark section: a named function that measures and prints its figures with Figure().
struct BenchSection {
    const char* name;
    std::function<void()> run;
};

// Registers a section at static-initialisation time; sections run in name order.
struct BenchRegistration {
    BenchRegistration(const char* name, std::function<void()> run);
};

// Prints "name  value unit  (target: <= target unit) ok|OVER".
void Figure(const QString& name, double value, const QString& unit, double target);
// Prints a figure that has no target (a baseline to compare with).
void Baseline(const QString& name, double value, const QString& unit);

// Memory the process holds now (resident set), in MB.
double ResidentMegabytes();
// The largest resident set since the last ResetPeakResident (or the start), in MB.
double PeakResidentMegabytes();
void ResetPeakResident();
