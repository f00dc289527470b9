#pragma once

// What the pages show and sort by: natural sort keys for names, stored date-time
// texts read back, a glyph for a file's type and a size as a short text.

#include <QString>
#include <QVariant>

#include <compare>
#include <optional>
#include <vector>

#include "utils/date_time.h"

// A name cut into alternating runs: text (lower-cased), number, text, ... ending with text.
// Number runs compare by value at any length; text runs by code points.
class NaturalKey {
public:
    explicit NaturalKey(const QString& s_Text);
    std::strong_ordering operator<=>(const NaturalKey& u_Other) const;
    bool operator==(const NaturalKey& u_Other) const { return (*this <=> u_Other) == 0; }

private:
    std::vector<std::u32string> a_Runs;  // even index: text; odd index: digits without leading zeros
};

NaturalKey fun_NaturalKey(const std::optional<QString>& s_Text);

// 1 January of the year 1, 00:00:00: what an unreadable date-time text reads as.
NaiveDateTime fun_MinimumDateTime();
bool fun_IsMinimumDateTime(const NaiveDateTime& d_Value);

// The stored form, else an ISO 8601 text (fields as written, offset kept), else the minimum.
NaiveDateTime fun_ParseDatetime(const std::optional<QString>& s_DateStr);

// A point in time for ordering: fields minus the offset, or read as local time without one.
TimePoint fun_DateTimeInstant(const NaiveDateTime& d_Value);

// The glyph for the file's type, by the ending of its lower-cased name.
QString fun_GetFileIconForExtension(const std::optional<QString>& s_FileName);

// "512 B", "1.5 KB", "2.00 MB", "5120.00 GB". Takes a number, a text of digits or nothing
// (invalid QVariant); anything unreadable counts as 0.
QString fun_FormatSizeBytes(const QVariant& u_SizeBytes);
