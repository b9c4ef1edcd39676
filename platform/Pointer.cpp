/*
 * Keeps the last set shape and mirrors its changes onto Qt's override-cursor stack.
 */
#include "Pointer.h"

#include <QCursor>
#include <QGuiApplication>

namespace {
PointerShape current = PointerShape::Normal;
int hourglassCount = 0;
}  // namespace

void SetMousePointer(PointerShape shape) {
    // Qt stacks override cursors: a repeated Hourglass would need a second restore to undo.
    if (shape == current) {
        return;
    }
    current = shape;
    if (shape == PointerShape::Hourglass) {
        ++hourglassCount;
        QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    } else {
        QGuiApplication::restoreOverrideCursor();
    }
}

PointerShape CurrentMousePointer() {
    return current;
}

int HourglassCount() {
    return hourglassCount;
}
