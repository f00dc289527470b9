/*
 * Converts a stored value to an integer or to text, whichever type it was stored as.
 */
#include "models/db_value.h"

std::optional<long long> DbValue::met_ToInt() const {
    // Reals lose their fraction towards zero: 3.9 gives 3 and -2.7 gives -2. The text " 42 " gives
    // 42, while "4.2" gives none.
    if (const auto* i = std::get_if<long long>(&u_Value)) return *i;
    if (const auto* d = std::get_if<double>(&u_Value)) return static_cast<long long>(*d);
    if (const auto* s = std::get_if<QString>(&u_Value)) {
        bool b_Ok = false;
        const long long i_Value = s->trimmed().toLongLong(&b_Ok);
        if (b_Ok) return i_Value;
    }
    return std::nullopt;
}

std::optional<QString> DbValue::met_ToText() const {
    if (const auto* s = std::get_if<QString>(&u_Value)) return *s;
    if (const auto* i = std::get_if<long long>(&u_Value)) return QString::number(*i);
    // Uses QString's default of six significant digits.
    if (const auto* d = std::get_if<double>(&u_Value)) return QString::number(*d);
    return std::nullopt;
}
