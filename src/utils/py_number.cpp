/*
 * Turns a double into text by taking the shortest round-trip digits from std::to_chars in
 * scientific form, splitting them into sign, digits and exponent, and laying them out again in
 * fixed or exponent notation. NaN and the infinities leave first, as they have no digits to split.
 */
#include "utils/py_number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

std::string fun_PyFloatText(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";

    // The shortest round-trip digits, in scientific form: "-d.ddde+XX".
    char a_Buf[64];
    const auto u_Res = std::to_chars(a_Buf, a_Buf + sizeof a_Buf, d, std::chars_format::scientific);
    const std::string s_Sci(a_Buf, u_Res.ptr);
    const size_t i_E = s_Sci.find('e');
    std::string s_Mantissa = s_Sci.substr(0, i_E);
    // atoi reads the sign as well, so "e-05" gives -5.
    const int i_Exp = std::atoi(s_Sci.c_str() + i_E + 1);

    std::string s_Sign;
    if (!s_Mantissa.empty() && s_Mantissa[0] == '-') {
        s_Sign = "-";
        s_Mantissa.erase(0, 1);
    }
    std::string s_Digits;
    for (const char c : s_Mantissa)
        if (c != '.') s_Digits += c;

    std::string s_Out;
    if (i_Exp >= -4 && i_Exp < 16) {
        // Fixed notation; the decimal point falls after i_Point digits.
        const int i_Point = i_Exp + 1;
        const int i_Len = static_cast<int>(s_Digits.size());
        if (i_Point <= 0) {
            // 0.0015 arrives as "1.5e-03": digits "15", i_Point -2, so two zeros go in between.
            s_Out = "0." + std::string(static_cast<size_t>(-i_Point), '0') + s_Digits;
        } else if (i_Point >= i_Len) {
            // 100 arrives as "1e+02": digit "1", i_Point 3, so two zeros and ".0" follow. Zero
            // gives "0.0".
            s_Out = s_Digits + std::string(static_cast<size_t>(i_Point - i_Len), '0') + ".0";
        } else {
            s_Out = s_Digits.substr(0, static_cast<size_t>(i_Point)) + "." +
                    s_Digits.substr(static_cast<size_t>(i_Point));
        }
    } else {
        s_Out = s_Digits.substr(0, 1);
        if (s_Digits.size() > 1) s_Out += "." + s_Digits.substr(1);
        // The exponent has at least two digits: 1e-05, but 1e+100.
        const int i_Abs = std::abs(i_Exp);
        s_Out += std::string("e") + (i_Exp < 0 ? "-" : "+") + (i_Abs < 10 ? "0" : "") + std::to_string(i_Abs);
    }
    return s_Sign + s_Out;
}
