#pragma once

#include <QRect>
#include <QSize>

// Places of the window's controls, in twips, for a client area of the given size.
struct WindowLayout {
    QRect frame1;
    QRect combo1;  // its height is the combo's own
    QRect pboxRight;
    QRect listViewFiles;  // inside PBoxRight
    QRect statusBar1;
};

WindowLayout ComputeWindowLayout(QSize clientTwips, int statusBarHeightTwips, int comboHeightTwips);
