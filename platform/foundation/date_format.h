// Dates and times as the user's locale writes them, in the local time zone:
// the abbreviated date ("Dec 18, 2026"), the complete date ("Friday,
// December 18, 2026") and the standard time with seconds ("3:07:29 PM").
#pragma once

#include <string>

#include "base/date.h"

namespace corvane::platform {

enum class DateStyle { abbreviated, complete };

std::string formatDate(Date date, DateStyle style);
// Hours, minutes and seconds.
std::string formatStandardTime(Date date);
// The medium date with the short time ("Dec 18, 2026, 3:07 PM").
std::string formatMediumDateTime(Date date);
// How far `date` lies from `now` in the largest whole unit that fits, with
// abbreviated units ("5 min. ago", "in 2 hr.", "3 days ago").
std::string formatRelativeDateAbbreviated(Date date, Date now);
// The time from `from` to `to` in abbreviated units, as a running
// duration: "42 sec", "5 min", "2 hr, 5 min", "3 days, 4 hr" (a negative
// span reads as 0 sec).
std::string formatElapsedTime(Date from, Date to);

// Whether both dates fall on the same day of the local calendar.
bool isSameLocalDay(Date a, Date b);

}  // namespace corvane::platform
