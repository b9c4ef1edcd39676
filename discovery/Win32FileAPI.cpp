#include "Win32FileAPI.h"

bool gStopSearch = false;
