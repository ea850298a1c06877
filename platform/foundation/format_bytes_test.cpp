/*
 * Checks the byte-count texts against tables of inputs chosen at unit borders and at the largest
 * unit.
 */
#include <gtest/gtest.h>

#include "platform/foundation/format_bytes.h"

namespace corvane::platform {
namespace {

TEST(FormatBytes, DecimalUnitsWithThreeSignificantDigits) {
    // 999 and 1000 straddle the switch from bytes to KB. The last case shows that values past TB
    // keep growing in that unit.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 bytes"},          {999, "999 bytes"},         {1000, "1 KB"},
        {512'000, "512 KB"},     {1'500'000, "1.5 MB"},      {10'700'000'000, "10.7 GB"},
        {4'294'967'296, "4.29 GB"}, {2'000'000'000'000, "2 TB"}, {3'000'000'000'000'000, "3000 TB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(formatByteCount(bytes), text) << bytes;
}

TEST(FormatBytes, BinaryUnitsFromKilobytesToGigabytes) {
    // 1000 * 1024 stays "1000 KB" because the step here is 1024, not 1000.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 KB"},           {512, "0.5 KB"},          {1024, "1 KB"},
        {1'048'576, "1 MB"},   {1'572'864, "1.5 MB"},    {1'073'741'824, "1 GB"},
        {10'737'418'240, "10 GB"}, {2'199'023'255'552, "2048 GB"}, {1000 * 1024, "1000 KB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(formatBinaryByteCountKBToGB(bytes), text) << bytes;
}

}  // namespace
}  // namespace corvane::platform
