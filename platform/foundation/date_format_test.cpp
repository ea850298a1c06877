/*
 * Checks the wording of the medium date with time, the relative date and the elapsed time against
 * fixed instants. The first two go through ICU and so run in a fixture that pins the locale; the
 * elapsed time needs no fixture, as its units don't depend on one.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <unicode/locid.h>

#include "platform/foundation/date_format.h"

namespace corvane::platform {
namespace {

class DateFormatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UErrorCode status = U_ZERO_ERROR;
        // The expected strings are US English, so the machine's own locale must not decide them.
        // The default is process-wide and isn't put back afterwards.
        icu::Locale::setDefault(icu::Locale("en_US"), status);
    }
};

TEST_F(DateFormatTest, MediumDateWithShortTime)
{
    // Noon UTC is the same calendar day in every zone a test machine uses.
    const Date noon = Date::fromSecondsSince1970(1797595200);  // 2026-12-18 12:00 UTC
    const std::string text = formatMediumDateTime(noon);
    // The hour depends on the machine's time zone, so just the date prefix and the AM or PM ending
    // are compared.
    EXPECT_EQ(text.rfind("Dec 18, 2026, ", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with("AM") || text.ends_with("PM")) << text;
    EXPECT_EQ(text.find(":00:"), std::string::npos) << "no seconds: " << text;
}

TEST_F(DateFormatTest, RelativeDatesInTheLargestWholeAbbreviatedUnit)
{
    const Date now = Date::fromSecondsSince1970(1797595200);
    // Several cases sit on a limit: -59 is still seconds and -60 the first minute, while -125
    // shows that the remainder is cut, not rounded up.
    const std::pair<double, const char*> cases[] = {
        {-5, "5 sec. ago"},        {-59, "59 sec. ago"},   {-60, "1 min. ago"},      {-125, "2 min. ago"},
        {-3 * 3600.0, "3 hr. ago"}, {-86400, "1 day ago"}, {-3 * 86400.0, "3 days ago"}, {-14 * 86400.0, "2 wk. ago"},
        {-400 * 86400.0, "1 yr. ago"}, {2 * 3600.0, "in 2 hr."},
    };
    for (const auto& [offset, text] : cases)
        EXPECT_EQ(formatRelativeDateAbbreviated(now.addingSeconds(offset), now), text) << offset;
    // Zero and a moment ahead read as a moment ago, never "in 0 sec.".
    EXPECT_EQ(formatRelativeDateAbbreviated(now, now), "0 sec. ago");
}

TEST(ElapsedTime, AbbreviatedUnitsOfARunningDuration)
{
    const Date start = Date::fromSecondsSince1970(1'800'000'000);
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {-5, "0 sec"},          {0, "0 sec"},          {42.9, "42 sec"},           {60, "1 min"},
        {59 * 60 + 59, "59 min"}, {3600, "1 hr"},      {2 * 3600 + 5 * 60, "2 hr, 5 min"},
        {86400, "1 day"},       {3 * 86400 + 4 * 3600 + 59, "3 days, 4 hr"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatElapsedTime(start, start.addingSeconds(c.seconds)), c.text) << c.seconds;
}

}  // namespace
}  // namespace corvane::platform
