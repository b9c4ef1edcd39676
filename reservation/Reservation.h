#pragma once

#include <QString>

// The server's user name at start-up, given back after every run, and the user that
// check-out reserves for.
extern QString gStartUser;
extern QString gCheckOutUser;
