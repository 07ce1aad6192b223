/*
 * Implements the date builtins on two forms of time: the script's datetime, a double counting
 * days, and whole seconds since 1970. Most builtins turn the argument into seconds with
 * Date_ToTime, split it into calendar fields with Date_TakeApart, and either read a field or
 * change some and go back through Date_PutTogether and Date_FromTime. Spans and two of the
 * comparisons work on the numbers directly, without the calendar. The one shared state is
 * g_DateUTC, which decides whether fields are read and composed in UTC or local time.
 * DateBuiltins_Register makes the functions known by name and must run before scripts can use
 * them.
 */
#include "runner/DateBuiltins.h"

#include <climits>
#include <cmath>

#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"

namespace {

bool g_DateUTC = false;

constexpr double kSecondsPerDay = 86400.0;
// Indexed by month - 1, with February at its common-year length; Date_DaysInMonth adds the leap
// day.
constexpr int32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Span factors: days to the unit.
constexpr double kYearsPerDay = 0.0027378507871321013;  // 1 / 365.25
// Months here are average ones of 30.4375 days, so 28 days from 1 February to 1 March count as
// about 0.92 months.
constexpr double kMonthsPerDay = 0.03285420944558522;   // 12 / 365.25
constexpr double kWeeksPerDay = 1.0 / 7.0;

// A field plus an amount, refused when the sum leaves the int range (the
// C library's fields are plain ints).
bool AddToField(int& field, int64_t amount)
{
    // Summed in 64 bits so that the range test sees the true value; `field` is left as it was on
    // refusal.
    const int64_t v = static_cast<int64_t>(field) + amount;
    if (v < INT_MIN || v > INT_MAX) return false;
    field = static_cast<int>(v);
    return true;
}

// Shared first step of the calendar builtins. When it returns false, `out` must not be read; each
// caller then gives its own failure value.
bool TakeApartArg(int32_t argc, const RValue* args, int32_t index, struct tm* out)
{
    return Date_TakeApart(Date_ToTime(Arg_GetReal(argc, args, index)), out);
}

enum DateField { FIELD_YEAR, FIELD_MONTH, FIELD_DAY, FIELD_HOUR, FIELD_MINUTE, FIELD_SECOND };

// The pointer refers into the caller's `t`, so a change through it shows up when `t` is composed
// again.
int* FieldOf(struct tm& t, DateField field)
{
    switch (field) {
    case FIELD_YEAR: return &t.tm_year;
    case FIELD_MONTH: return &t.tm_mon;
    case FIELD_DAY: return &t.tm_mday;
    case FIELD_HOUR: return &t.tm_hour;
    case FIELD_MINUTE: return &t.tm_min;
    case FIELD_SECOND: return &t.tm_sec;
    }
    return &t.tm_sec;
}

// The datetime of a composed time, or -1 when the fields could not be put
// together (-1 seconds would read as a datetime just before 1970).
void SetComposed(RValue& result, struct tm* t)
{
    const int64_t time = Date_PutTogether(t);
    RValue_SetReal(&result, time == -1 ? -1.0 : Date_FromTime(time));
}

// date_inc_*: a sum that no field can hold fails like a failed composition.
void IncField(RValue& result, int32_t argc, const RValue* args, DateField field, int64_t scale)
{
    struct tm t;
    if (!TakeApartArg(argc, args, 0, &t)) {
        RValue_SetReal(&result, -1.0);
        return;
    }
    // The product is formed in 64 bits, since weeks multiply the amount by 7 and could leave the
    // int range before AddToField checks it.
    const int64_t amount = static_cast<int64_t>(Arg_GetInt32(argc, args, 1)) * scale;
    if (!AddToField(*FieldOf(t, field), amount)) {
        RValue_SetReal(&result, -1.0);
        return;
    }
    // Fields may be out of range here, and composing carries them over. 31 January 2024 plus one
    // month is 31 February, which becomes 2 March; a day of 0 becomes the last day of the month
    // before.
    SetComposed(result, &t);
}

// date_get_* of one field: the field plus an offset, or -1.
template <int tm::*Member, int Offset>
void GetField(RValue& result, int32_t argc, const RValue* args)
{
    // struct tm counts years from 1900 and months from 0, which Offset corrects: a tm_year of 124
    // with offset 1900 gives 2024.
    struct tm t;
    RValue_SetReal(&result, TakeApartArg(argc, args, 0, &t) ? static_cast<double>(t.*Member + Offset) : -1.0);
}

// Seconds into the year of the taken-apart fields, with `dayOffset` added to
// the day of the month.
int32_t SecondsIntoYearOf(const struct tm& t, int32_t dayOffset)
{
    // With a `dayOffset` of 1 the result is a full day ahead, so dividing by 86400 numbers the
    // days from 1. With 0, 1 January at midnight is second 0.
    return Date_SecondsIntoYear(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday + dayOffset, t.tm_hour, t.tm_min,
                                t.tm_sec);
}

// The order of the two datetimes does not matter, and neither time zone nor calendar plays a part.
// Datetimes 1.5 days apart give 36 with the hour factor 24.
void Span(RValue& result, int32_t argc, const RValue* args, double factor)
{
    const double a = Arg_GetReal(argc, args, 0);
    const double b = Arg_GetReal(argc, args, 1);
    RValue_SetReal(&result, std::fabs(a - b) * factor);
}

// Failure gives the text "invalid time" rather than -1, so the result is a string either way.
void FormatDate(RValue& result, int32_t argc, const RValue* args, const char* format)
{
    struct tm t;
    if (!TakeApartArg(argc, args, 0, &t)) {
        RValue_SetString(&result, "invalid time");
        return;
    }
    char text[1024];
    // strftime leaves the buffer undefined when the text does not fit.
    if (strftime(text, sizeof(text), format, &t) == 0) text[0] = '\0';
    RValue_SetString(&result, text);
}

} // namespace

// ---------------------------------------------------------------------------
// Conversions and calendar rules

bool Date_GetTimezoneUTC() { return g_DateUTC; }
// Affects later conversions only. A datetime already computed keeps its value but may show other
// fields after the switch.
void Date_SetTimezoneUTC(bool utc) { g_DateUTC = utc; }

int64_t Date_ToTime(double datetime)
{
    // NaN is no date: it becomes the most negative time, which no calendar
    // accepts, instead of the epoch.
    if (std::isnan(datetime)) return INT64_MIN;
    return Double_ToInt64((datetime - DATE_EPOCH_DAY) * kSecondsPerDay);
}

// Half a second is added so that the datetime lies in the middle of its second. The rounding error
// of a day fraction then cannot push it across a second boundary on the way back: time 0 returns
// as about 0.5 seconds, not as slightly less than 0.
double Date_FromTime(int64_t t) { return (static_cast<double>(t) + 0.5) / kSecondsPerDay + DATE_EPOCH_DAY; }

bool Date_TakeApart(int64_t t, struct tm* out)
{
    // The calendar is defined from 1970 on: earlier times do not take apart
    // in either mode, even where the local date is already 1 January 1970.
    if (t < 0) return false;
    const time_t value = static_cast<time_t>(t);
    // In local mode a zone behind UTC shows time 0 as 31 December 1969, so a tm_year of 69 is
    // possible. The conversion gives null when the year does not fit its int field.
    return (g_DateUTC ? gmtime_r(&value, out) : localtime_r(&value, out)) != nullptr;
}

int64_t Date_PutTogether(struct tm* fields)
{
    // -1 lets mktime work out whether daylight saving applies to the new date. Keeping the flag of
    // the old date would shift the hour when a change crosses the switch. Both conversions also
    // normalise `fields` in place.
    fields->tm_isdst = -1;
    const time_t t = g_DateUTC ? timegm(fields) : mktime(fields);
    // Times before 1970 are refused like a failed conversion.
    return t < 0 ? -1 : static_cast<int64_t>(t);
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool Date_IsLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int32_t Date_DaysInMonth(int64_t year, int32_t month)
{
    // Must come before the table access. The 0 also makes a day check against it fail for days
    // from 1 up.
    if (month < 1 || month > 12) return 0;
    return month == 2 && Date_IsLeapYear(year) ? 29 : kMonthDays[month - 1];
}

int32_t Date_SecondsIntoYear(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                             int32_t second)
{
    if (year < 0) return 0;
    int64_t days = 0;
    // Adds up the whole months before `month`; the bound of 12 keeps a larger month from counting
    // further.
    for (int32_t m = 1; m < month && m <= 12; ++m) days += Date_DaysInMonth(year, m);
    // Day 1 adds nothing, hence the - 1. 1 March 2024 at midnight is 31 + 29 + 1 - 1 = 60 days, or
    // 5184000 seconds. For a real date the sum stays below 32 million and fits the result type.
    const int64_t seconds = (days + day - 1) * 86400 + static_cast<int64_t>(hour) * 3600 +
                            static_cast<int64_t>(minute) * 60 + second;
    return static_cast<int32_t>(seconds);
}

// ---------------------------------------------------------------------------
// Builtins

void F_DateCurrentDateTime(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, Date_FromTime(static_cast<int64_t>(time(nullptr))));
}

void F_DateCreateDateTime(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Held in 64 bits so that subtracting 1900 or 1 from the smallest int cannot overflow.
    const int64_t year = Arg_GetInt32(argc, args, 0);
    const int64_t month = Arg_GetInt32(argc, args, 1);
    struct tm t = {};
    // Years up to 1900 all become tm_year 0. The other fields are not range-checked but carried
    // over by the composition: month 14 of 2024 is February 2025.
    t.tm_year = static_cast<int>(year - 1900 > 0 ? year - 1900 : 0);
    t.tm_mday = Arg_GetInt32(argc, args, 2);
    t.tm_hour = Arg_GetInt32(argc, args, 3);
    t.tm_min = Arg_GetInt32(argc, args, 4);
    t.tm_sec = Arg_GetInt32(argc, args, 5);
    // month - 1 of INT32_MIN has no int; such a month cannot convert anyway.
    int64_t time = -1;
    if (month - 1 >= INT_MIN) {
        t.tm_mon = static_cast<int>(month - 1);
        time = Date_PutTogether(&t);
    }
    if (time == -1) {
        VM_Error("invalid date conversion - dates earlier than 1 Jan 1970 will be incorrect");
        // Unlike the increment builtins, which return -1, this path reports an error and sets no
        // result.
        return;
    }
    RValue_SetReal(&result, Date_FromTime(time));
}

void F_DateValidDateTime(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t year = Arg_GetInt32(argc, args, 0);
    const int32_t month = Arg_GetInt32(argc, args, 1);
    const int32_t day = Arg_GetInt32(argc, args, 2);
    const int32_t hour = Arg_GetInt32(argc, args, 3);
    const int32_t minute = Arg_GetInt32(argc, args, 4);
    const int32_t second = Arg_GetInt32(argc, args, 5);
    // The month is tested before the day, whose limit depends on it: 29 February passes for 2024
    // but not for 2023.
    bool valid = year >= 1970 && month >= 1 && month <= 12 && day >= 1 && day <= Date_DaysInMonth(year, month);
    // Second 60 is refused, so leap seconds are not valid input.
    valid = valid && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
    RValue_SetReal(&result, valid ? 1.0 : 0.0);
}

void F_DateIncYear(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // 29 February 2024 plus one year composes as 29 February 2025 and so becomes 1 March 2025.
    IncField(result, argc, args, FIELD_YEAR, 1);
}
void F_DateIncMonth(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    IncField(result, argc, args, FIELD_MONTH, 1);
}
void F_DateIncWeek(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    IncField(result, argc, args, FIELD_DAY, 7);
}
void F_DateIncDay(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    IncField(result, argc, args, FIELD_DAY, 1);
}
void F_DateIncHour(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The clock field is raised, not the elapsed time: 23:00 plus 2 gives hour 25, which carries
    // to 01:00 on the next day. In local time, 24 hours therefore do the same as one day, even
    // across a daylight saving switch.
    IncField(result, argc, args, FIELD_HOUR, 1);
}
void F_DateIncMinute(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    IncField(result, argc, args, FIELD_MINUTE, 1);
}
void F_DateIncSecond(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    IncField(result, argc, args, FIELD_SECOND, 1);
}

void F_DateGetYear(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    GetField<&tm::tm_year, 1900>(result, argc, args);
}
void F_DateGetMonth(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    GetField<&tm::tm_mon, 1>(result, argc, args);
}
void F_DateGetDay(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    GetField<&tm::tm_mday, 0>(result, argc, args);
}
void F_DateGetHour(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    GetField<&tm::tm_hour, 0>(result, argc, args);
}
void F_DateGetMinute(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    GetField<&tm::tm_min, 0>(result, argc, args);
}
void F_DateGetSecond(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    GetField<&tm::tm_sec, 0>(result, argc, args);
}
void F_DateGetWeekday(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Counts from 0 for Sunday to 6 for Saturday.
    GetField<&tm::tm_wday, 0>(result, argc, args);
}

void F_DateGetWeek(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    struct tm t;
    if (!TakeApartArg(argc, args, 0, &t)) {
        RValue_SetReal(&result, -1.0);
        return;
    }
    const int32_t day = SecondsIntoYearOf(t, 1) / 86400; // 1 for 1 January
    // Weeks are blocks of seven days in the year, not calendar weeks: 1 to 6 January are week 0, 7
    // January starts week 1, and 31 December is week 52.
    RValue_SetReal(&result, static_cast<double>(day / 7));
}

void F_DateGetDayOfYear(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    struct tm t;
    // The division is between integers, so the time of day drops out before the value becomes a
    // real. This builtin and the three after it return 0 on failure, not -1.
    RValue_SetReal(&result, TakeApartArg(argc, args, 0, &t) ? SecondsIntoYearOf(t, 1) / 86400 : 0.0);
}
void F_DateGetHourOfYear(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    struct tm t;
    // Counts completed hours: 2 January 05:30 is second 106200, which gives 29.
    RValue_SetReal(&result, TakeApartArg(argc, args, 0, &t) ? SecondsIntoYearOf(t, 0) / 3600 : 0.0);
}
void F_DateGetMinuteOfYear(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    struct tm t;
    RValue_SetReal(&result, TakeApartArg(argc, args, 0, &t) ? SecondsIntoYearOf(t, 0) / 60 : 0.0);
}
void F_DateGetSecondOfYear(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    struct tm t;
    RValue_SetReal(&result, TakeApartArg(argc, args, 0, &t) ? SecondsIntoYearOf(t, 0) : 0.0);
}

void F_DateYearSpan(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Span(result, argc, args, kYearsPerDay);
}
void F_DateMonthSpan(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Span(result, argc, args, kMonthsPerDay);
}
void F_DateWeekSpan(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Span(result, argc, args, kWeeksPerDay);
}
void F_DateDaySpan(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Span(result, argc, args, 1.0);
}
void F_DateHourSpan(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Span(result, argc, args, 24.0);
}
void F_DateMinuteSpan(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Span(result, argc, args, 1440.0);
}
void F_DateSecondSpan(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Span(result, argc, args, 86400.0);
}

void F_DateCompareDateTime(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const double a = Arg_GetReal(argc, args, 0);
    const double b = Arg_GetReal(argc, args, 1);
    // An exact comparison, in which even a fraction of a second counts. NaN equals nothing and is
    // greater than nothing, so it gives -1 on either side.
    RValue_SetReal(&result, a == b ? 0.0 : a > b ? 1.0 : -1.0);
}

void F_DateCompareDate(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Compares the day numbers as integers without taking them apart, so the time zone setting has
    // no influence here.
    const int32_t a = Arg_GetInt32(argc, args, 0);
    const int32_t b = Arg_GetInt32(argc, args, 1);
    RValue_SetReal(&result, a == b ? 0.0 : a > b ? 1.0 : -1.0);
}

void F_DateCompareTime(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // A datetime that does not take apart counts as second -1 of its day:
    // before every time of day, equal to another such datetime.
    struct tm t;
    // `t` is reused for the second datetime, so the first must be reduced to its second of the
    // day, 0 to 86399, beforehand.
    const int32_t a = TakeApartArg(argc, args, 0, &t) ? (t.tm_hour * 60 + t.tm_min) * 60 + t.tm_sec : -1;
    const int32_t b = TakeApartArg(argc, args, 1, &t) ? (t.tm_hour * 60 + t.tm_min) * 60 + t.tm_sec : -1;
    RValue_SetReal(&result, a == b ? 0.0 : a > b ? 1.0 : -1.0);
}

void F_DateDateOf(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    struct tm t;
    if (!TakeApartArg(argc, args, 0, &t)) {
        RValue_SetReal(&result, -1.0);
        return;
    }
    // Midnight is that of the current mode. Composing again also finds the daylight saving state
    // at midnight, which may differ from that of the given time.
    t.tm_hour = 0;
    t.tm_min = 0;
    t.tm_sec = 0;
    SetComposed(result, &t);
}

void F_DateTimeOf(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    struct tm t;
    if (!TakeApartArg(argc, args, 0, &t)) {
        RValue_SetReal(&result, -1.0);
        return;
    }
    // Moves the time of day to 1 January 1970 (years count from 1900), the first date the calendar
    // accepts. In UTC mode 13:30:00 becomes second 48600.
    t.tm_year = 70;
    t.tm_mon = 0;
    t.tm_mday = 1;
    SetComposed(result, &t);
}

void F_DateDateTimeString(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // %c, like the %x and %X of the next two builtins, follows the C library's current locale, so
    // the text is not a fixed format to parse.
    FormatDate(result, argc, args, "%c");
}
void F_DateDateString(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    FormatDate(result, argc, args, "%x");
}
void F_DateTimeString(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    FormatDate(result, argc, args, "%X");
}

void F_DateDaysInMonth(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    struct tm t;
    // The 0 stands for a datetime that does not take apart, since no real month has that length.
    RValue_SetReal(&result,
                   TakeApartArg(argc, args, 0, &t) ? Date_DaysInMonth(t.tm_year + 1900, t.tm_mon + 1) : 0.0);
}

void F_DateDaysInYear(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    struct tm t;
    // A failed conversion counts as a common year, so the result is 365 for it as well.
    const bool leap = TakeApartArg(argc, args, 0, &t) && Date_IsLeapYear(t.tm_year + 1900);
    RValue_SetReal(&result, leap ? 366.0 : 365.0);
}

void F_DateLeapYear(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    struct tm t;
    const bool leap = TakeApartArg(argc, args, 0, &t) && Date_IsLeapYear(t.tm_year + 1900);
    RValue_SetReal(&result, leap ? 1.0 : 0.0);
}

void F_DateIsToday(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    struct tm day, now;
    // Both times are split in the same mode, so "today" follows the UTC or local setting. The
    // order matters: `day` and `now` are compared only after both conversions succeeded.
    const bool today = TakeApartArg(argc, args, 0, &day) &&
                       Date_TakeApart(static_cast<int64_t>(time(nullptr)), &now) &&
                       day.tm_year == now.tm_year && day.tm_mon == now.tm_mon && day.tm_yday == now.tm_yday;
    RValue_SetReal(&result, today ? 1.0 : 0.0);
}

void F_DateSetTimezone(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Any nonzero argument selects UTC and 0 selects local time; no result is set.
    Date_SetTimezoneUTC(Arg_GetInt32(argc, args, 0) != 0);
}

void F_DateGetTimezone(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, g_DateUTC ? 1.0 : 0.0);
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Each entry gives the script name, the function and its argument count. The count has to cover
// the highest argument index the function reads.
const BuiltinFunction kDateBuiltins[] = {
    {"date_current_datetime", F_DateCurrentDateTime, 0},
    {"date_create_datetime", F_DateCreateDateTime, 6},
    {"date_valid_datetime", F_DateValidDateTime, 6},
    {"date_inc_year", F_DateIncYear, 2},
    {"date_inc_month", F_DateIncMonth, 2},
    {"date_inc_week", F_DateIncWeek, 2},
    {"date_inc_day", F_DateIncDay, 2},
    {"date_inc_hour", F_DateIncHour, 2},
    {"date_inc_minute", F_DateIncMinute, 2},
    {"date_inc_second", F_DateIncSecond, 2},
    {"date_get_year", F_DateGetYear, 1},
    {"date_get_month", F_DateGetMonth, 1},
    {"date_get_week", F_DateGetWeek, 1},
    {"date_get_day", F_DateGetDay, 1},
    {"date_get_hour", F_DateGetHour, 1},
    {"date_get_minute", F_DateGetMinute, 1},
    {"date_get_second", F_DateGetSecond, 1},
    {"date_get_weekday", F_DateGetWeekday, 1},
    {"date_get_day_of_year", F_DateGetDayOfYear, 1},
    {"date_get_hour_of_year", F_DateGetHourOfYear, 1},
    {"date_get_minute_of_year", F_DateGetMinuteOfYear, 1},
    {"date_get_second_of_year", F_DateGetSecondOfYear, 1},
    {"date_year_span", F_DateYearSpan, 2},
    {"date_month_span", F_DateMonthSpan, 2},
    {"date_week_span", F_DateWeekSpan, 2},
    {"date_day_span", F_DateDaySpan, 2},
    {"date_hour_span", F_DateHourSpan, 2},
    {"date_minute_span", F_DateMinuteSpan, 2},
    {"date_second_span", F_DateSecondSpan, 2},
    {"date_compare_datetime", F_DateCompareDateTime, 2},
    {"date_compare_date", F_DateCompareDate, 2},
    {"date_compare_time", F_DateCompareTime, 2},
    {"date_date_of", F_DateDateOf, 1},
    {"date_time_of", F_DateTimeOf, 1},
    {"date_datetime_string", F_DateDateTimeString, 1},
    {"date_date_string", F_DateDateString, 1},
    {"date_time_string", F_DateTimeString, 1},
    {"date_days_in_month", F_DateDaysInMonth, 1},
    {"date_days_in_year", F_DateDaysInYear, 1},
    {"date_leap_year", F_DateLeapYear, 1},
    {"date_is_today", F_DateIsToday, 1},
    {"date_set_timezone", F_DateSetTimezone, 1},
    {"date_get_timezone", F_DateGetTimezone, 0},
};
// Adding or removing an entry means changing this number too, which catches a line lost by
// accident.
static_assert(sizeof(kDateBuiltins) / sizeof(kDateBuiltins[0]) == 43, "43 date builtins");

} // namespace

void DateBuiltins_Register()
{
    // The table has static lifetime, so the name pointers handed over stay valid after this
    // returns.
    for (const BuiltinFunction& f : kDateBuiltins) Function_Add(f.name, f.impl, f.argCount);
}
