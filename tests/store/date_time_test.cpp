// Stored date-time texts: strptime-like reading, ISO reading, the naive
// wall-clock arithmetic of the "now minus window" bounds, and the clock override.

#include <gtest/gtest.h>

#include <QFile>

#include <filesystem>

#include "store_test_util.h"
#include "support/test_support.h"
#include "utils/date_time.h"

using namespace test_support;
using namespace store_test;

namespace {

// Leaves the UTC offset unset. Fields that are not given are zero, so a bare date means midnight,
// which is what the date-only formats are expected to yield.
NaiveDateTime dt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
    return NaiveDateTime::met_Of(y, mo, d, h, mi, s, us);
}

// Turns a result into one text holding the parts that matter, so a failed comparison is readable.
// 10:20:30.5 at +02:00 becomes "2024-05-01 10:20:30.500000 off 7200". The microsecond is a plain
// number without leading zeros, and an offset of zero prints " off 0", which keeps it distinct
// from no offset at all.
std::string show(const std::optional<NaiveDateTime>& d) {
    if (!d) return "none";
    return fun_FormatStored(*d).toStdString() + "." + std::to_string(d->i_Microsecond) +
           (d->i_UtcOffsetSeconds ? " off " + std::to_string(*d->i_UtcOffsetSeconds) : "");
}

}  // namespace

// Month, day and time fields take one or two digits, the year exactly four. A blank in the format
// matches a run of white space, letters match in either case, and the whole text must be used up.
// "2024-5-1 9:5:7" therefore reads as 09:05:07 on 1 May, while one trailing space fails.
TEST(ParseFormat, StrptimeRules) {
    struct Case {
        const char* s_Text;
        const char* s_Format;
        std::optional<NaiveDateTime> d_Expected;
    };
    // The Z in a format is a plain letter to be matched. It sets no offset, so those rows expect a
    // value without one, unlike the ISO reader, which answers an offset of zero for the same text.
    const Case a_Cases[] = {
        {"2024-05-01 09:05:00", "%Y-%m-%d %H:%M:%S", dt(2024, 5, 1, 9, 5, 0)},
        {"2024-5-1 9:5:7", "%Y-%m-%d %H:%M:%S", dt(2024, 5, 1, 9, 5, 7)},
        {"2024-05-01   09:05:00", "%Y-%m-%d %H:%M:%S", dt(2024, 5, 1, 9, 5, 0)},
        {"2024-05-01\t09:05:00", "%Y-%m-%d %H:%M:%S", dt(2024, 5, 1, 9, 5, 0)},
        {"2024-02-29 23:59:59", "%Y-%m-%d %H:%M:%S", dt(2024, 2, 29, 23, 59, 59)},
        {"2024-05-01 09:05:60", "%Y-%m-%d %H:%M:%S", std::nullopt},
        {"2024-05-01 09:05:61", "%Y-%m-%d %H:%M:%S", std::nullopt},
        {"2024-05-01 24:00:00", "%Y-%m-%d %H:%M:%S", std::nullopt},
        {"2024-05-01 09:60:00", "%Y-%m-%d %H:%M:%S", std::nullopt},
        {"2023-02-29 00:00:00", "%Y-%m-%d %H:%M:%S", std::nullopt},
        {"2024-13-01 00:00:00", "%Y-%m-%d %H:%M:%S", std::nullopt},
        {"2024-00-01 00:00:00", "%Y-%m-%d %H:%M:%S", std::nullopt},
        {"2024-05-00 00:00:00", "%Y-%m-%d %H:%M:%S", std::nullopt},
        {"2024-05-01 09:05", "%Y-%m-%d %H:%M:%S", std::nullopt},
        {"2024-05-01 09:05:00 ", "%Y-%m-%d %H:%M:%S", std::nullopt},
        {" 2024-05-01 09:05:00", "%Y-%m-%d %H:%M:%S", std::nullopt},
        {"2024-05-01 09:05:00.5", "%Y-%m-%d %H:%M:%S", std::nullopt},
        {"2024-05-0109:05:00", "%Y-%m-%d %H:%M:%S", std::nullopt},
        {"24-05-01 09:05:00", "%Y-%m-%d %H:%M:%S", std::nullopt},
        {"02024-05-01 09:05:00", "%Y-%m-%d %H:%M:%S", std::nullopt},
        {"2024-005-01 09:05:00", "%Y-%m-%d %H:%M:%S", std::nullopt},
        {"", "%Y-%m-%d %H:%M:%S", std::nullopt},
        {"2024-05-01T09:05:00", "%Y-%m-%dT%H:%M:%S", dt(2024, 5, 1, 9, 5, 0)},
        {"2024-05-01t09:05:00", "%Y-%m-%dT%H:%M:%S", dt(2024, 5, 1, 9, 5, 0)},
        {"2024-05-01 09:05:00", "%Y-%m-%dT%H:%M:%S", std::nullopt},
        {"2024-05-01T09:05:00Z", "%Y-%m-%dT%H:%M:%SZ", dt(2024, 5, 1, 9, 5, 0)},
        {"2024-05-01T09:05:00z", "%Y-%m-%dT%H:%M:%SZ", dt(2024, 5, 1, 9, 5, 0)},
        {"2024-05-01T09:05:00", "%Y-%m-%dT%H:%M:%SZ", std::nullopt},
        {"01-05-2024", "%d-%m-%Y", dt(2024, 5, 1)},
        {"1-5-2024", "%d-%m-%Y", dt(2024, 5, 1)},
        {" 5-05-2024", "%d-%m-%Y", dt(2024, 5, 5)},
        {" 12-05-2024", "%d-%m-%Y", std::nullopt},  // a blank only before a single digit
        {" 1-05-2024", "%d-%m-%Y", dt(2024, 5, 1)},
        {"31-04-2024", "%d-%m-%Y", std::nullopt},
        {"2024-05-01", "%d-%m-%Y", std::nullopt},
        {"01-05-24", "%d-%m-%Y", std::nullopt},
        {"001-05-2024", "%d-%m-%Y", std::nullopt},
    };
    for (const auto& c : a_Cases) {
        // The format belongs in the trace because the same text appears with more than one format
        // and different outcomes.
        SCOPED_TRACE(std::string(c.s_Text) + " | " + c.s_Format);
        const auto d_Got = fun_ParseFormat(QString::fromUtf8(c.s_Text), QString::fromUtf8(c.s_Format));
        // Comparing the shown texts also catches a stray microsecond or offset that the reader
        // should have left alone.
        EXPECT_EQ(show(d_Got), show(c.d_Expected));
    }
    EXPECT_EQ(show(fun_ParseStored(QStringLiteral("2024-05-01 09:05:00"))), show(dt(2024, 5, 1, 9, 5, 0)));
}

// ISO fields have a fixed width, so "2024-5-1" fails here although the format reader accepts such
// numbers. An offset is recorded beside the fields and never applied to them: 10:20:30-05:30 keeps
// 10:20:30 and carries -(5 * 3600 + 30 * 60) = -19800.
TEST(ParseIso, Forms) {
    // Takes its argument by value, so it changes and returns a copy.
    auto withOffset = [](NaiveDateTime d, int i_Off) {
        d.i_UtcOffsetSeconds = i_Off;
        return d;
    };
    struct Case {
        const char* s_Text;
        std::optional<NaiveDateTime> d_Expected;
    };
    // Fraction digits count from the left, so ".5" is 500000 microseconds and ".123" is 123000. A
    // separator with nothing after it, be it "T" or ".", makes the whole text unreadable instead
    // of being dropped.
    const Case a_Cases[] = {
        {"2024-05-01", dt(2024, 5, 1)},
        {"2024-05-01T10:20:30", dt(2024, 5, 1, 10, 20, 30)},
        {"2024-05-01 10:20:30", dt(2024, 5, 1, 10, 20, 30)},
        {"2024-05-01T10:20", dt(2024, 5, 1, 10, 20, 0)},
        {"2024-05-01T10:20:30.5", dt(2024, 5, 1, 10, 20, 30, 500000)},
        {"2024-05-01T10:20:30.123", dt(2024, 5, 1, 10, 20, 30, 123000)},
        {"2024-05-01T10:20:30.123456", dt(2024, 5, 1, 10, 20, 30, 123456)},
        {"2024-05-01T10:20:30Z", withOffset(dt(2024, 5, 1, 10, 20, 30), 0)},
        {"2024-05-01T10:20:30.250Z", withOffset(dt(2024, 5, 1, 10, 20, 30, 250000), 0)},
        {"2024-05-01T10:20:30+02:00", withOffset(dt(2024, 5, 1, 10, 20, 30), 7200)},
        {"2024-05-01T10:20:30-05:30", withOffset(dt(2024, 5, 1, 10, 20, 30), -19800)},
        {"2024-05-01T10:20+01:00", withOffset(dt(2024, 5, 1, 10, 20, 0), 3600)},
        {"2024-5-1", std::nullopt},
        {"2024-05-01T", std::nullopt},
        {"2024-05-01T25:00:00", std::nullopt},
        {"2024-05-01T10:20:30.", std::nullopt},
        {"2024-05-01T10:20:30+2", std::nullopt},
        {"2024-05-01T10:20:30 trailing", std::nullopt},
        {"2024-02-30", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : a_Cases) {
        SCOPED_TRACE(c.s_Text);
        EXPECT_EQ(show(fun_ParseIso(QString::fromUtf8(c.s_Text))), show(c.d_Expected));
    }
}

// Adding seconds carries through days, months, leap days and years. In the ten-year line,
// 315360000 seconds are 3650 days. The span holds three leap days (2016, 2020, 2024), so going
// back from 1 May 2024 lands on 4 May 2014, not 1 May.
TEST(NaiveArithmetic, WorksOnTheFieldsAcrossMonthsAndYears) {
    EXPECT_EQ(fun_FormatStored(dt(2024, 3, 1).met_AddSeconds(-1)), QStringLiteral("2024-02-29 23:59:59"));
    // The exact result is 23:59:59.5, and the stored form cuts the fraction without rounding up
    // into the new year.
    EXPECT_EQ(fun_FormatStored(dt(2025, 1, 1, 0, 0, 0, 500000).met_AddSeconds(-1)),
              QStringLiteral("2024-12-31 23:59:59"));
    // A fractional amount keeps its precision: 10:00:10.5 less 6 seconds is 10:00:04.5, written as
    // 10:00:04.
    EXPECT_EQ(fun_FormatStored(dt(2024, 5, 1, 10, 0, 10, 500000).met_AddSeconds(-0.1 * 60)),
              QStringLiteral("2024-05-01 10:00:04"));
    // Ten years of 365 days, as the "any row at all" window counts them.
    EXPECT_EQ(fun_FormatStored(dt(2024, 5, 1, 12, 0, 0).met_AddSeconds(-315360000)),
              QStringLiteral("2014-05-04 12:00:00"));
    // The year is padded to four digits, which keeps the order of stored texts the same as the
    // order of times.
    EXPECT_EQ(fun_FormatStored(dt(999, 1, 2, 3, 4, 5)), QStringLiteral("0999-01-02 03:04:05"));
    EXPECT_EQ(fun_FormatDisplay(dt(2024, 5, 1, 9, 5, 0)), QStringLiteral("01-05-2024 09:05:00"));
    // Ordering reaches down to the microsecond, although the stored text of both values is the
    // same.
    EXPECT_LT(dt(2024, 5, 1, 9, 5, 0), dt(2024, 5, 1, 9, 5, 0, 1));
}

TEST(ClockTexts, BoundsDropTheFractionAfterTheSubtraction) {
    FixedClock u_Clock(FixedClock::met_Local(2024, 5, 1, 9, 5, 1, 900000));
    EXPECT_EQ(fun_NowLocalText(), QStringLiteral("2024-05-01 09:05:01"));
    EXPECT_EQ(fun_LocalBoundText(1), QStringLiteral("2024-05-01 09:05:00"));
    // 09:05:01.9 less 1.95 is 09:04:59.95. It is cut to 59, where rounding would give 09:05:00.
    EXPECT_EQ(fun_LocalBoundText(1.95), QStringLiteral("2024-05-01 09:04:59"));
    u_Clock.met_Set(FixedClock::met_Local(2024, 5, 1, 9, 5, 2, 0));
    EXPECT_EQ(fun_LocalBoundText(1), QStringLiteral("2024-05-01 09:05:01"));
    EXPECT_EQ(fun_LocalBoundText(0), QStringLiteral("2024-05-01 09:05:02"));
    u_Clock.met_Advance(std::chrono::milliseconds(500));
    // The clock now stands at 09:05:02.5, so the bound is exactly 09:05:02. Cutting the fraction
    // before subtracting would leave 1.5 and answer 09:05:01.
    EXPECT_EQ(fun_LocalBoundText(0.5), QStringLiteral("2024-05-01 09:05:02"));
}

TEST(ClockTexts, UtcTextFollowsTheClock) {
    // The zone has to be set before the clock, because met_Local turns local fields into an
    // instant by the zone in force. In July Berlin is two hours ahead of UTC, hence 12:00 against
    // 10:00.
    ScopedTimeZone u_Zone("Europe/Berlin");
    FixedClock u_Clock(FixedClock::met_Local(2024, 7, 1, 12, 0, 0));
    EXPECT_EQ(fun_NowLocalText(), QStringLiteral("2024-07-01 12:00:00"));
    EXPECT_EQ(fun_NowUtcText(), QStringLiteral("2024-07-01 10:00:00"));
}

// The bound of 02:59:30 names a local time that never occurred that night. That is acceptable
// because a bound is a text to compare with stored local texts and need not be turned back into an
// instant.
TEST(ClockTexts, BoundsAreWallClockArithmeticAcrossDaylightSaving) {
    ScopedTimeZone u_Zone("Europe/Berlin");
    // 2024-03-31 02:00 local does not exist: clocks jump from 02:00 to 03:00.
    FixedClock u_Clock(FixedClock::met_Local(2024, 3, 31, 3, 0, 30));
    EXPECT_EQ(fun_NowLocalText(), QStringLiteral("2024-03-31 03:00:30"));
    // Field arithmetic, as naive date-times do it, not 01:59:30 of an instant.
    EXPECT_EQ(fun_LocalBoundText(60), QStringLiteral("2024-03-31 02:59:30"));
}

TEST(ClockTexts, FileTimesBecomeLocalStoredTexts) {
    TempDir u_Dir;
    const QString s_Path = u_Dir.met_File(QStringLiteral("f.txt"));
    fun_WriteFile(s_Path, "x");
    const TimePoint d_When = FixedClock::met_Local(2024, 5, 1, 9, 5, 1, 900000);
    // File times count from the epoch of their own clock, so the instant is converted before it is
    // set on the file.
    const auto d_FileTime = std::chrono::file_clock::from_sys(d_When);
    std::filesystem::last_write_time(std::filesystem::path(s_Path.toStdString()), d_FileTime);
    // Read back from the file instead of reusing d_FileTime, since a file system may keep a
    // coarser time than it was given.
    const auto d_Read = std::filesystem::last_write_time(std::filesystem::path(s_Path.toStdString()));
    EXPECT_EQ(fun_FileTimeToLocalText(d_Read), QStringLiteral("2024-05-01 09:05:01"));
}

// The microseconds must survive both conversions, and the value coming back must carry no offset,
// or the two shown texts would differ.
TEST(ClockTexts, LocalFieldsRoundTripThroughAnInstant) {
    const NaiveDateTime d_Fields = dt(2024, 11, 3, 14, 15, 16, 123456);
    const NaiveDateTime d_Back = fun_ToLocal(fun_LocalToTimePoint(d_Fields));
    EXPECT_EQ(show(d_Back), show(d_Fields));
}

TEST(ClockTexts, RemovingTheOverrideRestoresTheRealClock) {
    { FixedClock u_Clock(FixedClock::met_Local(2001, 1, 1, 0, 0, 0)); }
    // The override ended with the block above. Five seconds leave room for a slow run, while a
    // clock still fixed at 2001 would be off by decades.
    const auto d_Now = std::chrono::system_clock::now();
    EXPECT_LT(std::chrono::abs(fun_Now() - d_Now), std::chrono::seconds(5));
}
