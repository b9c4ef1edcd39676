#include "Reservation.h"

QString gStartUser;
QString gCheckOutUser;
