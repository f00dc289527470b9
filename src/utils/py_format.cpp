#include "utils/py_format.h"

#include <charconv>
#include <cmath>

QString fun_PyFloatRepr(double d_Value) {
    if (std::isnan(d_Value)) return QStringLiteral("nan");
    if (std::isinf(d_Value)) return d_Value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    char a_Buf[64];
    const auto u_Res = std::to_chars(a_Buf, a_Buf + sizeof a_Buf, d_Value);
    QString s = QString::fromLatin1(a_Buf, static_cast<int>(u_Res.ptr - a_Buf));
    if (!s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e')) && !s.contains(QLatin1Char('n')))
        s += QStringLiteral(".0");
    return s;
}
