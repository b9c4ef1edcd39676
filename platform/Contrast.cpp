#include "Contrast.h"

#include <cmath>

namespace {
double Linear(double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double RelativeLuminance(const QColor& colour) {
    return 0.2126 * Linear(colour.redF()) + 0.7152 * Linear(colour.greenF()) +
           0.0722 * Linear(colour.blueF());
}

QColor Mix(const QColor& from, const QColor& to, double share) {
    const auto channel = [share](int a, int b) { return int(std::lround(a + (b - a) * share)); };
    return QColor(channel(from.red(), to.red()), channel(from.green(), to.green()),
                  channel(from.blue(), to.blue()));
}
}  // namespace

double ContrastRatio(const QColor& first, const QColor& second) {
    const double a = RelativeLuminance(first);
    const double b = RelativeLuminance(second);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor InkAgainst(const QColor& background, const QColor& ink, double wanted) {
    // A little above what is asked, so that a reckoning with other rounding agrees.
    const double ratio = wanted + 0.02;
    if (ContrastRatio(background, ink) <= ratio) {
        return ink;
    }
    // The contrast grows along the way, so the least share that reaches it is found by halving.
    double low = 0.0;
    double high = 1.0;
    for (int step = 0; step < 16; ++step) {
        const double middle = (low + high) / 2;
        (ContrastRatio(background, Mix(background, ink, middle)) >= ratio ? high : low) = middle;
    }
    QColor found = Mix(background, ink, high);
    // Rounding to whole channel values may lose a little.
    for (double share = high; ContrastRatio(background, found) < ratio && share < 1.0;) {
        share = std::min(1.0, share + 1.0 / 255);
        found = Mix(background, ink, share);
    }
    return found;
}
