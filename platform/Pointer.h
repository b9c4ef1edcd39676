#pragma once

// The application-wide mouse pointer: the hourglass during long steps, the arrow otherwise.
enum class PointerShape { Normal, Hourglass };

void SetMousePointer(PointerShape shape);
PointerShape CurrentMousePointer();
// How often the hourglass was put up since start; lets a test see that a step showed it.
int HourglassCount();
