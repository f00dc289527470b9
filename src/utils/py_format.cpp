#include "utils/py_format.h"

#include <QChar>
#include <QStringList>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// What Python's str.isprintable() rejects: control, format, surrogate, private-use and
// unassigned characters, and every separator but the plain blank.
bool isPrintable(char32_t c) {
    if (c == U' ') return true;
    switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Other_PrivateUse:
        case QChar::Other_NotAssigned:
        case QChar::Separator_Space:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return false;
        default:
            return true;
    }
}

QString hexEscape(char32_t c) {
    if (c < 0x100) return QStringLiteral("\\x%1").arg(static_cast<uint>(c), 2, 16, QLatin1Char('0'));
    if (c < 0x10000) return QStringLiteral("\\u%1").arg(static_cast<uint>(c), 4, 16, QLatin1Char('0'));
    return QStringLiteral("\\U%1").arg(static_cast<uint>(c), 8, 16, QLatin1Char('0'));
}

}  // namespace

QString fun_PyFloatRepr(double d) {
    if (std::isnan(d)) return QStringLiteral("nan");
    if (std::isinf(d)) return d < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");

    // The shortest round-trip digits, in scientific form: "-d.ddde+XX".
    char a_Buf[64];
    const auto u_Res = std::to_chars(a_Buf, a_Buf + sizeof a_Buf, d, std::chars_format::scientific);
    const std::string s_Sci(a_Buf, u_Res.ptr);
    const size_t i_E = s_Sci.find('e');
    std::string s_Mantissa = s_Sci.substr(0, i_E);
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
            s_Out = "0." + std::string(static_cast<size_t>(-i_Point), '0') + s_Digits;
        } else if (i_Point >= i_Len) {
            s_Out = s_Digits + std::string(static_cast<size_t>(i_Point - i_Len), '0') + ".0";
        } else {
            s_Out = s_Digits.substr(0, static_cast<size_t>(i_Point)) + "." +
                    s_Digits.substr(static_cast<size_t>(i_Point));
        }
    } else {
        s_Out = s_Digits.substr(0, 1);
        if (s_Digits.size() > 1) s_Out += "." + s_Digits.substr(1);
        const int i_Abs = std::abs(i_Exp);
        s_Out += std::string("e") + (i_Exp < 0 ? "-" : "+") + (i_Abs < 10 ? "0" : "") + std::to_string(i_Abs);
    }
    return QString::fromStdString(s_Sign + s_Out);
}

QString fun_PyStringRepr(const QString& s_Text) {
    const bool b_Double = s_Text.contains(QLatin1Char('\'')) && !s_Text.contains(QLatin1Char('"'));
    const QChar c_Quote = b_Double ? QLatin1Char('"') : QLatin1Char('\'');
    QString s_Out(c_Quote);
    for (qsizetype i = 0; i < s_Text.size(); ++i) {
        const QChar c = s_Text[i];
        char32_t u = c.unicode();
        // A proper pair is one character; a lone surrogate is shown as its own escape.
        if (c.isHighSurrogate() && i + 1 < s_Text.size() && s_Text[i + 1].isLowSurrogate()) {
            u = QChar::surrogateToUcs4(c, s_Text[i + 1]);
            ++i;
        }
        if (u == c_Quote.unicode() || u == U'\\') {
            s_Out += QLatin1Char('\\');
            s_Out += QChar(static_cast<char16_t>(u));
        } else if (u == U'\t') {
            s_Out += QLatin1String("\\t");
        } else if (u == U'\n') {
            s_Out += QLatin1String("\\n");
        } else if (u == U'\r') {
            s_Out += QLatin1String("\\r");
        } else if (!isPrintable(u)) {
            s_Out += hexEscape(u);
        } else {
            s_Out += QString::fromUcs4(&u, 1);
        }
    }
    s_Out += c_Quote;
    return s_Out;
}

QString fun_PyRepr(const PyValue& u_Value) {
    struct Visitor {
        QString operator()(std::monostate) const { return QStringLiteral("None"); }
        QString operator()(bool b) const { return b ? QStringLiteral("True") : QStringLiteral("False"); }
        QString operator()(long long i) const { return QString::number(i); }
        QString operator()(double d) const { return fun_PyFloatRepr(d); }
        QString operator()(const QString& s) const { return fun_PyStringRepr(s); }
        QString operator()(const PyList& a) const {
            QStringList a_Parts;
            for (const auto& v : a) a_Parts.append(fun_PyRepr(v));
            return QLatin1Char('[') + a_Parts.join(QLatin1String(", ")) + QLatin1Char(']');
        }
        QString operator()(const PyDict& a) const {
            QStringList a_Parts;
            for (const auto& u_Item : a)
                a_Parts.append(fun_PyRepr(u_Item.key) + QLatin1String(": ") + fun_PyRepr(u_Item.value));
            return QLatin1Char('{') + a_Parts.join(QLatin1String(", ")) + QLatin1Char('}');
        }
    };
    return std::visit(Visitor{}, u_Value.met_Variant());
}

QString fun_PyStr(const PyValue& u_Value) {
    if (const auto* s = std::get_if<QString>(&u_Value.met_Variant())) return *s;
    return fun_PyRepr(u_Value);
}
