#include "platform/foundation/date_format.h"

#include <ctime>
#include <memory>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace corvane::platform {

namespace {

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

bool isSameLocalDay(Date a, Date b)
{
    const std::tm first = localParts(a);
    const std::tm second = localParts(b);
    return first.tm_year == second.tm_year && first.tm_yday == second.tm_yday;
}

}  // namespace corvane::platform
