#pragma once

#include <QAction>
#include <QComboBox>
#include <QTimer>
#include <functional>

#include "frmMain.h"

// The enabled states of the window's commands that the state table keeps.
struct MenuStates {
    bool save, saveAs, stop, open, combo;
    bool operator==(const MenuStates&) const = default;
};

inline MenuStates States(const frmMain& window) {
    return {window.mnuSave->isEnabled(), window.mnuSaveAs->isEnabled(),
            window.mnuStopDocumentsSearch->isEnabled(), window.mnuOpen->isEnabled(),
            window.Combo1->isEnabled()};
}

// Runs `step` in every yield of a folder search, from inside the window's event handling.
class EveryYield {
public:
    explicit EveryYield(std::function<void()> step) {
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, std::move(step));
        timer_.start();
    }

private:
    QTimer timer_;
};
