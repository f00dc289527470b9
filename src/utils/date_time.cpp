/*
 * Converts between instants, calendar fields and text, with microsecond precision. Field
 * arithmetic goes through a count of microseconds since 1970 that knows no time zone; local time
 * comes from the C library. Instants are split into whole seconds and a fraction, turned into
 * fields and then formatted, while the parsers read text back into fields and reject whatever does
 * not match completely. Current time is taken from one replaceable clock, guarded by a mutex, so
 * the "now" functions all follow a test's clock.
 */
#include "utils/date_time.h"

#include <cmath>
#include <ctime>
#include <mutex>

namespace {

constexpr long long C_i_MicrosPerSecond = 1000000LL;
constexpr long long C_i_MicrosPerDay = 86400LL * C_i_MicrosPerSecond;

// Days since 1970-01-01 of a proleptic Gregorian date.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end. The calendar repeats every 400 years, which are 146097 days;
    // 719468 is the distance from 0000-03-01 to 1970-01-01.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // (153 * n + 2) / 5 gives the days before month n, with March as 0: 31 for April, 61 for May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the year becomes 1969, era 4, year of era 369, day of year 306 and day of era
    // 135080; 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of daysFromCivil, using the same March-based years and 400-year eras. Day 0 gives
// era 4 and day of era 135080, then year of era 369 and day of year 306, which is month 10 from
// March, day 1: 1970-01-01.
void civilFromDays(long long z, int& y, int& m, int& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365, so the last day of a leap year does not
    // spill into the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long yy = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

bool isLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int y, int m) {
    static const int a_Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month indexes the table directly and must be 1 to 12.
    return (m == 2 && isLeap(y)) ? 29 : a_Days[m - 1];
}

bool validDate(int y, int m, int d) {
    // The order matters: the month is checked before daysInMonth uses it as an index.
    return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= daysInMonth(y, m);
}

std::mutex& clockMutex() {
    static std::mutex u_Mutex;
    return u_Mutex;
}
std::function<TimePoint()>& clockOverride() {
    static std::function<TimePoint()> u_Clock;
    return u_Clock;
}

NaiveDateTime fromTm(const std::tm& u_Tm, int i_Micros) {
    NaiveDateTime d;
    // std::tm counts years from 1900 and months from 0.
    d.i_Year = u_Tm.tm_year + 1900;
    d.i_Month = u_Tm.tm_mon + 1;
    d.i_Day = u_Tm.tm_mday;
    d.i_Hour = u_Tm.tm_hour;
    d.i_Minute = u_Tm.tm_min;
    d.i_Second = u_Tm.tm_sec;
    d.i_Microsecond = i_Micros;
    return d;
}

void splitTime(TimePoint d_Time, std::time_t& i_Seconds, int& i_Micros) {
    const long long i_AllMicros =
        std::chrono::duration_cast<std::chrono::microseconds>(d_Time.time_since_epoch()).count();
    long long i_Sec = i_AllMicros / C_i_MicrosPerSecond;
    long long i_Rem = i_AllMicros % C_i_MicrosPerSecond;
    // Division rounds toward zero, but the fraction must be 0 to 999999 for times before 1970 too.
    // One microsecond before 1970 becomes second -1 with fraction 999999.
    if (i_Rem < 0) {
        i_Rem += C_i_MicrosPerSecond;
        --i_Sec;
    }
    i_Seconds = static_cast<std::time_t>(i_Sec);
    i_Micros = static_cast<int>(i_Rem);
}

QString pad(int i_Value, int i_Width) {
    // The width is a minimum: 7 at width 2 gives "07", while a longer number is not cut.
    return QStringLiteral("%1").arg(i_Value, i_Width, 10, QLatin1Char('0'));
}

// Reads 1..i_Max ASCII digits at i_Pos (at least i_Min).
bool readDigits(const QString& s, int& i_Pos, int i_Min, int i_Max, int& i_Out) {
    int i_Count = 0;
    int i_Value = 0;
    // Stops at i_Max even if more digits follow, leaving them to the caller. On failure i_Pos may
    // already have moved but i_Out is untouched. Callers ask for at most 6 digits, so the int
    // cannot overflow.
    while (i_Count < i_Max && i_Pos < s.size() && s[i_Pos] >= QLatin1Char('0') &&
           s[i_Pos] <= QLatin1Char('9')) {
        i_Value = i_Value * 10 + (s[i_Pos].unicode() - '0');
        ++i_Pos;
        ++i_Count;
    }
    if (i_Count < i_Min) return false;
    i_Out = i_Value;
    return true;
}

}  // namespace

// Leaves the UTC offset out; a caller that wants an instant has to subtract it.
long long NaiveDateTime::met_FieldMicros() const {
    const long long i_Days =
        daysFromCivil(i_Year, static_cast<unsigned>(i_Month), static_cast<unsigned>(i_Day));
    return i_Days * C_i_MicrosPerDay +
           ((i_Hour * 3600LL + i_Minute * 60LL + i_Second) * C_i_MicrosPerSecond) + i_Microsecond;
}

NaiveDateTime NaiveDateTime::met_FromFieldMicros(long long i_Micros) {
    long long i_Days = i_Micros / C_i_MicrosPerDay;
    long long i_Rem = i_Micros % C_i_MicrosPerDay;
    // Rounds down to the day before for negative counts, so the time of day stays positive: -1
    // becomes 1969-12-31 23:59:59.999999.
    if (i_Rem < 0) {
        i_Rem += C_i_MicrosPerDay;
        --i_Days;
    }
    NaiveDateTime d;
    civilFromDays(i_Days, d.i_Year, d.i_Month, d.i_Day);
    const long long i_Secs = i_Rem / C_i_MicrosPerSecond;
    d.i_Microsecond = static_cast<int>(i_Rem % C_i_MicrosPerSecond);
    d.i_Hour = static_cast<int>(i_Secs / 3600);
    d.i_Minute = static_cast<int>((i_Secs / 60) % 60);
    d.i_Second = static_cast<int>(i_Secs % 60);
    return d;
}

NaiveDateTime NaiveDateTime::met_AddSeconds(double d_Seconds) const {
    // Rounded to whole microseconds, half to even, as a time delta is.
    const long long i_Delta = static_cast<long long>(std::nearbyint(d_Seconds * 1e6));
    NaiveDateTime d = met_FromFieldMicros(met_FieldMicros() + i_Delta);
    // The count of microseconds carries no offset, so it is copied over here. The shift moves the
    // fields alone, without daylight saving rules: 23:59:59 plus 1.5 seconds is 00:00:00.5 on the
    // next day.
    d.i_UtcOffsetSeconds = i_UtcOffsetSeconds;
    return d;
}

NaiveDateTime NaiveDateTime::met_WithoutFraction() const {
    NaiveDateTime d = *this;
    d.i_Microsecond = 0;
    return d;
}

TimePoint fun_Now() {
    std::function<TimePoint()> u_Clock;
    {
        // Only the copy is made under the lock. The clock runs after it is released, so it may
        // call back into these functions, and replacing it meanwhile does not destroy the one in
        // use.
        std::lock_guard<std::mutex> u_Lock(clockMutex());
        u_Clock = clockOverride();
    }
    return u_Clock ? u_Clock() : std::chrono::system_clock::now();
}

double fun_WallSeconds() {
    return std::chrono::duration<double>(fun_Now().time_since_epoch()).count();
}

void fun_SetClockForTesting(std::function<TimePoint()> u_Clock) {
    std::lock_guard<std::mutex> u_Lock(clockMutex());
    // An empty function brings the system clock back.
    clockOverride() = std::move(u_Clock);
}

NaiveDateTime fun_ToLocal(TimePoint d_Time) {
    std::time_t i_Sec;
    int i_Micros;
    splitTime(d_Time, i_Sec, i_Micros);
    std::tm u_Tm{};
#ifdef _WIN32
    // The Windows function takes its arguments in the opposite order to the POSIX one.
    localtime_s(&u_Tm, &i_Sec);
#else
    localtime_r(&i_Sec, &u_Tm);
#endif
    return fromTm(u_Tm, i_Micros);
}

NaiveDateTime fun_ToUtc(TimePoint d_Time) {
    std::time_t i_Sec;
    int i_Micros;
    splitTime(d_Time, i_Sec, i_Micros);
    std::tm u_Tm{};
#ifdef _WIN32
    gmtime_s(&u_Tm, &i_Sec);
#else
    gmtime_r(&i_Sec, &u_Tm);
#endif
    return fromTm(u_Tm, i_Micros);
}

TimePoint fun_LocalToTimePoint(const NaiveDateTime& d_Local) {
    std::tm u_Tm{};
    u_Tm.tm_year = d_Local.i_Year - 1900;
    u_Tm.tm_mon = d_Local.i_Month - 1;
    u_Tm.tm_mday = d_Local.i_Day;
    u_Tm.tm_hour = d_Local.i_Hour;
    u_Tm.tm_min = d_Local.i_Minute;
    u_Tm.tm_sec = d_Local.i_Second;
    // Lets mktime decide whether daylight saving time applies on that date; 0 would force standard
    // time and shift summer times by the saving.
    u_Tm.tm_isdst = -1;
    const std::time_t i_Sec = std::mktime(&u_Tm);
    // mktime works in whole seconds, so the fraction is added back afterwards.
    return std::chrono::system_clock::from_time_t(i_Sec) + std::chrono::microseconds(d_Local.i_Microsecond);
}

// Drops the fraction and the offset. With the year first and each field padded, comparing two such
// texts as strings orders them by time for four-digit years.
QString fun_FormatStored(const NaiveDateTime& d) {
    return QStringLiteral("%1-%2-%3 %4:%5:%6")
        .arg(pad(d.i_Year, 4), pad(d.i_Month, 2), pad(d.i_Day, 2), pad(d.i_Hour, 2), pad(d.i_Minute, 2),
             pad(d.i_Second, 2));
}

// Day first, for reading; unlike the stored form, these texts do not sort by time.
QString fun_FormatDisplay(const NaiveDateTime& d) {
    return QStringLiteral("%1-%2-%3 %4:%5:%6")
        .arg(pad(d.i_Day, 2), pad(d.i_Month, 2), pad(d.i_Year, 4), pad(d.i_Hour, 2), pad(d.i_Minute, 2),
             pad(d.i_Second, 2));
}

NaiveDateTime fun_NowLocal() {
    return fun_ToLocal(fun_Now());
}
QString fun_NowLocalText() {
    return fun_FormatStored(fun_NowLocal());
}
QString fun_NowUtcText() {
    return fun_FormatStored(fun_ToUtc(fun_Now()));
}

QString fun_LocalBoundText(double d_WindowSeconds) {
    // A window of 86400 seconds gives the same wall-clock time yesterday, in the form that
    // compares directly with stored local texts.
    return fun_FormatStored(fun_NowLocal().met_AddSeconds(-d_WindowSeconds));
}

TimePoint fun_FileTimeToTimePoint(std::filesystem::file_time_type d_FileTime) {
    // The file clock may tick in other units than the system clock, so the converted time is cast
    // to the system clock's precision.
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::file_clock::to_sys(d_FileTime));
}

QString fun_FileTimeToLocalText(std::filesystem::file_time_type d_FileTime) {
    return fun_FormatStored(fun_ToLocal(fun_FileTimeToTimePoint(d_FileTime)));
}

// Walks the format and the text side by side, with i_Pos marking how far the text is used up.
// Numbers take as many digits as they may, so "2024-3-7" matches "%Y-%m-%d" as well as
// "2024-03-07" does. An unknown directive, a mismatch or text left over gives none.
std::optional<NaiveDateTime> fun_ParseFormat(const QString& s, const QString& s_Format) {
    NaiveDateTime d;
    int i_Pos = 0;
    for (int i_F = 0; i_F < s_Format.size(); ++i_F) {
        const QChar c = s_Format[i_F];
        if (c == QLatin1Char('%') && i_F + 1 < s_Format.size()) {
            const QChar c_Dir = s_Format[++i_F];
            bool b_Ok = false;
            switch (c_Dir.unicode()) {
                case 'Y':
                    b_Ok = readDigits(s, i_Pos, 4, 4, d.i_Year);
                    break;
                case 'm':
                    b_Ok = readDigits(s, i_Pos, 1, 2, d.i_Month);
                    break;
                case 'd':
                    // A blank may stand only before a single-digit day (" 5").
                    if (i_Pos < s.size() && s[i_Pos] == QLatin1Char(' ')) {
                        ++i_Pos;
                        b_Ok = readDigits(s, i_Pos, 1, 1, d.i_Day);
                    } else {
                        b_Ok = readDigits(s, i_Pos, 1, 2, d.i_Day);
                    }
                    break;
                case 'H':
                    // Hour, minute and second are range-checked as they are read; month and day
                    // have to wait until the year is known.
                    b_Ok = readDigits(s, i_Pos, 1, 2, d.i_Hour) && d.i_Hour <= 23;
                    break;
                case 'M':
                    b_Ok = readDigits(s, i_Pos, 1, 2, d.i_Minute) && d.i_Minute <= 59;
                    break;
                case 'S':
                    b_Ok = readDigits(s, i_Pos, 1, 2, d.i_Second) && d.i_Second <= 59;
                    break;
                case '%':
                    b_Ok = i_Pos < s.size() && s[i_Pos] == QLatin1Char('%');
                    if (b_Ok) ++i_Pos;
                    break;
                default:
                    return std::nullopt;
            }
            if (!b_Ok) return std::nullopt;
        } else if (c.isSpace()) {
            // One blank in the format stands for one or more in the text.
            if (i_Pos >= s.size() || !s[i_Pos].isSpace()) return std::nullopt;
            while (i_Pos < s.size() && s[i_Pos].isSpace()) ++i_Pos;
        } else {
            // Letters in the format match in either case.
            if (i_Pos >= s.size() || s[i_Pos].toLower() != c.toLower()) return std::nullopt;
            ++i_Pos;
        }
    }
    if (i_Pos != s.size()) return std::nullopt;
    // Refuses dates such as 30 February, whose digits match the format.
    if (!validDate(d.i_Year, d.i_Month, d.i_Day)) return std::nullopt;
    return d;
}

std::optional<NaiveDateTime> fun_ParseStored(const QString& s_Text) {
    return fun_ParseFormat(s_Text, QString::fromLatin1(C_s_StoredFormat));
}

// Stricter than fun_ParseFormat: fields have fixed widths. A date alone is enough; a time needs at
// least hours and minutes, and seconds, fraction and offset may follow.
std::optional<NaiveDateTime> fun_ParseIso(const QString& s) {
    NaiveDateTime d;
    int i_Pos = 0;
    auto expect = [&](QChar c) {
        if (i_Pos < s.size() && s[i_Pos] == c) {
            ++i_Pos;
            return true;
        }
        return false;
    };
    if (!readDigits(s, i_Pos, 4, 4, d.i_Year) || !expect(QLatin1Char('-')) ||
        !readDigits(s, i_Pos, 2, 2, d.i_Month) || !expect(QLatin1Char('-')) ||
        !readDigits(s, i_Pos, 2, 2, d.i_Day))
        return std::nullopt;
    if (!validDate(d.i_Year, d.i_Month, d.i_Day)) return std::nullopt;
    if (i_Pos == s.size()) return d;
    if (!(expect(QLatin1Char('T')) || expect(QLatin1Char('t')) || expect(QLatin1Char(' '))))
        return std::nullopt;
    if (!readDigits(s, i_Pos, 2, 2, d.i_Hour) || d.i_Hour > 23 || !expect(QLatin1Char(':')) ||
        !readDigits(s, i_Pos, 2, 2, d.i_Minute) || d.i_Minute > 59)
        return std::nullopt;
    if (expect(QLatin1Char(':'))) {
        if (!readDigits(s, i_Pos, 2, 2, d.i_Second) || d.i_Second > 59) return std::nullopt;
        if (expect(QLatin1Char('.')) || expect(QLatin1Char(','))) {
            const int i_Start = i_Pos;
            int i_Frac = 0;
            // Takes up to six digits. A seventh is left standing and is then refused below, where
            // a sign is expected.
            if (!readDigits(s, i_Pos, 1, 6, i_Frac)) return std::nullopt;
            // Scales the digits to microseconds: ".5" reads as 5 with one digit, and five more
            // steps make it 500000.
            for (int i = i_Pos - i_Start; i < 6; ++i) i_Frac *= 10;
            d.i_Microsecond = i_Frac;
        }
    }
    // Without an offset the field stays unset, which fun_DateTimeInstant reads as local time. This
    // return also ensures that there is a character to look at below.
    if (i_Pos == s.size()) return d;
    if (expect(QLatin1Char('Z')) || expect(QLatin1Char('z'))) {
        d.i_UtcOffsetSeconds = 0;
    } else {
        const QChar c_Sign = s[i_Pos];
        if (c_Sign != QLatin1Char('+') && c_Sign != QLatin1Char('-')) return std::nullopt;
        ++i_Pos;
        int i_OffH = 0, i_OffM = 0;
        if (!readDigits(s, i_Pos, 2, 2, i_OffH) || i_OffH > 23) return std::nullopt;
        // The colon is optional, so the result is ignored: "+05:30" and "+0530" both pass.
        expect(QLatin1Char(':'));
        if (!readDigits(s, i_Pos, 2, 2, i_OffM) || i_OffM > 59) return std::nullopt;
        // The sign covers hours and minutes together: "+05:30" is 19800 seconds and "-03:30" is
        // -12600.
        d.i_UtcOffsetSeconds = (c_Sign == QLatin1Char('-') ? -1 : 1) * (i_OffH * 3600 + i_OffM * 60);
    }
    if (i_Pos != s.size()) return std::nullopt;
    return d;
}
