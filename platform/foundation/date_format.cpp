/*
 * Writes dates as text through ICU in the process's default locale, and compares days through the
 * C library's local time. The three absolute formats differ only in the pair of ICU styles they
 * hand to one shared helper, while the relative one picks its unit here and leaves the wording to
 * ICU. The elapsed time uses no ICU: its units are fixed English. Where ICU fails to build a
 * formatter, the result is an empty string.
 */
#include "platform/foundation/date_format.h"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

namespace corvane::platform {

namespace {

// A style of kNone leaves that half out, so kMedium with kNone gives a date alone and kNone with
// kMedium a time alone.
std::string format(Date date, icu::DateFormat::EStyle dateStyle, icu::DateFormat::EStyle timeStyle)
{
    // The default locale follows LANG; an unknown one falls back to ICU's root.
    std::unique_ptr<icu::DateFormat> formatter(
        icu::DateFormat::createDateTimeInstance(dateStyle, timeStyle, icu::Locale::getDefault()));
    if (!formatter) return {};
    icu::UnicodeString text;
    formatter->format(static_cast<UDate>(date.millisecondsSince1970()), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::tm localParts(Date date)
{
    const auto seconds = static_cast<std::time_t>(date.secondsSince1970());
    std::tm parts{};
    ::localtime_r(&seconds, &parts);
    return parts;
}

}  // namespace

std::string formatDate(Date date, DateStyle style)
{
    return format(date, style == DateStyle::complete ? icu::DateFormat::kFull : icu::DateFormat::kMedium,
                  icu::DateFormat::kNone);
}

std::string formatStandardTime(Date date) { return format(date, icu::DateFormat::kNone, icu::DateFormat::kMedium); }

std::string formatMediumDateTime(Date date) { return format(date, icu::DateFormat::kMedium, icu::DateFormat::kShort); }

std::string formatRelativeDateAbbreviated(Date date, Date now)
{
    // Negative for a past date, which is the sign formatNumeric words as "ago".
    const double seconds = (date.millisecondsSince1970() - now.millisecondsSince1970()) / 1000.0;
    struct Unit {
        double seconds;
        URelativeDateTimeUnit unit;
    };
    // Largest first, since the loop takes the first unit that fits. A month counts as 30 days and
    // a year as 365, so 14 days give 2 weeks and 400 days give 1 year.
    static constexpr Unit kUnits[] = {
        {365.0 * 86400, UDAT_REL_UNIT_YEAR}, {30.0 * 86400, UDAT_REL_UNIT_MONTH}, {7.0 * 86400, UDAT_REL_UNIT_WEEK},
        {86400, UDAT_REL_UNIT_DAY},          {3600, UDAT_REL_UNIT_HOUR},          {60, UDAT_REL_UNIT_MINUTE},
    };
    double offset = std::trunc(seconds);
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    for (const auto& candidate : kUnits) {
        // At -125 s the minute is the first fit, and trunc(-2.08) gives -2 minutes. Under 60 s
        // nothing fits and the whole seconds set above stay.
        if (std::fabs(seconds) >= candidate.seconds) {
            offset = std::trunc(seconds / candidate.seconds);
            unit = candidate.unit;
            break;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(icu::Locale::getDefault(), nullptr, UDAT_STYLE_SHORT,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString text;
    // A date a moment ahead reads as now rather than "in 0 sec.".
    formatter.formatNumeric(offset == 0 ? -0.0 : offset, unit, text, status);
    if (U_FAILURE(status)) return {};
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool isSameLocalDay(Date a, Date b)
{
    const std::tm first = localParts(a);
    const std::tm second = localParts(b);
    // The day of the year repeats every year, so the year has to match too.
    return first.tm_year == second.tm_year && first.tm_yday == second.tm_yday;
}

std::string formatElapsedTime(Date from, Date to)
{
    const double span = to.secondsSince1970() - from.secondsSince1970();
    // A negative span counts as zero, and the cast drops the fraction: 42.9 becomes 42.
    const auto seconds = static_cast<std::int64_t>(span > 0 ? span : 0);
    const auto unit = [](std::int64_t count, const char* one, const char* many) {
        return std::to_string(count) + " " + (count == 1 ? one : many);
    };
    if (seconds < 60) return unit(seconds, "sec", "sec");
    if (seconds < 3600) return unit(seconds / 60, "min", "min");
    if (seconds < 86400) {
        const std::int64_t minutes = seconds % 3600 / 60;
        return unit(seconds / 3600, "hr", "hr") + (minutes ? ", " + unit(minutes, "min", "min") : "");
    }
    // 273659 s is 3 days with 14459 s left, which is 4 hours; the last 59 s are dropped. With zero
    // hours left, the days stand alone.
    const std::int64_t hours = seconds % 86400 / 3600;
    return unit(seconds / 86400, "day", "days") + (hours ? ", " + unit(hours, "hr", "hr") : "");
}

}  // namespace corvane::platform
