#pragma once

#include <QString>

// A float as Python prints it: the shortest text that reads back the same, with ".0" when whole.
QString fun_PyFloatRepr(double d_Value);
