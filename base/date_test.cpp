/*
 * Checks writing, parsing and the replaceable clock of Date, and how dates pass through the JSON
 * coding. The expected values are fixed instants in milliseconds since 1970, so apart from the
 * check against the system's clock the results do not depend on when the tests run. Both ends of
 * the writable range are tried from inside and outside, through text and through JSON numbers.
 */
#include "base/date.h"

#include <gtest/gtest.h>

#include "base/date_testing.h"
#include "base/json_coding.h"

namespace corvane {
namespace {

// The 7 ms remainder shows that the fraction is padded to 007, and the plain form drops it without
// rounding.
TEST(DateTest, WritesThreeFractionalDigitsAndZ) {
    const Date date = Date::fromMillisecondsSince1970(1'781'641'893'007);
    EXPECT_EQ(formatISO8601Fractional(date), "2026-06-16T20:31:33.007Z");
    EXPECT_EQ(formatISO8601Plain(date), "2026-06-16T20:31:33Z");
    EXPECT_EQ(formatISO8601Fractional(Date::fromMillisecondsSince1970(0)), "1970-01-01T00:00:00.000Z");
    // Before 1970 the millisecond part still counts forwards within its second.
    EXPECT_EQ(formatISO8601Fractional(Date::fromMillisecondsSince1970(-1)), "1969-12-31T23:59:59.999Z");
}

TEST(DateTest, ATestClockStandsInForTheSystemsUntilRemoved) {
    date_testing::setClock([] { return Date::fromMillisecondsSince1970(1'781'641'893'007); });
    EXPECT_EQ(Date::now(), Date::fromMillisecondsSince1970(1'781'641'893'007));
    // The clock is process-wide, so leaving it set would fix the time for tests that run later in
    // the same process. The check above is an EXPECT, which continues on failure, so this line is
    // still reached.
    date_testing::setClock(nullptr);
    // Back on the system's clock: some time after this was written.
    EXPECT_GT(Date::now(), Date::fromMillisecondsSince1970(1'781'641'893'007).addingSeconds(-86400.0 * 365));
}

TEST(DateTest, RoundTripsToTheMillisecond) {
    // The negative value is one millisecond before a midnight, 1969-12-30T23:59:59.999Z, where
    // both the second and the day must round down. The last value is the latest writable instant.
    for (std::int64_t ms : {0LL, 1LL, 999LL, 978'307'200'000LL, 1'781'641'893'123LL, -86'400'001LL,
                            253'402'300'799'999LL}) {
        const Date date = Date::fromMillisecondsSince1970(ms);
        EXPECT_EQ(parseDate(formatISO8601Fractional(date)), date) << ms;
    }
}

TEST(DateTest, ParsesTheFormsTheSystemAccepts) {
    struct Case {
        const char* text;
        // No value means that the text must be refused.
        std::optional<std::int64_t> ms;
    };
    // The offset cases name the same instant as the UTC ones: 22:31:33.5 at +02:00 is
    // 20:31:33.500Z. At the lower end, 01:00 at +01:00 lands exactly on the earliest instant,
    // while 00:30 at +01:00 falls half an hour before it.
    const Case cases[] = {
        {"2026-06-16T20:31:33.123Z", 1'781'641'893'123},
        {"2026-06-16T20:31:33Z", 1'781'641'893'000},
        {"2026-06-16T22:31:33.5+02:00", 1'781'641'893'500},
        {"2026-06-16T18:31:33-02:00", 1'781'641'893'000},
        {"2001-01-01T00:00:00Z", 978'307'200'000},
        {"2024-02-29T00:00:00Z", 1'709'164'800'000},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-06-16 20:31:33Z", std::nullopt},
        {"2026-06-16T20:31:33", std::nullopt},
        {"2026-06-16T20:31:33.Z", std::nullopt},
        {"2026-06-16T20:31:33+0200", std::nullopt},
        {"2026-06-16T20:31:33Zjunk", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
        // Only instants with a four-digit year: an offset or a leap second
        // must not carry the year past either end, or the date would be
        // written as text that no reader accepts.
        {"0000-01-01T01:00:00+01:00", -62'167'219'200'000},
        {"9999-12-31T23:59:59.999Z", 253'402'300'799'999},
        {"0000-01-01T00:30:00+01:00", std::nullopt},
        {"9999-12-31T23:00:00-02:00", std::nullopt},
        {"9999-12-31T23:59:60Z", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parseDate(c.text);
        if (c.ms) {
            // ASSERT leaves the test here on failure, because the next check dereferences the
            // result.
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(parsed->millisecondsSince1970(), *c.ms) << c.text;
        } else {
            EXPECT_FALSE(parsed) << c.text;
        }
    }
    // Each formatter keeps to its own form.
    EXPECT_FALSE(parseISO8601Fractional("2026-06-16T20:31:33Z"));
    EXPECT_FALSE(parseISO8601Plain("2026-06-16T20:31:33.123Z"));
}

TEST(DateTest, JSONCodingReadsTextNumbersAndRefusesTheRest) {
    // JSON numbers count seconds from 2001-01-01, so 0 is 978307200 seconds after 1970 and 1.5
    // adds 1500 ms to that.
    EXPECT_EQ(fromJSON<Date>(Json(0)), Date::fromMillisecondsSince1970(978'307'200'000));
    EXPECT_EQ(fromJSON<Date>(Json(1.5)), Date::fromMillisecondsSince1970(978'307'201'500));
    EXPECT_EQ(fromJSON<Date>(Json("2001-01-01T00:00:00Z")), fromJSON<Date>(Json(0)));

    try {
        fromJSON<Date>(Json("soon"), CodingPath("createdAt"));
        // Reached only when nothing was thrown, which would otherwise let the test pass.
        FAIL();
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.description(), "Unrecognised date: soon");
        EXPECT_EQ(error.path().text(), "createdAt");
    }
    EXPECT_THROW(fromJSON<Date>(Json(true)), DecodingError);
    // So many seconds cannot be held as 64-bit milliseconds.
    EXPECT_THROW(fromJSON<Date>(Json(1e300)), DecodingError);
    // Numbers whose year has no four-digit text form would not read back once written.
    EXPECT_THROW(fromJSON<Date>(Json(252423993600.0)), DecodingError);
    // One second before the earliest writable instant: -63145526401 + 978307200 is -62167219201,
    // just below the limit of -62167219200 seconds.
    EXPECT_THROW(fromJSON<Date>(Json(-63145526401.0)), DecodingError);
    // The last whole second in range: 252423993599 + 978307200 is 253402300799, or
    // 9999-12-31T23:59:59Z. It goes in as a number and comes back through text.
    const Date latest = fromJSON<Date>(Json(252423993599.0));
    EXPECT_EQ(fromJSON<Date>(toJSON(latest)), latest);
    const Date earliest = fromJSON<Date>(Json(-63145526400.0));
    EXPECT_EQ(formatISO8601Plain(earliest), "0000-01-01T00:00:00Z");
    // Dates are written as fractional text even though numbers are also read.
    EXPECT_EQ(toJSON(Date::fromMillisecondsSince1970(978'307'200'000)), Json("2001-01-01T00:00:00.000Z"));
}

}  // namespace
}  // namespace corvane
