/*
 * Pins the exact text that the Python-style formatters produce for C++ and Qt values. Floats and
 * strings are checked through tables of input and expected output, while scalars, lists and dicts
 * go through the general fun_PyRepr. The last test covers fun_PyStr, which differs from fun_PyRepr
 * for top-level text. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "utils/py_format.h"

namespace {

struct FloatCase {
    double d_Value;
    const char* s_Repr;
};

TEST(PyFormat, FloatsAsPythonReprWritesThem) {
    // The rows bracket the switch to exponent form: 1e15 and 0.0001 stay positional, 1e16 and
    // 1e-05 do not. 12345678901234567.0 has no exact double, so the nearest one prints with digits
    // ending in 68.
    const FloatCase a_Cases[] = {
        {0.1, "0.1"},
        {0.2, "0.2"},
        {0.5, "0.5"},
        {1.0, "1.0"},
        {2.0, "2.0"},
        {60.0, "60.0"},
        {1.6, "1.6"},
        {-2.5, "-2.5"},
        {100.0, "100.0"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {12345678901234567.0, "1.2345678901234568e+16"},
        {0.0001, "0.0001"},
        {1e-05, "1e-05"},
        {1.5e-07, "1.5e-07"},
        {-0.0, "-0.0"},
        {123456789.125, "123456789.125"},
        {1e22, "1e+22"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.1 + 0.2, "0.30000000000000004"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    // Comparing text rather than numbers lets nan match and keeps -0.0 distinct from 0.0.
    for (const auto& u_Case : a_Cases)
        EXPECT_EQ(fun_PyFloatRepr(u_Case.d_Value), QString::fromUtf8(u_Case.s_Repr)) << u_Case.s_Repr;
}

struct StringCase {
    QString s_Text;
    const char* s_Repr;
};

TEST(PyFormat, StringsQuotedAndEscapedAsPythonDoes) {
    const StringCase a_Cases[] = {
        {QStringLiteral("abc"), "'abc'"},
        {QString(), "''"},
        {QStringLiteral(" "), "' '"},
        {QStringLiteral("it's"), "\"it's\""},
        {QStringLiteral("say \"hi\""), "'say \"hi\"'"},
        {QStringLiteral("it's \"x\""), "'it\\'s \"x\"'"},
        {QStringLiteral("a\\b"), "'a\\\\b'"},
        {QStringLiteral("t\tn\nr\r"), "'t\\tn\\nr\\r'"},
        {QString(QChar(0)) + QChar(0x7f), "'\\x00\\x7f'"},
        {QString::fromUtf8("\xc3\xa9"), "'\xc3\xa9'"},                  // printable: kept
        {QString(QChar(0x200b)), "'\\u200b'"},                          // format character
        {QString(QChar(0x00a0)), "'\\xa0'"},                            // separator other than the blank
        {QString::fromUtf8("\xf0\x9f\x98\x80"), "'\xf0\x9f\x98\x80'"},  // a surrogate pair is one character
        {QString(QChar(0xd800)), "'\\ud800'"},                          // a lone surrogate
        {QString(QChar(0xe000)), "'\\ue000'"},                          // private use
        {QString::fromUcs4(U"\U0010ffff", 1), "'\\U0010ffff'"},         // unassigned
    };
    for (const auto& u_Case : a_Cases)
        EXPECT_EQ(fun_PyStringRepr(u_Case.s_Text), QString::fromUtf8(u_Case.s_Repr)) << u_Case.s_Repr;
}

TEST(PyFormat, ScalarsListsAndDicts) {
    EXPECT_EQ(fun_PyRepr(PyValue()), "None");
    // An empty optional prints like a default PyValue, and a filled one prints as its content.
    EXPECT_EQ(fun_PyRepr(std::optional<long long>()), "None");
    EXPECT_EQ(fun_PyRepr(true), "True");
    EXPECT_EQ(fun_PyRepr(false), "False");
    EXPECT_EQ(fun_PyRepr(-42), "-42");
    EXPECT_EQ(fun_PyRepr(std::optional<int>(7)), "7");
    EXPECT_EQ(fun_PyRepr(std::vector<long long>{}), "[]");
    EXPECT_EQ(fun_PyRepr(std::vector<long long>{1, 2, 3}), "[1, 2, 3]");
    EXPECT_EQ(fun_PyRepr(PyDict{}), "{}");
    // Entries must print in the order given here, not sorted, and the integer key 7 stays
    // unquoted. The plain literal "v" must arrive as text, although a char pointer also converts
    // to bool.
    const PyDict a_Dict{{"success", true},
                        {"error", QStringLiteral("it's")},
                        {"ids", std::vector<int>{4, 5}},
                        {"none", PyValue()},
                        {"delay", 0.5},
                        {7, PyList{QStringLiteral("a"), 1.0}},
                        {"nested", PyDict{{"k", "v"}}}};
    EXPECT_EQ(fun_PyRepr(a_Dict),
              "{'success': True, 'error': \"it's\", 'ids': [4, 5], 'none': None, 'delay': 0.5, "
              "7: ['a', 1.0], 'nested': {'k': 'v'}}");
}

TEST(PyFormat, StrLeavesTextBareAndReprsTheRest) {
    EXPECT_EQ(fun_PyStr(QStringLiteral("it's")), "it's");
    EXPECT_EQ(fun_PyStr(2.0), "2.0");
    EXPECT_EQ(fun_PyStr(PyValue()), "None");
    // Only top-level text is bare; strings inside a container keep their quotes.
    EXPECT_EQ(fun_PyStr(PyList{QStringLiteral("a")}), "['a']");
}

}  // namespace
