#include "Bench.h"

#include <QFile>
#include <QRegularExpression>
#include <cstdio>
#include <map>

namespace {
std::map<std::string, std::function<void()>>& Sections() {
    static std::map<std::string, std::function<void()>> sections;
    return sections;
}
int overTarget = 0;
}  // namespace

BenchRegistration::BenchRegistration(const char* name, std::function<void()> run) {
    Sections()[name] = std::move(run);
}

void Figure(const QString& name, double value, const QString& unit, double target) {
    const bool ok = value <= target;
    if (!ok) {
        ++overTarget;
    }
    std::printf("  %-58s %10.2f %-4s (target <= %g %s) %s\n", qPrintable(name), value,
                qPrintable(unit), target, qPrintable(unit), ok ? "ok" : "OVER");
    std::fflush(stdout);
}

void Baseline(const QString& name, double value, const QString& unit) {
    std::printf("  %-58s %10.2f %-4s (baseline)\n", qPrintable(name), value, qPrintable(unit));
    std::fflush(stdout);
}

namespace {
// A "Name:  <n> kB" line of /proc/self/status, in MB.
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
}  // namespace

double ResidentMegabytes() {
    return StatusMegabytes("VmRSS");
}

double PeakResidentMegabytes() {
    return StatusMegabytes("VmHWM");
}

void ResetPeakResident() {
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly)) {
        clearRefs.write("5");
    }
}

int RunBenchSections(const QStringList& only) {
    for (const auto& [name, run] : Sections()) {
        if (!only.isEmpty() && !only.contains(QString::fromStdString(name))) {
            continue;
        }
        std::printf("%s\n", name.c_str());
        run();
    }
    std::printf("%d figure(s) over target\n", overTarget);
    return 0;
}
