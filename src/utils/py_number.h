#pragma once

// Numbers as Python's repr() writes them, for console lines. Standard library only, so
// that the installer tool prints them exactly as the desktop program does.

#include <string>

// The shortest text that reads back to the same double, with ".0" when it is whole;
// exponent form below 1e-4 and from 1e16 on; "nan", "inf", "-inf".
std::string fun_PyFloatText(double d_Value);
