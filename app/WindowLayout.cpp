/*
 * Computes, from the client size and two heights alone, the rectangles in twips that
 * ArrangeControls applies to the controls.
 */
#include "WindowLayout.h"

#include <cstdlib>

WindowLayout ComputeWindowLayout(QSize clientTwips, int statusBarHeightTwips,
                                 int comboHeightTwips) {
    const int width = clientTwips.width();
    const int height = clientTwips.height();
    WindowLayout layout;
    // Absolute values keep every height positive when the window is lower than its bars.
    layout.frame1 = QRect(0, 0, width, std::abs(height - statusBarHeightTwips));
    // The combo is 3000 twips narrower than the window but at least 4000 wide: 11436 gives 8436,
    // 6000 gives 4000.
    const int comboWidth = width - 3000;
    layout.combo1 = QRect(1050, 80, comboWidth > 4000 ? comboWidth : 4000, comboHeightTwips);
    layout.pboxRight = QRect(0, 450, layout.frame1.width(), std::abs(layout.frame1.height() - 454));
    layout.listViewFiles = QRect(0, 0, layout.pboxRight.width(), layout.pboxRight.height());
    layout.statusBar1 = QRect(0, height - statusBarHeightTwips, width, statusBarHeightTwips);
    return layout;
}
