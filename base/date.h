// Points in time as the system stores and sends them.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// An instant, kept to the millisecond: every text form the system writes
// carries exactly three fractional digits, so a date read back from its own
// text is equal to the one written.
class Date {
public:
    constexpr Date() = default;
    static constexpr Date fromMillisecondsSince1970(std::int64_t ms) { return Date(ms); }
    static Date fromSecondsSince1970(double seconds);
    // The platform's reference date is 2001-01-01T00:00:00Z; numbers in
    // documents count seconds from it.
    static Date fromSecondsSinceReferenceDate(double seconds);
    static Date now();

    constexpr std::int64_t millisecondsSince1970() const { return ms_; }
    double secondsSince1970() const { return static_cast<double>(ms_) / 1000.0; }
    double secondsSinceReferenceDate() const;

    Date addingSeconds(double seconds) const;
    friend constexpr auto operator<=>(const Date&, const Date&) = default;

private:
    constexpr explicit Date(std::int64_t ms) : ms_(ms) {}
    std::int64_t ms_ = 0;
};

inline constexpr std::int64_t kReferenceDateSecondsSince1970 = 978307200;

// The instants whose text has a four-digit year, 0000-01-01T00:00:00.000Z to
// 9999-12-31T23:59:59.999Z. Only these read back once written, so readers
// refuse every other instant rather than store a date no reader accepts.
inline constexpr std::int64_t kEarliestWritableMilliseconds = -62167219200000;
inline constexpr std::int64_t kLatestWritableMilliseconds = 253402300799999;

// "2026-12-16T20:31:33.123Z": internet date-time in UTC with milliseconds.
std::string formatISO8601Fractional(Date date);
// "2026-12-16T20:31:33Z": the same without fractional seconds.
std::string formatISO8601Plain(Date date);

// Internet date-times with a time zone of "Z" or "+HH:MM"/"-HH:MM". The
// fractional parser needs a fraction, the plain parser refuses one, as the
// platform formatters they stand in for do.
std::optional<Date> parseISO8601Fractional(std::string_view text);
std::optional<Date> parseISO8601Plain(std::string_view text);

// The fractional form, then the plain form; none when neither reads.
std::optional<Date> parseDate(std::string_view text);

}  // namespace corvane
