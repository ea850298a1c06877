#include "platform/foundation/date_format.h"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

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
