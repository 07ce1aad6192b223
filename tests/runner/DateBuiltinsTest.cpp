/*
 * Checks the date builtins by calling them by name from the function table, and the Date_* helpers
 * below them directly. The fixture registers the builtins afresh for each test and collects
 * reported errors. Tests then combine two pieces of process-wide state, the TZ variable and the
 * local/UTC mode, and compare results with tables of literal datetimes. A zone has to be set
 * before the calls that depend on it, and Berlin expectations apply only in local mode, as UTC
 * mode ignores the zone. Where Berlin is not installed, those parts are skipped or run under UTC.
 */
#include "runner/DateBuiltins.h"

#include "tests/vm/TestSupport.h"
#include "vm/Builtins.h"
#include "vm/Error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <unistd.h>

// Expected values were computed with Python's datetime and zoneinfo from the
// definitions (datetime = (t + 0.5) / 86400 + 25569, wall-clock fields
// normalised the way the C library normalises them) and pinned here.

namespace {

// Shared by the whole process because the error hook is a plain function with nowhere to keep
// state. SetUp empties it, and Message() empties it again after each look.
std::vector<std::string> g_messages;
void RecordMessage(const VMErrorReport& r) { g_messages.emplace_back(r.message); }
// Second half of the error hook: the answer is a constant yes, since the tests make their calls
// directly from the test body.
bool OnMainThread() { return true; }

RValue Real(double d) { return RValue_MakeReal(d); }
RValue Int32(int32_t i) { return RValue_MakeInt32(i); }

// Sets TZ for the life of the object and puts the previous value back.
class ScopedTZ {
public:
    // Changes the environment of the whole process, so instances must nest like a stack. An inner
    // one saves the outer zone and gives it back first.
    explicit ScopedTZ(const char* zone)
    {
        const char* old = getenv("TZ");
        hadOld_ = old != nullptr;
        // Copied before setenv runs, because the pointer from getenv may no longer be valid once
        // the variable is changed.
        if (hadOld_) old_ = old;
        setenv("TZ", zone, 1);
        // The C library caches the zone rules, and localtime_r is not required to look at TZ
        // again. Without this call a conversion could still use the previous zone.
        tzset();
    }
    ~ScopedTZ()
    {
        // An unset TZ and an empty one mean different things to the C library, so a variable that
        // was absent is removed again rather than set to "".
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // A copy would restore the old zone a second time, possibly in the middle of another object's
    // life.
    ScopedTZ(const ScopedTZ&) = delete;
    ScopedTZ& operator=(const ScopedTZ&) = delete;

private:
    bool hadOld_ = false;
    std::string old_;
};

// A zone the C library would silently replace by UTC when its file is
// missing, so look for the file first.
bool ZoneInstalled(const char* zone)
{
    const char* dir = getenv("TZDIR");
    // An empty TZDIR counts as unset. For Europe/Berlin without TZDIR the file looked for is
    // /usr/share/zoneinfo/Europe/Berlin.
    const std::string path = std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + zone;
    return access(path.c_str(), R_OK) == 0;
}

constexpr const char* kBerlin = "Europe/Berlin";
// (-1 + 0.5) / 86400 + 25569, which is half a second before the epoch value 25569. It must stay
// distinct from the plain -1.0 that the builtins return on failure.
constexpr double kMinusOneSecond = 25568.99999421296; // datetime of t = -1

// Gives each test a function table holding just the date builtins, an empty message list and local
// mode. The helpers call builtins by name, and the CallReal and CallString forms also check the
// kind of the result.
class DateBuiltinsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears whatever an earlier test left registered; the registration test relies on the
        // date list starting at index 0 and on the exact count.
        Function_FreeAll();
        DateBuiltins_Register();
        g_messages.clear();
        VM_SetErrorThrowHook(RecordMessage, OnMainThread);
        g_VariableNameTablesExist = true;
        // The mode is global and outlives the test, so it is kept here for TearDown and then
        // forced to local as a known start.
        savedUTC_ = Date_GetTimezoneUTC();
        Date_SetTimezoneUTC(false);
    }
    void TearDown() override
    {
        // Undone here so that later tests in the same process neither report into g_messages nor
        // find the date builtins still registered.
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_VariableNameTablesExist = false;
        Date_SetTimezoneUTC(savedUTC_);
        Function_FreeAll();
    }

    // Runs the named builtin as the interpreter would: the running entry set
    // around the call, the result starting undefined.
    static RValue Call(const char* name, std::vector<RValue> args)
    {
        // Starting from undefined lets a test tell a builtin that wrote no result from one that
        // wrote a number. The caller owns what comes back and must free it if it is a string.
        RValue result = RValue_MakeUndefined();
        vmtest::CallBuiltin(result, name, args);
        return result;
    }
    static double CallReal(const char* name, std::vector<RValue> args)
    {
        RValue r = Call(name, std::move(args));
        // A wrong kind is recorded without stopping the test, so the value returned after such a
        // failure means nothing.
        EXPECT_EQ(RValue_GetKind(&r), VALUE_REAL) << name;
        return r.real;
    }
    static std::string CallString(const char* name, double datetime)
    {
        RValue r = Call(name, {Real(datetime)});
        EXPECT_EQ(RValue_GetKind(&r), VALUE_STRING) << name;
        // The text is copied out before RValue_Free releases the result. A wrong kind or a null
        // text becomes "", so the caller's comparison fails instead of reading a bad pointer.
        std::string text = RValue_GetKind(&r) == VALUE_STRING && RValue_StringText(&r) ? RValue_StringText(&r) : "";
        RValue_Free(&r);
        return text;
    }
    // Goes through the builtin a script would call, not through Date_SetTimezoneUTC, so the setter
    // itself is exercised by nearly every test here.
    static void SetMode(bool utc) { SetTimezone("date_set_timezone", utc ? 1 : 0); }
    static void SetTimezone(const char* name, int32_t mode)
    {
        RValue r = Call(name, {Int32(mode)});
        EXPECT_EQ(RValue_GetKind(&r), VALUE_UNDEFINED) << name << " leaves the result alone";
    }
    // The one message reported since the last call ("" when none).
    static std::string Message()
    {
        // More than one message gives a marker that matches no expected text, so a doubled report
        // fails the comparison. Reading also clears the list; a test that skips a look carries its
        // messages over to the next one.
        std::string m = g_messages.size() == 1 ? g_messages[0] : g_messages.empty() ? "" : "<several>";
        g_messages.clear();
        return m;
    }

private:
    bool savedUTC_ = false;
};

// ---------------------------------------------------------------------------
// Taking apart

struct Fields {
    // Expected results for one instant on one wall clock. Weekday counts from 0 for Sunday, and
    // dayOfYear from 1. Week is dayOfYear / 7 rounded down, whatever the weekday: day 6 gives 0,
    // day 7 gives 1 and day 365 gives 52.
    int year, month, day, hour, minute, second, weekday, dayOfYear, week, secondOfYear, daysInMonth, leap;
};
// Both columns describe the same instant, so a date can differ between them: 2023-12-31 23:59:59
// UTC is already 1 January 2024 in Berlin, with another year, week and leap flag.
struct ApartCase {
    const char* label; // the instant in UTC
    double datetime;
    Fields utc, berlin;
};
// The rows sit on edges: the last second of a year, 29 February in 2000 and 2400 but not in 2100,
// both clock changes of 2024, and 2038-01-19 03:14:08, one second past what a signed 32-bit count
// holds. secondOfYear comes from the wall-clock fields, not from elapsed time. In Berlin it jumps
// from 7783199 to 7786800 as 01:59:59 is followed by 03:00:00, and both readings of 02:30 in
// October give 25929000.
const ApartCase kApartCases[] = {
    {"1970-01-01 00:00:00", 25569.00000578704, {1970, 1, 1, 0, 0, 0, 4, 1, 0, 0, 31, 0}, {1970, 1, 1, 1, 0, 0, 4, 1, 0, 3600, 31, 0}},
    {"2000-02-29 12:34:56", 36585.5242650463, {2000, 2, 29, 12, 34, 56, 2, 60, 8, 5142896, 29, 1}, {2000, 2, 29, 13, 34, 56, 2, 60, 8, 5146496, 29, 1}},
    {"2100-02-28 23:59:59", 73109.99999421297, {2100, 2, 28, 23, 59, 59, 0, 59, 8, 5097599, 28, 0}, {2100, 3, 1, 0, 59, 59, 1, 60, 8, 5101199, 31, 0}},
    {"2023-12-31 23:59:59", 45291.999994212965, {2023, 12, 31, 23, 59, 59, 0, 365, 52, 31535999, 31, 0}, {2024, 1, 1, 0, 59, 59, 1, 1, 0, 3599, 31, 1}},
    {"2024-02-29 23:30:00", 45351.979172453706, {2024, 2, 29, 23, 30, 0, 4, 60, 8, 5182200, 29, 1}, {2024, 3, 1, 0, 30, 0, 5, 61, 8, 5185800, 31, 1}},
    {"2024-03-31 00:59:59", 45382.04166087963, {2024, 3, 31, 0, 59, 59, 0, 91, 13, 7779599, 31, 1}, {2024, 3, 31, 1, 59, 59, 0, 91, 13, 7783199, 31, 1}},
    {"2024-03-31 01:00:00", 45382.041672453706, {2024, 3, 31, 1, 0, 0, 0, 91, 13, 7779600, 31, 1}, {2024, 3, 31, 3, 0, 0, 0, 91, 13, 7786800, 31, 1}},
    {"2024-10-27 00:30:00", 45592.02083912037, {2024, 10, 27, 0, 30, 0, 0, 301, 43, 25921800, 31, 1}, {2024, 10, 27, 2, 30, 0, 0, 301, 43, 25929000, 31, 1}},
    {"2024-10-27 01:30:00", 45592.062505787035, {2024, 10, 27, 1, 30, 0, 0, 301, 43, 25925400, 31, 1}, {2024, 10, 27, 2, 30, 0, 0, 301, 43, 25929000, 31, 1}},
    {"2024-01-06 12:00:00", 45297.500005787035, {2024, 1, 6, 12, 0, 0, 6, 6, 0, 475200, 31, 1}, {2024, 1, 6, 13, 0, 0, 6, 6, 0, 478800, 31, 1}},
    {"2024-01-06 23:00:00", 45297.95833912037, {2024, 1, 6, 23, 0, 0, 6, 6, 0, 514800, 31, 1}, {2024, 1, 7, 0, 0, 0, 0, 7, 1, 518400, 31, 1}},
    {"2024-01-07 00:00:00", 45298.000005787035, {2024, 1, 7, 0, 0, 0, 0, 7, 1, 518400, 31, 1}, {2024, 1, 7, 1, 0, 0, 0, 7, 1, 522000, 31, 1}},
    {"2024-12-31 23:59:59", 45657.999994212965, {2024, 12, 31, 23, 59, 59, 2, 366, 52, 31622399, 31, 1}, {2025, 1, 1, 0, 59, 59, 3, 1, 0, 3599, 31, 0}},
    {"2038-01-19 03:14:08", 50424.13482060185, {2038, 1, 19, 3, 14, 8, 2, 19, 2, 1566848, 31, 0}, {2038, 1, 19, 4, 14, 8, 2, 19, 2, 1570448, 31, 0}},
    {"2400-02-29 00:00:00", 182682.00000578703, {2400, 2, 29, 0, 0, 0, 2, 60, 8, 5097600, 29, 1}, {2400, 2, 29, 1, 0, 0, 2, 60, 8, 5101200, 29, 1}},
};

// Every getter over the table, in one zone and one mode.
void CheckApartTable(bool expectBerlin)
{
    for (const ApartCase& c : kApartCases) {
        SCOPED_TRACE(c.label);
        // The caller must already have set the zone and mode that match this flag; nothing here
        // changes them.
        const Fields& f = expectBerlin ? c.berlin : c.utc;
        // The fixture's Call is protected and out of reach of a free function, so the lookup and
        // the call are done by hand, with null for both instance pointers and one argument.
        auto get = [&](const char* name) {
            RValue r = RValue_MakeUndefined();
            int32_t id = -1;
            EXPECT_TRUE(Function_Find(name, &id));
            RValue arg = Real(c.datetime);
            Function_GetBuiltin(id)->impl(r, nullptr, nullptr, 1, &arg);
            EXPECT_EQ(RValue_GetKind(&r), VALUE_REAL) << name;
            return r.real;
        };
        EXPECT_EQ(get("date_get_year"), f.year);
        EXPECT_EQ(get("date_get_month"), f.month);
        EXPECT_EQ(get("date_get_day"), f.day);
        EXPECT_EQ(get("date_get_hour"), f.hour);
        EXPECT_EQ(get("date_get_minute"), f.minute);
        EXPECT_EQ(get("date_get_second"), f.second);
        EXPECT_EQ(get("date_get_weekday"), f.weekday);
        EXPECT_EQ(get("date_get_day_of_year"), f.dayOfYear);
        EXPECT_EQ(get("date_get_week"), f.week);
        EXPECT_EQ(get("date_get_second_of_year"), f.secondOfYear);
        // Derived from secondOfYear with integer division: 5142896 seconds give minute 85714 and
        // hour 1428 of the year.
        EXPECT_EQ(get("date_get_minute_of_year"), f.secondOfYear / 60);
        EXPECT_EQ(get("date_get_hour_of_year"), f.secondOfYear / 3600);
        EXPECT_EQ(get("date_days_in_month"), f.daysInMonth);
        EXPECT_EQ(get("date_days_in_year"), f.leap ? 366 : 365);
        EXPECT_EQ(get("date_leap_year"), f.leap);
    }
}

} // namespace

TEST_F(DateBuiltinsTest, RegistersTheDateListInOrder)
{
    const struct {
        const char* name;
        int32_t argCount;
    } expected[] = {
        {"date_current_datetime", 0}, {"date_create_datetime", 6}, {"date_valid_datetime", 6},
        {"date_inc_year", 2}, {"date_inc_month", 2}, {"date_inc_week", 2}, {"date_inc_day", 2},
        {"date_inc_hour", 2}, {"date_inc_minute", 2}, {"date_inc_second", 2}, {"date_get_year", 1},
        {"date_get_month", 1}, {"date_get_week", 1}, {"date_get_day", 1}, {"date_get_hour", 1},
        {"date_get_minute", 1}, {"date_get_second", 1}, {"date_get_weekday", 1}, {"date_get_day_of_year", 1},
        {"date_get_hour_of_year", 1}, {"date_get_minute_of_year", 1}, {"date_get_second_of_year", 1},
        {"date_year_span", 2}, {"date_month_span", 2}, {"date_week_span", 2}, {"date_day_span", 2},
        {"date_hour_span", 2}, {"date_minute_span", 2}, {"date_second_span", 2},
        {"date_compare_datetime", 2}, {"date_compare_date", 2}, {"date_compare_time", 2},
        {"date_date_of", 1}, {"date_time_of", 1}, {"date_datetime_string", 1}, {"date_date_string", 1},
        {"date_time_string", 1}, {"date_days_in_month", 1}, {"date_days_in_year", 1}, {"date_leap_year", 1},
        {"date_is_today", 1}, {"date_set_timezone", 1}, {"date_get_timezone", 0},
    };
    // Fatal on purpose: the loop below indexes 43 entries and must not run on a shorter table. A
    // new builtin needs its row at the matching position as well as a new count here and in the
    // loop.
    ASSERT_EQ(g_BuiltinFunctions.count, 43);
    for (int32_t i = 0; i < 43; ++i) {
        EXPECT_STREQ(g_BuiltinFunctions.entries[i].name, expected[i].name) << i;
        EXPECT_EQ(g_BuiltinFunctions.entries[i].argCount, expected[i].argCount) << expected[i].name;
    }
}

TEST_F(DateBuiltinsTest, EpochAndConversionRules)
{
    // Built from the same expression and compared exactly, which fixes the order of operations
    // along with the value.
    EXPECT_EQ(Date_FromTime(0), 25569.0 + 0.5 / 86400);
    EXPECT_EQ(Date_FromTime(-1), kMinusOneSecond);
    // The half second works only forwards: the datetime of -1 s reads back
    // as 0 s.
    EXPECT_EQ(Date_ToTime(kMinusOneSecond), 0);
    // -2 is stored as -1.5 seconds from the epoch, and cutting off the fraction gives -1. Before
    // 1970 a round trip therefore comes back one second late.
    EXPECT_EQ(Date_ToTime(Date_FromTime(-2)), -1);
    // Truncation towards zero, so the half second keeps a datetime on its
    // second and a time just before the epoch stays negative.
    EXPECT_EQ(Date_ToTime(Date_FromTime(0)), 0);
    // 1711846799 is 31 March 2024 00:59:59 UTC. Adding 25569 costs low bits of the fraction, and
    // the half second keeps that rounding from dropping the value to the second before.
    EXPECT_EQ(Date_ToTime(Date_FromTime(1711846799)), 1711846799);
    EXPECT_EQ(Date_ToTime(25569.0 + 1.999 / 86400), 1);
    EXPECT_EQ(Date_ToTime(25568.0), -86400);
    // Casting NaN or infinity to an integer is undefined in C++, so these results have to come
    // from explicit checks made before the cast.
    EXPECT_EQ(Date_ToTime(NAN), INT64_MIN) << "not a date: never taken apart";
    EXPECT_EQ(Date_ToTime(INFINITY), INT64_MAX);

    // Leap-year rule and month lengths.
    for (int64_t y : {1970, 1999, 2100, 2200, 2300, 1900}) EXPECT_FALSE(Date_IsLeapYear(y)) << y;
    // 2000, 2400 and 1600 divide by 400 and are leap years, while the century years in the list
    // above do not and are not.
    for (int64_t y : {1972, 2000, 2024, 2400, 1600}) EXPECT_TRUE(Date_IsLeapYear(y)) << y;
    const int32_t lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int32_t m = 1; m <= 12; ++m) {
        EXPECT_EQ(Date_DaysInMonth(2023, m), lengths[m - 1]) << m;
        // Only February may differ between the two years, so a leap test applied to another month
        // would show up here.
        EXPECT_EQ(Date_DaysInMonth(2024, m), m == 2 ? 29 : lengths[m - 1]) << m;
    }
    // A year of -1 marks a datetime that could not be taken apart. The other fields are then
    // ignored and the count is 0, not some number built from fives.
    EXPECT_EQ(Date_SecondsIntoYear(-1, 5, 5, 5, 5, 5), 0);
    EXPECT_EQ(Date_SecondsIntoYear(2024, 1, 1, 0, 0, 0), 0);
    // January and February 2024 have 31 + 29 = 60 days, and 01:02:03 is 3600 + 120 + 3 = 3723
    // seconds. The same date in 2023 has one day less before it.
    EXPECT_EQ(Date_SecondsIntoYear(2024, 3, 1, 1, 2, 3), 60 * 86400 + 3723);
    EXPECT_EQ(Date_SecondsIntoYear(2023, 3, 1, 1, 2, 3), 59 * 86400 + 3723);
}

TEST_F(DateBuiltinsTest, TakingApartMatchesTheTableInEveryZoneAndMode)
{
    {
        // The inner block ends this zone before Berlin is set, so the UTC half has run in full
        // even when the rest is skipped.
        ScopedTZ tz("UTC");
        SCOPED_TRACE("TZ=UTC local");
        SetMode(false);
        CheckApartTable(false);
        SCOPED_TRACE("TZ=UTC utc");
        SetMode(true);
        CheckApartTable(false);
    }
    // GTEST_SKIP returns from the test at once, which is why it stands after the checks that need
    // no zone file.
    if (!ZoneInstalled(kBerlin)) GTEST_SKIP() << kBerlin << " is not installed; Berlin cases skipped";
    ScopedTZ tz(kBerlin);
    {
        SCOPED_TRACE("TZ=Berlin local");
        SetMode(false);
        CheckApartTable(true);
    }
    SCOPED_TRACE("TZ=Berlin utc");
    // The zone is still Berlin, yet the UTC column is expected: the mode must override TZ.
    SetMode(true);
    CheckApartTable(false);
}

TEST_F(DateBuiltinsTest, TimesBeforeTheEpochDoNotTakeApart)
{
    const bool berlin = ZoneInstalled(kBerlin);
    // Without the zone file the test still runs in full, since these datetimes are negative times
    // in either zone and must be refused in both.
    ScopedTZ tz(berlin ? kBerlin : "UTC");
    // 31 Dec 1969 12:00, two seconds before the epoch (the datetime of -1 s
    // truncates to 0 s), and half an hour before it (1 Jan 1970 00:30 on a
    // Berlin wall clock, still refused).
    for (double d : {25568.5, Date_FromTime(-2), 25569.0 - 1800.0 / 86400, -1.0e300, double(NAN)}) {
        // In local mode the half-hour case has a Berlin wall clock in 1970. The refusal thus has
        // to look at the time itself and not at the year of the fields.
        for (bool utc : {false, true}) {
            SCOPED_TRACE(testing::Message() << d << (utc ? " utc" : " local"));
            SetMode(utc);
            // There are two kinds of failure value. Plain fields give -1 because 0 is a real hour,
            // minute or Sunday; the group below gives 0.
            for (const char* name : {"date_get_year", "date_get_month", "date_get_week", "date_get_day",
                                     "date_get_hour", "date_get_minute", "date_get_second", "date_get_weekday",
                                     "date_date_of", "date_time_of"})
                EXPECT_EQ(CallReal(name, {Real(d)}), -1.0) << name;
            for (const char* name : {"date_get_day_of_year", "date_get_hour_of_year", "date_get_minute_of_year",
                                     "date_get_second_of_year", "date_days_in_month", "date_leap_year",
                                     "date_is_today"})
                EXPECT_EQ(CallReal(name, {Real(d)}), 0.0) << name;
            // The year counts as a common one here, in step with date_leap_year returning 0 for
            // the same input.
            EXPECT_EQ(CallReal("date_days_in_year", {Real(d)}), 365.0);
            EXPECT_EQ(CallReal("date_inc_day", {Real(d), Int32(5)}), -1.0);
            for (const char* name : {"date_datetime_string", "date_date_string", "date_time_string"})
                EXPECT_EQ(CallString(name, d), "invalid time") << name;
        }
    }
    // Far beyond any representable year also fails rather than wrapping.
    SetMode(true);
    // Such a value is positive, so the check for times before 1970 lets it pass; the failure has
    // to come from the conversion to calendar fields.
    EXPECT_EQ(CallReal("date_get_year", {Real(1.0e300)}), -1.0);
    // The list has not been read since SetUp, so this covers every call above: failing to take a
    // datetime apart is reported by value alone, never as an error.
    EXPECT_EQ(Message(), "");
}

// ---------------------------------------------------------------------------
// Putting together

namespace {
// Usable as a marker because no successful composition in the table can be negative; a datetime
// from 1970 on is at least 25569.
constexpr double kError = -1;
struct CreateCase {
    // Year, month, day, hour, minute and second in the order the builtin takes them, with month
    // and day counted from 1.
    int32_t args[6];
    double utc, berlin; // kError: the conversion error
};
// The same six numbers are read on two wall clocks, so the Berlin value is one hour earlier in
// winter and two in summer. That makes midnight of 1 January 1970 an error in Berlin, where it is
// 23:00 UTC of the day before, while 01:00 there is exactly the epoch. Fields out of range carry
// over: second 60 of 23:59 on 30 June becomes 1 July.
const CreateCase kCreateCases[] = {
    {{1970, 1, 1, 0, 0, 0}, 25569.00000578704, kError},
    {{1970, 1, 1, 1, 0, 0}, 25569.041672453703, 25569.00000578704},
    {{2000, 2, 29, 12, 34, 56}, 36585.5242650463, 36585.48259837963},
    {{2023, 2, 29, 0, 0, 0}, 44986.000005787035, 44985.95833912037},   // 1 March
    {{2024, 13, 1, 0, 0, 0}, 45658.000005787035, 45657.95833912037},   // 1 January 2025
    {{2024, 1, 0, 0, 0, 0}, 45291.000005787035, 45290.95833912037},    // 31 December 2023
    {{2024, 6, 30, 24, 0, 0}, 45474.000005787035, 45473.916672453706}, // 1 July
    {{2024, 6, 30, 23, 59, 60}, 45474.000005787035, 45473.916672453706},
    {{2024, 3, 31, 3, 0, 0}, 45382.125005787035, 45382.041672453706},   // first hour of summer time
    {{2024, 3, 31, 1, 59, 59}, 45382.083327546294, 45382.04166087963},  // last second of winter time
    {{2024, 10, 27, 3, 0, 0}, 45592.125005787035, 45592.08333912037},   // first hour after the switch back
    {{2024, 7, 1, 12, 0, 0}, 45474.500005787035, 45474.416672453706},
    {{2100, 2, 29, 0, 0, 0}, 73110.00000578703, 73109.95833912038},     // 1 March: 2100 is no leap year
    {{1969, 12, 31, 0, 0, 0}, kError, kError},
    {{1800, 6, 1, 0, 0, 0}, kError, kError}, // year field clamped to 0 (1900)
};

const char kConversionError[] = "invalid date conversion - dates earlier than 1 Jan 1970 will be incorrect";
} // namespace

TEST_F(DateBuiltinsTest, CreateDateTimeMatchesTheTable)
{
    // Reads the column that fits the zone and mode set by the caller. The fatal assertion inside
    // leaves just this lambda, ending the current pass over the table and not the test.
    auto run = [&](bool berlinExpected) {
        for (const CreateCase& c : kCreateCases) {
            SCOPED_TRACE(testing::Message() << c.args[0] << "-" << c.args[1] << "-" << c.args[2] << " "
                                            << c.args[3] << ":" << c.args[4] << ":" << c.args[5]);
            std::vector<RValue> args;
            for (int32_t a : c.args) args.push_back(Int32(a));
            RValue r = Call("date_create_datetime", args);
            const double expected = berlinExpected ? c.berlin : c.utc;
            if (expected == kError) {
                // The message is taken in both branches, so each case starts with an empty list
                // and cannot be blamed for the one before.
                EXPECT_EQ(Message(), kConversionError);
                EXPECT_EQ(RValue_GetKind(&r), VALUE_UNDEFINED) << "no result on error";
            } else {
                EXPECT_EQ(Message(), "");
                ASSERT_EQ(RValue_GetKind(&r), VALUE_REAL);
                // Exact equality is intended: the table literals carry enough digits to name one
                // particular double.
                EXPECT_EQ(r.real, expected);
            }
        }
    };
    {
        ScopedTZ tz("UTC");
        SetMode(false);
        run(false);
        SetMode(true);
        run(false);
    }
    if (!ZoneInstalled(kBerlin)) GTEST_SKIP() << kBerlin << " is not installed; Berlin cases skipped";
    ScopedTZ tz(kBerlin);
    SetMode(false);
    run(true);
    SetMode(true);
    run(false);
}

TEST_F(DateBuiltinsTest, BerlinWallClockGapAndOverlap)
{
    if (!ZoneInstalled(kBerlin)) GTEST_SKIP() << kBerlin << " is not installed";
    ScopedTZ tz(kBerlin);
    SetMode(false);
    // 02:30 does not exist on 31 March 2024 and happens twice on 27 October
    // 2024; the conversion decides which instant it takes (either offset is
    // a correct reading), and that instant is then consistent.
    struct {
        int32_t day, month;
        int64_t first, second;           // seconds since 1970 of the two readings
        // In March, reading 02:30 with the winter offset gives 01:30 UTC, shown as 03:30, and with
        // the summer offset 00:30 UTC, shown as 01:30. In October both instants show 02:30.
        int32_t firstHour, secondHour;   // their hours on the wall clock
    } cases[] = {{31, 3, 1711845000, 1711848600, 1, 3}, {27, 10, 1729989000, 1729992600, 2, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.month);
        const double d =
            CallReal("date_create_datetime", {Int32(2024), Int32(c.month), Int32(c.day), Int32(2), Int32(30), Int32(0)});
        // Records which reading the C library chose, so the hour below is checked against that
        // choice and not against a fixed one.
        const bool first = d == Date_FromTime(c.first);
        EXPECT_TRUE(first || d == Date_FromTime(c.second)) << Date_ToTime(d);
        EXPECT_EQ(CallReal("date_get_day", {Real(d)}), c.day);
        EXPECT_EQ(CallReal("date_get_hour", {Real(d)}), first ? c.firstHour : c.secondHour);
        EXPECT_EQ(CallReal("date_get_minute", {Real(d)}), 30.0);
    }
}

namespace {
// One increment on one wall clock. Input and result are both datetimes, and the amount may be
// negative.
struct IncCase {
    bool berlin; // the wall clock the input and the result are read on
    const char* name;
    double datetime;
    int32_t amount;
    double expected;
};
// Rows come in pairs that start from the same wall-clock reading: 10:00 on 31 January 2023 is
// .41667 of a day in UTC and .375 in Berlin, an hour earlier. The amount is added to a calendar
// field and the result normalised, so even hours follow the wall clock: 23:00 on 26 October 2024
// plus 5 is 04:00 the next day.
const IncCase kIncCases[] = {
    // 31 January + 1 month: 31 February normalises to 3 March (2 in 2024).
    {false, "date_inc_month", 44957.416672453706, 1, 44988.416672453706},
    {true, "date_inc_month", 44957.375005787035, 1, 44988.375005787035},
    {false, "date_inc_month", 45322.416672453706, 1, 45353.416672453706},
    {true, "date_inc_month", 45322.375005787035, 1, 45353.375005787035},
    {false, "date_inc_month", 45306.33333912037, 13, 45703.33333912037},
    {true, "date_inc_month", 45306.291672453706, 13, 45703.291672453706},
    // 31 March - 1 month, back across the switch to summer time.
    {false, "date_inc_month", 45382.500005787035, -1, 45353.500005787035},
    {true, "date_inc_month", 45382.416672453706, -1, 45353.45833912037},
    {false, "date_inc_year", 45351.500005787035, 1, 45717.500005787035}, // 29 Feb -> 1 Mar
    {true, "date_inc_year", 45351.45833912037, 1, 45717.45833912037},
    {false, "date_inc_year", 45078.000005787035, -3, 43983.000005787035},
    {true, "date_inc_year", 45077.916672453706, -3, 43982.916672453706},
    // Across 31 March 2024: the wall-clock time stays, 23 hours pass in Berlin.
    {false, "date_inc_week", 45379.500005787035, 1, 45386.500005787035},
    {true, "date_inc_week", 45379.45833912037, 1, 45386.416672453706},
    {false, "date_inc_day", 45381.500005787035, 1, 45382.500005787035},
    {true, "date_inc_day", 45381.45833912037, 1, 45382.416672453706},
    {false, "date_inc_day", 45352.250005787035, -1, 45351.250005787035},
    {true, "date_inc_day", 45352.20833912037, -1, 45351.20833912037},
    // Across 27 October 2024: 5 wall-clock hours are 6 hours in Berlin.
    {false, "date_inc_hour", 45591.95833912037, 5, 45592.166672453706},
    {true, "date_inc_hour", 45591.875005787035, 5, 45592.125005787035},
    {false, "date_inc_minute", 45657.99931134259, 1, 45658.000005787035},
    {true, "date_inc_minute", 45657.95764467593, 1, 45657.95833912037},
    {false, "date_inc_second", 45292.00035300926, -60, 45291.99965856482},
    {true, "date_inc_second", 45291.958686342594, -60, 45291.95799189815},
    {false, "date_inc_second", 45292.000005787035, 31622400, 45658.000005787035},
    {true, "date_inc_second", 45291.95833912037, 31622400, 45657.95833912037},
};
} // namespace

TEST_F(DateBuiltinsTest, IncrementsNormaliseLikeTheTable)
{
    auto run = [&](bool berlinZone, bool utcMode) {
        for (const IncCase& c : kIncCases) {
            // Berlin rows hold only when the zone is Berlin and the mode is local. The other two
            // combinations, UTC zone and Berlin zone in UTC mode, both use the UTC rows.
            if (c.berlin != (berlinZone && !utcMode)) continue;
            SCOPED_TRACE(testing::Message() << c.name << " " << c.datetime << " by " << c.amount);
            EXPECT_EQ(CallReal(c.name, {Real(c.datetime), Int32(c.amount)}), c.expected);
        }
    };
    {
        ScopedTZ tz("UTC");
        SetMode(false);
        run(false, false);
    }
    if (!ZoneInstalled(kBerlin)) GTEST_SKIP() << kBerlin << " is not installed; Berlin cases skipped";
    ScopedTZ tz(kBerlin);
    SetMode(false);
    run(true, false);
    SetMode(true);
    run(true, true);
}

TEST_F(DateBuiltinsTest, FailedCompositionGivesMinusOne)
{
    ScopedTZ tz("UTC");
    SetMode(true);
    const double y2000 = 36526.000005787035; // 1 January 2000 00:00:00
    // Not the datetime of -1 seconds, which would read as a real date.
    EXPECT_EQ(CallReal("date_inc_year", {Real(y2000), Int32(-31)}), -1.0);
    // One second more than the 946684800 between 1970 and 2000 lands on -1 and fails, while the
    // next line lands exactly on 0, the earliest time accepted.
    EXPECT_EQ(CallReal("date_inc_second", {Real(y2000), Int32(-946684801)}), -1.0);
    EXPECT_EQ(CallReal("date_inc_second", {Real(y2000), Int32(-946684800)}), 25569.00000578704);
    // Sums that no calendar field can hold fail the same way instead of
    // overflowing; every amount of -2^31 lands before 1970.
    for (const char* name : {"date_inc_year", "date_inc_week", "date_inc_day"})
        EXPECT_EQ(CallReal(name, {Real(y2000), Int32(INT32_MAX)}), -1.0) << name;
    // The longer list includes months, hours, minutes and seconds. For the positive limit above
    // they are left out because in January at midnight those fields start at 0, so adding 2^31 - 1
    // still fits an int.
    for (const char* name : {"date_inc_year", "date_inc_month", "date_inc_week", "date_inc_day", "date_inc_hour",
                             "date_inc_minute", "date_inc_second"})
        EXPECT_EQ(CallReal(name, {Real(y2000), Int32(INT32_MIN)}), -1.0) << name;
    // Large amounts that the fields do hold are normalised: 2^31 - 1 seconds
    // after 2000 is 19 January 2068 03:14:07; as many months is August of
    // year 2000 + 178956970.
    const double seconds = CallReal("date_inc_second", {Real(y2000), Int32(INT32_MAX)});
    // The sum is formed in 64 bits, as 946684800 + 2147483647 is past the 32-bit range.
    EXPECT_EQ(Date_ToTime(seconds), 946684800 + int64_t{INT32_MAX});
    EXPECT_EQ(CallReal("date_get_year", {Real(seconds)}), 2068.0);
    const double months = CallReal("date_inc_month", {Real(y2000), Int32(INT32_MAX)});
    // 2147483647 months are 178956970 years and 7 months, and 7 months after January is August.
    EXPECT_EQ(CallReal("date_get_year", {Real(months)}), 2000.0 + 178956970);
    EXPECT_EQ(CallReal("date_get_month", {Real(months)}), 8.0);
}

TEST_F(DateBuiltinsTest, DateOfAndTimeOf)
{
    {
        ScopedTZ tz("UTC");
        SetMode(false);
        EXPECT_EQ(CallReal("date_date_of", {Real(45382.500005787035)}), 45382.000005787035);
        // The date is replaced by 1 January 1970 and the time kept: 13:14:15 is 47655 seconds, or
        // 0.55156 of a day.
        EXPECT_EQ(CallReal("date_time_of", {Real(45444.55156828703)}), 25569.551568287035); // 13:14:15
    }
    if (!ZoneInstalled(kBerlin)) GTEST_SKIP() << kBerlin << " is not installed; Berlin cases skipped";
    ScopedTZ tz(kBerlin);
    SetMode(false);
    // Midnight of 31 March 2024 was still winter time; the day is 23 hours.
    EXPECT_EQ(CallReal("date_date_of", {Real(45382.416672453706)}), 45381.95833912037);
    // 13:14:15 on 1 June 2024 is summer time, two hours ahead of UTC, but the result lies in
    // January 1970, one hour ahead. It is therefore 12:14:15 UTC, 0.5099 of a day, and not
    // 11:14:15.
    EXPECT_EQ(CallReal("date_time_of", {Real(45444.4682349537)}), 25569.50990162037);
    // 00:30 on 1 January 1970 in Berlin was 23:30 UTC the day before: the
    // composition fails and gives -1.
    // 5 January 2024 23:30 UTC is 00:30 on 6 January in Berlin.
    EXPECT_EQ(CallReal("date_get_hour", {Real(Date_FromTime(1704497400))}), 0.0);
    EXPECT_EQ(CallReal("date_time_of", {Real(Date_FromTime(1704497400))}), -1.0);
    SetMode(true);
    EXPECT_EQ(CallReal("date_date_of", {Real(45382.500005787035)}), 45382.000005787035);
}

TEST_F(DateBuiltinsTest, ValidDateTime)
{
    // Unlike date_create_datetime, which carries extra days or seconds over, the check takes each
    // field as it is: 24:00:00, second 60 and day 0 are refused. Years start at 1970 and have no
    // upper limit up to INT32_MAX. An extreme month must be refused before it is used to find a
    // month length.
    struct {
        int32_t args[6];
        double valid;
    } cases[] = {
        {{2024, 2, 29, 0, 0, 0}, 1}, {{2023, 2, 29, 0, 0, 0}, 0}, {{2000, 2, 29, 0, 0, 0}, 1},
        {{2100, 2, 29, 0, 0, 0}, 0}, {{1969, 1, 1, 0, 0, 0}, 0},  {{1970, 1, 1, 0, 0, 0}, 1},
        {{-5, 1, 1, 0, 0, 0}, 0},    {{2024, 4, 30, 23, 59, 59}, 1}, {{2024, 4, 31, 0, 0, 0}, 0},
        {{2024, 12, 31, 0, 0, 0}, 1}, {{2024, 0, 1, 0, 0, 0}, 0},  {{2024, 13, 1, 0, 0, 0}, 0},
        {{2024, 1, 0, 0, 0, 0}, 0},  {{2024, 1, 1, 24, 0, 0}, 0},  {{2024, 1, 1, 0, 60, 0}, 0},
        {{2024, 1, 1, 0, 0, 60}, 0}, {{2024, 1, 1, -1, 0, 0}, 0},  {{2024, 1, 1, 0, -1, 0}, 0},
        {{2024, 1, 1, 0, 0, -1}, 0}, {{INT32_MAX, 12, 31, 0, 0, 0}, 1}, {{2024, INT32_MIN, 1, 0, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        std::vector<RValue> args;
        for (int32_t a : c.args) args.push_back(Int32(a));
        EXPECT_EQ(CallReal("date_valid_datetime", args), c.valid)
            << c.args[0] << "-" << c.args[1] << "-" << c.args[2] << " " << c.args[3] << ":" << c.args[4] << ":"
            << c.args[5];
    }
    // Invalid fields are an ordinary answer of 0, so none of the cases may report an error.
    EXPECT_EQ(Message(), "");
}

TEST_F(DateBuiltinsTest, SpansAreSymmetricAndScaled)
{
    const double a = 45382.041672453706, b = 45291.999994212965;
    // a is the later of the two, so this is already the absolute difference, about 90.04 days.
    const double days = a - b;
    const struct {
        const char* name;
        // Factor from days to the unit. A year is 1 / 365.25 and a month 12 / 365.25, so these two
        // are averages and not calendar counts. The comparisons are exact, so computing the same
        // span with another order of rounding, such as dividing by 7, could fail in the last bit.
        double factor;
    } spans[] = {{"date_year_span", 0.0027378507871321013}, {"date_month_span", 0.03285420944558522},
                 {"date_week_span", 1.0 / 7.0},             {"date_day_span", 1.0},
                 {"date_hour_span", 24.0},                  {"date_minute_span", 1440.0},
                 {"date_second_span", 86400.0}};
    for (const auto& s : spans) {
        EXPECT_EQ(CallReal(s.name, {Real(a), Real(b)}), days * s.factor) << s.name;
        EXPECT_EQ(CallReal(s.name, {Real(b), Real(a)}), days * s.factor) << s.name;
        EXPECT_EQ(CallReal(s.name, {Real(a), Real(a)}), 0.0) << s.name;
    }
    // One average year of 365.25 days.
    EXPECT_NEAR(CallReal("date_year_span", {Real(0), Real(365.25)}), 1.0, 1e-15);
    EXPECT_NEAR(CallReal("date_month_span", {Real(365.25), Real(0)}), 12.0, 1e-13);
    // Spans need no calendar: dates before 1970 work too.
    EXPECT_EQ(CallReal("date_day_span", {Real(-10.5), Real(2.0)}), 12.5);
}

TEST_F(DateBuiltinsTest, Comparisons)
{
    EXPECT_EQ(CallReal("date_compare_datetime", {Real(45000.25), Real(45000.25)}), 0.0);
    EXPECT_EQ(CallReal("date_compare_datetime", {Real(45000.25), Real(45000.2)}), 1.0);
    EXPECT_EQ(CallReal("date_compare_datetime", {Real(45000.2), Real(45000.25)}), -1.0);
    // NaN on either side gives -1, so swapping the arguments does not flip the sign as it does for
    // real dates.
    EXPECT_EQ(CallReal("date_compare_datetime", {Real(NAN), Real(1)}), -1.0);
    EXPECT_EQ(CallReal("date_compare_datetime", {Real(1), Real(NAN)}), -1.0);

    // Whole days only.
    EXPECT_EQ(CallReal("date_compare_date", {Real(45000.1), Real(45000.9)}), 0.0);
    EXPECT_EQ(CallReal("date_compare_date", {Real(45001.0), Real(45000.9)}), 1.0);
    EXPECT_EQ(CallReal("date_compare_date", {Real(44999.9), Real(45000.0)}), -1.0);

    ScopedTZ tz("UTC");
    SetMode(true);
    // Time of day only, whatever the dates.
    const double noon = 45000.500005787035, morning = 46000.25000578704, noonLater = 47000.500005787035;
    EXPECT_EQ(CallReal("date_compare_time", {Real(noon), Real(noonLater)}), 0.0);
    EXPECT_EQ(CallReal("date_compare_time", {Real(noon), Real(morning)}), 1.0);
    EXPECT_EQ(CallReal("date_compare_time", {Real(morning), Real(noon)}), -1.0);
    // A datetime before 1970 has no time of day: it sorts before every time
    // of day and equal to another such datetime.
    EXPECT_EQ(CallReal("date_compare_time", {Real(100.5), Real(25569.0 + 0.5 / 86400)}), -1.0);
    EXPECT_EQ(CallReal("date_compare_time", {Real(noon), Real(100.5)}), 1.0);
    EXPECT_EQ(CallReal("date_compare_time", {Real(100.5), Real(200.75)}), 0.0);
    EXPECT_EQ(Message(), "");
}

TEST_F(DateBuiltinsTest, StringsUseTheTimeLocale)
{
    ScopedTZ tz("UTC");
    SetMode(true);
    // 29 February 2024 13:05:09 UTC; the test process keeps the "C" locale.
    const double d = 45351.545248842594;
    // These are the "C" locale's forms of strftime's %c, %x and %X; in another locale the expected
    // texts would differ.
    EXPECT_EQ(CallString("date_datetime_string", d), "Thu Feb 29 13:05:09 2024");
    EXPECT_EQ(CallString("date_date_string", d), "02/29/24");
    EXPECT_EQ(CallString("date_time_string", d), "13:05:09");
    if (!ZoneInstalled(kBerlin)) GTEST_SKIP() << kBerlin << " is not installed; Berlin cases skipped";
    // Nested inside the UTC object above. Destruction runs in reverse, so TZ goes back to UTC
    // first and then to the value from before the test.
    ScopedTZ berlin(kBerlin);
    SetMode(false);
    EXPECT_EQ(CallString("date_datetime_string", d), "Thu Feb 29 14:05:09 2024");
    // 23:30 UTC on 29 February is already 1 March in Berlin. The day is padded with a space, hence
    // two blanks before the 1.
    EXPECT_EQ(CallString("date_datetime_string", 45351.979172453706), "Fri Mar  1 00:30:00 2024");
}

TEST_F(DateBuiltinsTest, CurrentDateTimeAndToday)
{
    for (bool utc : {false, true}) {
        SetMode(utc);
        // The clock is read on both sides of the call, so the check holds even if a second ticks
        // over in between.
        const int64_t before = static_cast<int64_t>(time(nullptr));
        const double now = CallReal("date_current_datetime", {});
        const int64_t after = static_cast<int64_t>(time(nullptr));
        // Whole seconds: the datetime of some second between the readings.
        const int64_t t = Date_ToTime(now);
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
        // Converting back and forth must return the identical double, which shows that no fraction
        // of a second from the clock got into the result.
        EXPECT_EQ(now, Date_FromTime(t));

        const double today = CallReal("date_is_today", {Real(now)});
        const double yesterday = CallReal("date_is_today", {Real(now - 1)});
        // A year ahead the day of the year is the same or nearly so; the answer 0 requires the
        // year to be compared too.
        const double nextYear = CallReal("date_is_today", {Real(now + 365)});
        // Midnight may pass between the calls; then there is nothing to check.
        struct tm first, last;
        // Date_TakeApart follows the current mode, so midnight is judged on the same wall clock
        // that date_is_today uses.
        ASSERT_TRUE(Date_TakeApart(before, &first));
        ASSERT_TRUE(Date_TakeApart(static_cast<int64_t>(time(nullptr)), &last));
        // Moves on to the other mode instead of ending the test; a change of day makes just this
        // round unusable.
        if (first.tm_yday != last.tm_yday) continue;
        EXPECT_EQ(today, 1.0);
        EXPECT_EQ(yesterday, 0.0);
        EXPECT_EQ(nextYear, 0.0);
    }
}

TEST_F(DateBuiltinsTest, TimezoneSetting)
{
    EXPECT_EQ(CallReal("date_get_timezone", {}), 0.0) << "local at start";
    SetMode(true);
    EXPECT_EQ(CallReal("date_get_timezone", {}), 1.0);
    SetTimezone("date_set_timezone", 0);
    EXPECT_EQ(CallReal("date_get_timezone", {}), 0.0);
    for (int32_t mode : {5, -1, INT32_MIN}) {
        // Put back to local before each value, so a setter that ignored an odd mode would leave 0
        // behind and be noticed.
        SetTimezone("date_set_timezone", 0);
        SetTimezone("date_set_timezone", mode);
        // The mode is kept as a yes or no: a value other than 0, negative ones included, selects
        // UTC and reads back as 1, not as the number passed in.
        EXPECT_EQ(CallReal("date_get_timezone", {}), 1.0) << mode;
        EXPECT_TRUE(Date_GetTimezoneUTC());
    }
}
