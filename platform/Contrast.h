#pragma once

#include <QColor>

// What AA of the Web Content Accessibility Guidelines asks of text against its background.
inline constexpr double kReadableContrast = 4.5;

// The contrast ratio of two colours as those guidelines define it: 1 (the same) to 21 (black
// and white).
double ContrastRatio(const QColor& first, const QColor& second);

// The colour on the way from `background` to `ink` that is nearest to the background while it
// stands out from it by at least `ratio`; `ink` when even that falls short. Lines drawn in it are
// as light as the palette allows and still plain to see.
QColor InkAgainst(const QColor& background, const QColor& ink, double ratio = kReadableContrast);
