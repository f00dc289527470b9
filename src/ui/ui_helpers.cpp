/*
 * Turns raw names, date texts and sizes into values the pages can sort by or show. Names become
 * keys of alternating text and number runs, compared run by run. Date texts go through two parsers
 * in turn, fall back to a fixed minimum, and can then be turned into instants for ordering. Icons
 * come from a table of name endings, and sizes pass through a tolerant number reader before the
 * unit is picked. Unreadable input gives a default, not an error.
 */
#include "ui/ui_helpers.h"

#include <QChar>

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace {

// Accepts decimal digits of any script, so digitValue yields 0 to 9 for each character of a digit
// run.
bool fun_IsDigit(char32_t c) {
    return QChar::isDigit(c);
}

}  // namespace

NaturalKey::NaturalKey(const QString& s_Text) {
    // Whole code points are needed here: in UTF-16 a character above U+FFFF would be split in two
    // and sort before U+E000.
    const std::u32string s_Chars = s_Text.toStdU32String();
    std::u32string s_Run;
    // Starting in text mode makes a name that begins with a digit close an empty text run first,
    // so numbers stay at odd indexes. "File010b" gives "file", "10", "b"; "7" gives "", "7", "".
    bool b_InDigits = false;
    auto met_Close = [&]() {
        if (b_InDigits) {
            // Any decimal digit counts; keep its value without leading zeros.
            std::u32string s_Value;
            for (char32_t c : s_Run) {
                const int i_Digit = QChar::digitValue(c);
                // A number made only of zeros ends up as an empty run, which is shorter than, and
                // so below, any other number.
                if (s_Value.empty() && i_Digit == 0) continue;
                s_Value.push_back(static_cast<char32_t>(U'0' + i_Digit));
            }
            a_Runs.push_back(s_Value);
        } else {
            a_Runs.push_back(QString::fromStdU32String(s_Run).toLower().toStdU32String());
        }
        s_Run.clear();
    };
    for (char32_t c : s_Chars) {
        const bool b_Digit = fun_IsDigit(c);
        if (b_Digit != b_InDigits) {
            met_Close();
            b_InDigits = b_Digit;
        }
        s_Run.push_back(c);
    }
    met_Close();
    if (b_InDigits) {  // always end with a text run, possibly empty
        b_InDigits = false;
        met_Close();
    }
}

// Run i has the same kind in both keys, so text meets text and number meets number. Names that
// differ only in case or leading zeros compare equal, as "File01" and "file1" do; a caller that
// needs a fixed order for them must add a tie-break.
std::strong_ordering NaturalKey::operator<=>(const NaturalKey& u_Other) const {
    const size_t i_Count = std::min(a_Runs.size(), u_Other.a_Runs.size());
    for (size_t i = 0; i < i_Count; ++i) {
        const std::u32string& s_Mine = a_Runs[i];
        const std::u32string& s_Theirs = u_Other.a_Runs[i];
        // Without leading zeros the longer number is the larger: "file9" against "file10" is 1
        // digit against 2, so it sorts first. Equal lengths fall through to a digit-by-digit
        // comparison.
        if (i % 2 == 1 && s_Mine.size() != s_Theirs.size()) return s_Mine.size() <=> s_Theirs.size();
        const int i_Cmp = s_Mine.compare(s_Theirs);
        if (i_Cmp != 0) return i_Cmp < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // When all shared runs match, the name with more runs comes later: "a" before "a1".
    return a_Runs.size() <=> u_Other.a_Runs.size();
}

NaturalKey fun_NaturalKey(const std::optional<QString>& s_Text) {
    // No text counts as an empty name, whose key sorts before that of any non-empty name.
    return NaturalKey(s_Text.value_or(QString()));
}

NaiveDateTime fun_MinimumDateTime() {
    return NaiveDateTime::met_Of(1, 1, 1);
}

bool fun_IsMinimumDateTime(const NaiveDateTime& d_Value) {
    // The offset is tested separately, so a value read with an offset is not taken for the minimum
    // even if its fields match.
    return d_Value == fun_MinimumDateTime() && !d_Value.i_UtcOffsetSeconds.has_value();
}

NaiveDateTime fun_ParseDatetime(const std::optional<QString>& s_DateStr) {
    if (!s_DateStr.has_value() || s_DateStr->isEmpty()) return fun_MinimumDateTime();
    if (auto d_Stored = fun_ParseStored(*s_DateStr)) return *d_Stored;
    // The ISO reader takes what the stored form has no place for, such as a fraction of a second
    // or an offset.
    if (auto d_Iso = fun_ParseIso(*s_DateStr)) return *d_Iso;
    return fun_MinimumDateTime();
}

TimePoint fun_DateTimeInstant(const NaiveDateTime& d_Value) {
    if (d_Value.i_UtcOffsetSeconds.has_value()) {
        // The fields are counted as if they were UTC, then the offset is taken off: 12:00 at
        // +02:00 is 10:00 UTC.
        const long long i_Micros =
            d_Value.met_FieldMicros() - static_cast<long long>(*d_Value.i_UtcOffsetSeconds) * 1000000LL;
        return TimePoint(
            std::chrono::duration_cast<TimePoint::duration>(std::chrono::microseconds(i_Micros)));
    }
    return fun_LocalToTimePoint(d_Value);
}

QString fun_GetFileIconForExtension(const std::optional<QString>& s_FileName) {
    struct GlyphRow {
        // Slots a row leaves unused are null and are skipped by the search. A row with more than
        // eight endings needs a larger array.
        std::array<const char*, 8> a_Endings;
        const char16_t* s_Glyph;
    };
    static const GlyphRow a_Table[] = {
        {{".doc", ".docx"}, u"\U0001F4D8"},
        {{".pdf"}, u"\U0001F4D5"},
        {{".txt", ".md"}, u"\U0001F4C4"},
        {{".rtf", ".odt"}, u"\U0001F4C3"},
        {{".xls", ".xlsx", ".csv"}, u"\U0001F4CA"},
        {{".ppt", ".pptx"}, u"\U0001F4C8"},
        {{".jpg", ".jpeg", ".png", ".gif", ".bmp", ".tiff", ".webp", ".svg"}, u"\U0001F5BC\uFE0F"},
        {{".zip", ".rar", ".7z", ".tar", ".gz"}, u"\U0001F4E6"},
        {{".mp3", ".wav", ".ogg", ".flac", ".aac"}, u"\U0001F3B5"},
        {{".mp4", ".avi", ".mov", ".mkv", ".wmv", ".flv", ".webm"}, u"\U0001F3AC"},
        {{".html", ".htm", ".css", ".js"}, u"\U0001F310"},
        {{".py", ".java", ".cpp", ".h", ".cs", ".php", ".rb", ".r"}, u"\U0001F4DD"},
        {{".sql", ".db", ".sqlite", ".sqlite3", ".mdb", ".accdb", ".frm", ".bak"}, u"\U0001F5C4\uFE0F"},
        {{".exe", ".msi", ".apk", ".bat", ".sh"}, u"\u2699\uFE0F"},
    };
    const QString s_Lower = s_FileName.value_or(QString()).toLower();
    for (const GlyphRow& u_Row : a_Table) {
        for (const char* s_Ending : u_Row.a_Endings) {
            if (s_Ending != nullptr && s_Lower.endsWith(QLatin1String(s_Ending))) {
                return QString::fromUtf16(u_Row.s_Glyph);
            }
        }
    }
    // Unknown endings and a missing name get the same glyph as ".txt".
    return QString::fromUtf16(u"\U0001F4C4");
}

namespace {

// A whole number from a number (fraction dropped), a bool, or a text of digits with an
// optional sign and surrounding blanks; none for anything else.
std::optional<long long> fun_ReadWholeNumber(const QVariant& u_Value) {
    if (!u_Value.isValid() || u_Value.isNull()) return std::nullopt;
    switch (u_Value.metaType().id()) {
        case QMetaType::Bool:
            return u_Value.toBool() ? 1 : 0;
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::Long:
        case QMetaType::Short:
            return u_Value.toLongLong();
        case QMetaType::UInt:
        case QMetaType::ULongLong:
        case QMetaType::ULong:
        case QMetaType::UShort: {
            const qulonglong i_Value = u_Value.toULongLong();
            // A larger value would turn negative in the cast.
            if (i_Value > static_cast<qulonglong>(std::numeric_limits<long long>::max())) return std::nullopt;
            return static_cast<long long>(i_Value);
        }
        case QMetaType::Double:
        case QMetaType::Float: {
            const double d_Value = u_Value.toDouble();
            // The limit lies just below 2^63, about 9.223e18, so the cast cannot overflow. NaN and
            // infinity have no whole value and are refused as well.
            if (!std::isfinite(d_Value) || std::fabs(d_Value) >= 9.2e18) return std::nullopt;
            return static_cast<long long>(std::trunc(d_Value));
        }
        case QMetaType::QString:
        case QMetaType::QByteArray: {
            const QString s_Text = u_Value.toString().trimmed();
            if (s_Text.isEmpty()) return std::nullopt;
            qsizetype i = (s_Text.front() == u'+' || s_Text.front() == u'-') ? 1 : 0;
            if (i == s_Text.size()) return std::nullopt;
            for (qsizetype j = i; j < s_Text.size(); ++j) {
                // Only ASCII digits pass after the sign, so "1.5" and "1 000" are refused.
                if (s_Text[j] < u'0' || s_Text[j] > u'9') return std::nullopt;
            }
            bool b_Ok = false;
            const long long i_Value = s_Text.toLongLong(&b_Ok);
            // Digits alone do not prove that the number fits into 64 bits.
            if (!b_Ok) return std::nullopt;
            return i_Value;
        }
        default:
            return std::nullopt;
    }
}

// Fixed decimals of the exact binary value, rounding half to even, "." always.
QString fun_Fixed(double d_Value, int i_Decimals) {
    // The largest result asked for here is "8589934592.00", 13 characters, so the buffer has ample
    // room. More decimals or larger values would need another look at its size.
    char a_Buffer[64];
    const auto u_Result =
        std::to_chars(a_Buffer, a_Buffer + sizeof(a_Buffer), d_Value, std::chars_format::fixed, i_Decimals);
    return QString::fromLatin1(a_Buffer, u_Result.ptr - a_Buffer);
}

}  // namespace

QString fun_FormatSizeBytes(const QVariant& u_SizeBytes) {
    const long long i_Size = fun_ReadWholeNumber(u_SizeBytes).value_or(0);
    // The unit is chosen from the byte count before rounding. 1280 bytes are exactly 1.25 KB and
    // show as "1.2 KB", the tie going to the even digit; 1048575 bytes are still below the MB
    // limit and show as "1024.0 KB".
    if (i_Size < 1024) return QString::number(i_Size) + QStringLiteral(" B");
    const double d_Size = static_cast<double>(i_Size);
    if (i_Size < 1048576) return fun_Fixed(d_Size / 1024.0, 1) + QStringLiteral(" KB");
    if (i_Size < 1073741824) return fun_Fixed(d_Size / 1048576.0, 2) + QStringLiteral(" MB");
    return fun_Fixed(d_Size / 1073741824.0, 2) + QStringLiteral(" GB");
}
