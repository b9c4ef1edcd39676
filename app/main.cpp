/*
 * Creates the application and its main window; when Load fails, the program exits with 1 without
 * showing the window.
 */
#include <QApplication>

#include "frmMain.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Korvane Tessaly"));
    QGuiApplication::setDesktopFileName(QStringLiteral(KT_APP_ID));  // its entry and icon
    frmMain window;
    if (!window.Load()) {
        return 1;
    }
    window.show();
    return QApplication::exec();
}
