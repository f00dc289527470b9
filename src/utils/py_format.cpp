/*
 * Builds the text forms of a PyValue by visiting its variant: scalars turn into text directly,
 * while lists and dicts call fun_PyRepr again for each element, so nesting of any depth is handled
 * by recursion. Strings pass through fun_PyStringRepr, which picks the quote and escapes character
 * by character with the two local helpers. fun_PyStr differs from fun_PyRepr only for a string at
 * the top level. Nothing is shared between calls.
 */
#include "utils/py_format.h"

#include <QChar>
#include <QStringList>

#include "utils/py_number.h"

namespace {

// What Python's str.isprintable() rejects: control, format, surrogate, private-use and
// unassigned characters, and every separator but the plain blank.
bool isPrintable(char32_t c) {
    // The blank has the category Separator_Space too, so it must be let through before the switch
    // turns that category down.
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
    return QString::fromStdString(fun_PyFloatText(d));
}

QString fun_PyStringRepr(const QString& s_Text) {
    // So it's becomes "it's" with no escape, while a text holding both quotes stays in single
    // quotes and has its ' escaped.
    const bool b_Double = s_Text.contains(QLatin1Char('\'')) && !s_Text.contains(QLatin1Char('"'));
    const QChar c_Quote = b_Double ? QLatin1Char('"') : QLatin1Char('\'');
    QString s_Out(c_Quote);
    for (qsizetype i = 0; i < s_Text.size(); ++i) {
        const QChar c = s_Text[i];
        char32_t u = c.unicode();
        // A proper pair is one character; a lone surrogate is shown as its own escape.
        if (c.isHighSurrogate() && i + 1 < s_Text.size() && s_Text[i + 1].isLowSurrogate()) {
            u = QChar::surrogateToUcs4(c, s_Text[i + 1]);
            // The low half is already part of u; without this step it would be written a second
            // time as a lone surrogate.
            ++i;
        }
        // Only the quote in use needs a backslash; the other one falls through and is written as
        // it is.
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
        // Items are written in vector order, and a repeated key is written as often as it occurs.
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
    // Only the outermost string goes out bare: a list holding a still gives ['a'], because its
    // elements go through fun_PyRepr.
    if (const auto* s = std::get_if<QString>(&u_Value.met_Variant())) return *s;
    return fun_PyRepr(u_Value);
}
