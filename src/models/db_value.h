#pragma once

// The values of a stored row, as the store reads and binds them.

#include <QString>

#include <cstddef>
#include <optional>
#include <variant>
#include <vector>

// One stored value: NULL, integer, real or text.
class DbValue {
public:
    DbValue() = default;
    DbValue(std::nullptr_t) {}
    DbValue(int i) : u_Value(static_cast<long long>(i)) {}
    DbValue(long i) : u_Value(static_cast<long long>(i)) {}
    DbValue(long long i) : u_Value(i) {}
    DbValue(bool b) : u_Value(static_cast<long long>(b ? 1 : 0)) {}
    DbValue(double d) : u_Value(d) {}
    DbValue(const QString& s) : u_Value(s) {}
    DbValue(const char* s) : u_Value(QString::fromUtf8(s)) {}
    template <typename T>
    DbValue(const std::optional<T>& o) {
        if (o) *this = DbValue(*o);
    }

    bool met_IsNull() const { return std::holds_alternative<std::monostate>(u_Value); }
    bool met_IsInt() const { return std::holds_alternative<long long>(u_Value); }
    bool met_IsReal() const { return std::holds_alternative<double>(u_Value); }
    bool met_IsText() const { return std::holds_alternative<QString>(u_Value); }
    // Loose readers: NULL gives none; numbers and numeric text convert.
    std::optional<long long> met_ToInt() const;
    std::optional<QString> met_ToText() const;
    const auto& met_Variant() const { return u_Value; }
    bool operator==(const DbValue&) const = default;

private:
    std::variant<std::monostate, long long, double, QString> u_Value;
};

using DbRow = std::vector<DbValue>;
using DbParams = std::vector<DbValue>;
