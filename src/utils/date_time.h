#pragma once

// The one place that turns clock readings into the stored date-time texts and
// reads such texts back. Stored form: "%Y-%m-%d %H:%M:%S", local time unless said.

#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr const char* C_s_StoredFormat = "%Y-%m-%d %H:%M:%S";

// A calendar date and wall-clock time without a zone, with microseconds.
// Arithmetic on it works on the fields, as naive date-times do.
struct NaiveDateTime {
    int i_Year = 1970;
    int i_Month = 1;
    int i_Day = 1;
    int i_Hour = 0;
    int i_Minute = 0;
    int i_Second = 0;
    int i_Microsecond = 0;
    // Offset from UTC in seconds when the text carried one (ISO reading only).
    std::optional<int> i_UtcOffsetSeconds;

    static NaiveDateTime met_Of(int i_Year, int i_Month, int i_Day, int i_Hour = 0, int i_Minute = 0,
                                int i_Second = 0, int i_Microsecond = 0) {
        NaiveDateTime d;
        d.i_Year = i_Year;
        d.i_Month = i_Month;
        d.i_Day = i_Day;
        d.i_Hour = i_Hour;
        d.i_Minute = i_Minute;
        d.i_Second = i_Second;
        d.i_Microsecond = i_Microsecond;
        return d;
    }

    // Microseconds since 1970-01-01 00:00:00 counted on the fields alone.
    long long met_FieldMicros() const;
    static NaiveDateTime met_FromFieldMicros(long long i_Micros);
    NaiveDateTime met_AddSeconds(double d_Seconds) const;
    NaiveDateTime met_WithoutFraction() const;
    auto operator<=>(const NaiveDateTime& u_Other) const {
        return met_FieldMicros() <=> u_Other.met_FieldMicros();
    }
    bool operator==(const NaiveDateTime& u_Other) const {
        return met_FieldMicros() == u_Other.met_FieldMicros();
    }
};

// The clock. Tests may replace it; the program never does.
TimePoint fun_Now();
void fun_SetClockForTesting(std::function<TimePoint()> u_Clock);  // empty function restores the real clock
// Wall-clock seconds, from that clock.
double fun_WallSeconds();

NaiveDateTime fun_ToLocal(TimePoint d_Time);
NaiveDateTime fun_ToUtc(TimePoint d_Time);
// Local wall-clock fields back to an instant (daylight saving decided by the system).
TimePoint fun_LocalToTimePoint(const NaiveDateTime& d_Local);

// "%Y-%m-%d %H:%M:%S" of the fields; the fraction of a second is dropped.
QString fun_FormatStored(const NaiveDateTime& d_Value);
// "%d-%m-%Y %H:%M:%S", the form the pages show.
QString fun_FormatDisplay(const NaiveDateTime& d_Value);

QString fun_NowLocalText();  // local time now, stored form
QString fun_NowUtcText();    // UTC now, same form
NaiveDateTime fun_NowLocal();

// Local now minus the window (may be fractional), fraction dropped after the subtraction:
// the bound that "within the last N seconds" queries compare against.
QString fun_LocalBoundText(double d_WindowSeconds);

// A file's modification time as a local stored text (fraction dropped).
QString fun_FileTimeToLocalText(std::filesystem::file_time_type d_FileTime);
TimePoint fun_FileTimeToTimePoint(std::filesystem::file_time_type d_FileTime);

// strptime for the directives %Y %m %d %H %M %S; the whole text must match.
// A blank in the format matches one or more white-space characters; literals ignore case.
std::optional<NaiveDateTime> fun_ParseFormat(const QString& s_Text, const QString& s_Format);
std::optional<NaiveDateTime> fun_ParseStored(const QString& s_Text);

// ISO 8601 reading: a date alone, "T" or a blank, HH:MM[:SS[.ffffff]], "Z" or +-HH:MM.
std::optional<NaiveDateTime> fun_ParseIso(const QString& s_Text);
