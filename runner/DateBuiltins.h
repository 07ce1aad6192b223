// Calendar dates for scripts. A datetime is a double: days since
// 30 December 1899 00:00, the time of day as the fraction (day 25569 is
// 1 January 1970 00:00 UTC). It is taken apart into broken-down calendar
// fields and put back together either in the local time zone (the default)
// or in UTC, one process-wide mode chosen by date_set_timezone.
#pragma once

#include <cstdint>
#include <ctime>

#include "vm/RValue.h"

class CInstance;

// ---------------------------------------------------------------------------
// Conversions and calendar rules, shared with the calendar variables
// (current_year .. current_second).

constexpr double DATE_EPOCH_DAY = 25569.0; // 1 January 1970 00:00 UTC

// Time-zone mode: false local (the start state), true UTC. Never reset by a
// game restart.
bool Date_GetTimezoneUTC();
void Date_SetTimezoneUTC(bool utc);

// Seconds since 1970 UTC of a datetime, truncated (values out of the int64
// range saturate; NaN gives INT64_MIN, which never takes apart).
int64_t Date_ToTime(double datetime);
// Datetime of a time in seconds: (t + 0.5) / 86400 + 25569; the half second
// keeps a later truncation on the same second.
double Date_FromTime(int64_t t);

// Takes t apart in the current mode. False for every time before 1970 UTC
// and for times the C library cannot represent; `out` is then unspecified.
bool Date_TakeApart(int64_t t, struct tm* out);
// Puts fields together in the current mode with the daylight-saving flag set
// to -1 (the conversion decides; the fields are normalised in place).
// Returns -1 when the result lies before 1970 UTC or cannot be represented.
int64_t Date_PutTogether(struct tm* fields);

bool Date_IsLeapYear(int64_t year);
// Length of month 1-12 of `year` (29 for February of a leap year); 0 for a
// month outside 1-12.
int32_t Date_DaysInMonth(int64_t year, int32_t month);
// ((lengths of the months before `month`) + day - 1) x 86400 + hour x 3600 +
// minute x 60 + second, as a signed 32-bit integer; 0 for a negative year.
// Months outside 1-12 count as 1 (none before) or 12 (all eleven before).
int32_t Date_SecondsIntoYear(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                             int32_t second);

// ---------------------------------------------------------------------------
// Builtins (the common builtin signature).

#define QV_DATE_BUILTIN(name) \
    void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)

QV_DATE_BUILTIN(F_DateCurrentDateTime);
QV_DATE_BUILTIN(F_DateCreateDateTime);
QV_DATE_BUILTIN(F_DateValidDateTime);
QV_DATE_BUILTIN(F_DateIncYear);
QV_DATE_BUILTIN(F_DateIncMonth);
QV_DATE_BUILTIN(F_DateIncWeek);
QV_DATE_BUILTIN(F_DateIncDay);
QV_DATE_BUILTIN(F_DateIncHour);
QV_DATE_BUILTIN(F_DateIncMinute);
QV_DATE_BUILTIN(F_DateIncSecond);
QV_DATE_BUILTIN(F_DateGetYear);
QV_DATE_BUILTIN(F_DateGetMonth);
QV_DATE_BUILTIN(F_DateGetWeek);
QV_DATE_BUILTIN(F_DateGetDay);
QV_DATE_BUILTIN(F_DateGetHour);
QV_DATE_BUILTIN(F_DateGetMinute);
QV_DATE_BUILTIN(F_DateGetSecond);
QV_DATE_BUILTIN(F_DateGetWeekday);
QV_DATE_BUILTIN(F_DateGetDayOfYear);
QV_DATE_BUILTIN(F_DateGetHourOfYear);
QV_DATE_BUILTIN(F_DateGetMinuteOfYear);
QV_DATE_BUILTIN(F_DateGetSecondOfYear);
QV_DATE_BUILTIN(F_DateYearSpan);
QV_DATE_BUILTIN(F_DateMonthSpan);
QV_DATE_BUILTIN(F_DateWeekSpan);
QV_DATE_BUILTIN(F_DateDaySpan);
QV_DATE_BUILTIN(F_DateHourSpan);
QV_DATE_BUILTIN(F_DateMinuteSpan);
QV_DATE_BUILTIN(F_DateSecondSpan);
QV_DATE_BUILTIN(F_DateCompareDateTime);
QV_DATE_BUILTIN(F_DateCompareDate);
QV_DATE_BUILTIN(F_DateCompareTime);
QV_DATE_BUILTIN(F_DateDateOf);
QV_DATE_BUILTIN(F_DateTimeOf);
QV_DATE_BUILTIN(F_DateDateTimeString);
QV_DATE_BUILTIN(F_DateDateString);
QV_DATE_BUILTIN(F_DateTimeString);
QV_DATE_BUILTIN(F_DateDaysInMonth);
QV_DATE_BUILTIN(F_DateDaysInYear);
QV_DATE_BUILTIN(F_DateLeapYear);
QV_DATE_BUILTIN(F_DateIsToday);
QV_DATE_BUILTIN(F_DateSetTimezone);
QV_DATE_BUILTIN(F_DateGetTimezone);

#undef QV_DATE_BUILTIN

// ---------------------------------------------------------------------------
// Registration. Builtin ids are registry indices: InitMiscFunctions calls
// this at the date point of its list (after the clipboard builtins, before
// game_set_speed). It registers the 43 date builtins in that list's order,
// date_current_datetime .. date_get_timezone.
void DateBuiltins_Register();
