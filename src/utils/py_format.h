#pragma once

// Text forms of values as Python's repr() and str() write them. Several console
// lines print numbers, flags, lists and small dicts in exactly that form
// ("[1, 2]", "{'success': True}", "0.5", "None"), so they are built here once.

#include <QString>

#include <concepts>
#include <optional>
#include <variant>
#include <vector>

class PyValue;
struct PyDictItem;
using PyList = std::vector<PyValue>;
using PyDict = std::vector<PyDictItem>;  // kept in insertion order, as Python dicts are

class PyValue {
public:
    PyValue() = default;  // None
    PyValue(std::nullopt_t) {}
    PyValue(std::nullptr_t) {}
    PyValue(bool b) : u_Value(b) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) PyValue(T i) : u_Value(static_cast<long long>(i)) {}
    PyValue(double d) : u_Value(d) {}
    PyValue(const QString& s) : u_Value(s) {}
    PyValue(const char* s) : u_Value(QString::fromUtf8(s)) {}
    PyValue(PyList a) : u_Value(std::move(a)) {}
    PyValue(PyDict a) : u_Value(std::move(a)) {}
    // A missing optional is None.
    template <typename T>
    PyValue(const std::optional<T>& o) {
        if (o) *this = PyValue(*o);
    }
    // Any vector of convertible values is a list.
    template <typename T>
    requires(!std::same_as<T, PyValue> && !std::same_as<T, PyDictItem>) PyValue(const std::vector<T>& a) {
        PyList a_List;
        a_List.reserve(a.size());
        for (const auto& v : a) a_List.emplace_back(v);
        u_Value = std::move(a_List);
    }

    using Variant = std::variant<std::monostate, bool, long long, double, QString, PyList, PyDict>;
    const Variant& met_Variant() const { return u_Value; }

private:
    Variant u_Value;
};

struct PyDictItem {
    PyValue key;
    PyValue value;
};

// repr(): None, True/False, 12, 0.5 / 2.0 / 1e-05 / inf / nan, 'text' with Python's
// quoting and escapes, [a, b], {'k': v}.
QString fun_PyRepr(const PyValue& u_Value);
// str(): a string as it stands; everything else as repr().
QString fun_PyStr(const PyValue& u_Value);

// repr() of a float, as fun_PyFloatText writes it.
QString fun_PyFloatRepr(double d_Value);
// repr() of a string: single quotes unless the text holds ' and no ", escapes
// for \\, the quote, \t \n \r and non-printable characters (\xhh, \uhhhh, \Uhhhhhhhh).
QString fun_PyStringRepr(const QString& s_Text);
