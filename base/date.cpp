/*
 * Converts between instants, held as whole milliseconds since 1970, and their UTC date-time text,
 * and reads the current time. Writing splits the milliseconds into a day number and a time of day,
 * then turns the day number into a calendar date; parsing checks the text from left to right and
 * does that arithmetic in reverse. One format() and one parse() serve both the fractional and the
 * plain form behind thin public wrappers. The only shared mutable state is the atomic test clock,
 * which Date::now() consults first.
 */
#include "base/date.h"
#include "base/date_testing.h"

#include <atomic>
#include <cmath>

#include <fmt/format.h>

namespace corvane {

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day falls at the end of its year and one formula
    // fits every month. 1970-01-01 becomes year 1969, era 4, day 135080 of that era, and 4 *
    // 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // The -3 wraps in unsigned arithmetic and the sum wraps back, so March gives 0 and February
    // 11.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

constexpr Civil civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Corrects the day of the era for its leap days, so that dividing by 365 cannot land in a
    // neighbouring year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

// Rounds towards negative infinity where plain division rounds towards zero. For -1 ms this gives
// second -1, leaving a remainder of 999 ms, so times before 1970 still have non-negative parts.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::string format(Date date, bool fractional) {
    const std::int64_t ms = date.millisecondsSince1970();
    const std::int64_t seconds = floorDiv(ms, 1000);
    const std::int64_t milli = ms - seconds * 1000;
    const std::int64_t days = floorDiv(seconds, 86400);
    const std::int64_t secondOfDay = seconds - days * 86400;
    const Civil c = civilFromDays(days);
    // Such a year does not fit the fixed four-digit layout below, so the text is built at whatever
    // length it needs. parse() does not read it back.
    if (c.year < 0 || c.year > 9999) {
        std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                       secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
        if (fractional) text += fmt::format(".{:03}", milli);
        text += 'Z';
        return text;
    }
    // Every log line starts with one: its digits are written in place.
    char text[] = "0000-00-00T00:00:00.000Z";
    // Fills the field from its last digit backwards, so short values keep leading zeros: 7 in
    // width 3 becomes 007.
    const auto put = [&text](std::size_t at, std::int64_t value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10)
            text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    };
    put(0, c.year, 4);
    put(5, c.month, 2);
    put(8, c.day, 2);
    put(11, secondOfDay / 3600, 2);
    put(14, secondOfDay / 60 % 60, 2);
    put(17, secondOfDay % 60, 2);
    if (!fractional) return std::string(text, 19) + 'Z';
    put(20, milli, 3);
    return std::string(text, sizeof text - 1);
}

// Reads exactly `count` digits, with no sign or space allowed. The bounds are checked before any
// character is read; `value` is meaningful only when the result is true.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
    if (pos + count > text.size()) return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

enum class Fraction { required, forbidden };

std::optional<Date> parse(std::string_view t, Fraction fraction) {
    int year, month, day, hour, minute, second;
    // The order matters: the size test comes before t[4] and the later fixed positions, the last
    // of which is 18.
    if (!digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, month) ||
        t[7] != '-' || !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') ||
        !digits(t, 11, 2, hour) || t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' ||
        !digits(t, 17, 2, second))
        return std::nullopt;
    static constexpr int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes the table. February allows 29 here and the leap year
    // test below narrows it. Second 60 is let through and carries into the next minute: 20:31:60
    // is the same instant as 20:32:00.
    if (month < 1 || month > 12 || day < 1 || day > kDaysInMonth[month - 1] || hour > 23 ||
        minute > 59 || second > 60)
        return std::nullopt;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap) return std::nullopt;

    std::size_t pos = 19;
    std::int64_t millis = 0;
    if (pos < t.size() && t[pos] == '.') {
        if (fraction == Fraction::forbidden) return std::nullopt;
        ++pos;
        const std::size_t start = pos;
        // The first digit is worth 100 ms, the next 10, then 1, so ".5" gives 500.
        double scale = 100;
        double fractionMs = 0;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
            fractionMs += (t[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
        // Digits past the third are cut off, not rounded: ".1239" gives 123. The small addition
        // keeps a floating-point sum that lands just under a whole millisecond from losing it.
        millis = static_cast<std::int64_t>(std::floor(fractionMs + 1e-6));
    } else if (fraction == Fraction::required) {
        return std::nullopt;
    }

    std::int64_t offsetSeconds = 0;
    if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
        ++pos;
    } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
        const int sign = t[pos] == '-' ? -1 : 1;
        int oh, om;
        if (!digits(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' ||
            !digits(t, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // Local time is ahead of UTC for a positive offset, so the offset is subtracted below:
        // 22:31 at +02:00 is 20:31 UTC.
        offsetSeconds = sign * (oh * 3600 + om * 60);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // The whole text must be used up, so anything after the zone is refused.
    if (pos != t.size()) return std::nullopt;

    const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
    const std::int64_t ms = seconds * 1000 + millis;
    // An offset or a leap second can carry a four-digit year past 0000 or 9999.
    if (ms < kEarliestWritableMilliseconds || ms > kLatestWritableMilliseconds) return std::nullopt;
    return Date::fromMillisecondsSince1970(ms);
}

}  // namespace

Date Date::fromSecondsSince1970(double seconds) {
    // Rounds to the nearest millisecond, since a decimal fraction times 1000 can fall slightly
    // short of the whole number. The product must fit in 64 bits.
    return Date(static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
}

Date Date::fromSecondsSinceReferenceDate(double seconds) {
    return fromSecondsSince1970(seconds + static_cast<double>(kReferenceDateSecondsSince1970));
}

namespace {

// Null means the system's clock.
std::atomic<Date (*)()> gTestClock{nullptr};

}  // namespace

void date_testing::setClock(Date (*clock)()) { gTestClock.store(clock, std::memory_order_release); }

Date Date::now() {
    // The pointer is loaded once and called through the local copy, so a concurrent
    // setClock(nullptr) cannot make this call a null pointer. Acquire pairs with the release in
    // setClock, making visible what the setter wrote before installing the clock.
    if (const auto clock = gTestClock.load(std::memory_order_acquire)) return clock();
    using namespace std::chrono;
    return Date(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

double Date::secondsSinceReferenceDate() const {
    return secondsSince1970() - static_cast<double>(kReferenceDateSecondsSince1970);
}

// Only the added amount is rounded; the stored milliseconds are added as integers. A negative
// amount moves back in time.
Date Date::addingSeconds(double seconds) const {
    return Date(ms_ + static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
}

std::string formatISO8601Fractional(Date date) { return format(date, true); }
std::string formatISO8601Plain(Date date) { return format(date, false); }

std::optional<Date> parseISO8601Fractional(std::string_view text) {
    return parse(text, Fraction::required);
}

std::optional<Date> parseISO8601Plain(std::string_view text) {
    return parse(text, Fraction::forbidden);
}

std::optional<Date> parseDate(std::string_view text) {
    // One form needs a fraction and the other refuses it, so at most one of the two can succeed
    // for a given text.
    if (auto date = parseISO8601Fractional(text)) return date;
    return parseISO8601Plain(text);
}

}  // namespace corvane
