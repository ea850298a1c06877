/*
 * Pins the results of the settings value helpers, mostly through tables of inputs and expected
 * answers that sit on and just past the limits. The tables stream the input into the failure
 * message, so a failing row can be told from its neighbours. The random MAC address test has no
 * fixed answer and checks properties of the generated text instead.
 */
#include <clocale>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/settings/settings_values.h"

namespace corvane::app {
namespace {

TEST(MemoryText, WholeGigabytesHaveNoDecimalAndOthersOneWithAFullStop)
{
    // 1000 and 2047 are the rounding rows: 0.977 and 1.999 become "1.0 GB" and "2.0 GB", keeping
    // the decimal that exact multiples of 1024 lack.
    const struct {
        std::uint64_t megabytes;
        const char* text;
    } cases[] = {
        {1024, "1 GB"}, {8192, "8 GB"},     {0, "0 GB"},     {1536, "1.5 GB"},
        {1000, "1.0 GB"}, {2047, "2.0 GB"}, {1100, "1.1 GB"}, {16384, "16 GB"}, {1048576, "1024 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatMemoryGB(c.megabytes), c.text) << c.megabytes;
}

TEST(MemoryText, IsTheSameUnderALocaleWithACommaAndGrouping)
{
    // Whatever the process's locale says, the text keeps its full stop.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") || std::setlocale(LC_ALL, "fr_FR.UTF-8")) {
        EXPECT_EQ(formatMemoryGB(1536), "1.5 GB");
        EXPECT_EQ(formatMemoryGB(1048576), "1024 GB");
    }
    // The locale belongs to the whole process, so it is put back for the tests that follow. The
    // old name was copied into a string because a later setlocale call may overwrite the text it
    // returned.
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_EQ(formatMemoryGB(1536), "1.5 GB");
}

TEST(HostAddress, ValidAndAllInterfacesTexts)
{
    // The two flags are separate because the all-interfaces check knows three spellings only:
    // "0000::" and "0::0" parse as addresses yet expect false there. "1.2.3" is refused because
    // inet_pton wants all four parts of an IPv4 address.
    const struct {
        const char* text;
        bool valid;
        bool all;
    } cases[] = {
        {"", false, false},
        {" \t\n\r ", false, false},
        {"  LocalHost  ", true, false},
        {"LOCALHOST\xC2\x85", true, false},  // U+0085 is trimmed too
        {"127.0.0.1", true, false},
        {"0.0.0.0\n", true, true},
        {"  ::  ", true, true},
        {" 0:0:0:0:0:0:0:0 ", true, true},
        {"0000::", true, false},
        {"0::0", true, false},
        {"::ffff:0.0.0.0", true, false},
        {"1.2.3", false, false},
        {"10.0.0.300", false, false},
        {"1.2.3.4.", false, false},
        {"FE80::1", true, false},
        {"[::1]", false, false},
        {"fe80::1%en0", false, false},
        {"example", false, false},
        {"127.0.0.1:22", false, false},
        {"10.0.0.0/8", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidHostAddress(c.text), c.valid) << c.text;
        EXPECT_EQ(isAllInterfacesAddress(c.text), c.all) << c.text;
    }
}

TEST(DiskSize, WholeGigabytesFromOneTo16384)
{
    EXPECT_EQ(validDiskSizeGB(1), 1u);
    EXPECT_EQ(validDiskSizeGB(64.9), 64u);
    EXPECT_EQ(validDiskSizeGB(16384), 16384u);
    // 0.5 lies below the minimum and must give none, not a size of 0.
    EXPECT_EQ(validDiskSizeGB(0.5), std::nullopt);
    EXPECT_EQ(validDiskSizeGB(16384.5), std::nullopt);
    EXPECT_EQ(validDiskSizeGB(std::numeric_limits<double>::infinity()), std::nullopt);
    EXPECT_EQ(validDiskSizeGB(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
}

TEST(MACAddress, TheTableOfTexts)
{
    // Either letter case passes, but the text needs exactly six pairs separated by colons.
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"02:00:5e:10:00:01", true}, {"AA:BB:CC:DD:EE:FF", true}, {"", false},
        {"02:00:5e:10:00", false},   {"02-00-5e-10-00-01", false}, {"02:00:5e:10:00:01:02", false},
        {"zz:00:5e:10:00:01", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidMACAddress(c.text), c.valid) << c.text;
}

TEST(MACAddress, NewAddressesDifferAndAreLocallyAdministeredUnicast)
{
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        const std::string text = randomMACAddressText();
        // This has to be an ASSERT: std::stoi below would throw on text that doesn't start with a
        // hex digit.
        ASSERT_TRUE(isValidMACAddress(text)) << text;
        const int first = std::stoi(text.substr(0, 2), nullptr, 16);
        // In the first byte, bit 0 marks multicast and bit 1 a locally administered address, so
        // the low two bits must be 10: 0x02 and 0xAA pass, 0xAB doesn't.
        EXPECT_EQ(first & 0x03, 0x02) << text;
        EXPECT_EQ(text, [&] {
            std::string lower = text;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return lower;
        }());
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 8u);
}

TEST(Port, TextsThatHaveAPortAndThoseThatDont)
{
    // "65536" is a good whole number that fails only the port range, while "1 000" fails earlier,
    // because trimming leaves the inner blank.
    const struct {
        const char* text;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"80", 80}, {"+80", 80}, {" 80 ", 80}, {"65535", 65535}, {"1", 1},
        {"0", std::nullopt}, {"65536", std::nullopt}, {"80.5", std::nullopt}, {"1 000", std::nullopt},
        {"abc", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parsePort(c.text), c.port) << c.text;
    // Unlike parsePort, the clamp always yields a port: too large becomes 65535, zero and below
    // become 1.
    EXPECT_EQ(clampedPort(70000), 65535);
    EXPECT_EQ(clampedPort(0), 1);
    EXPECT_EQ(clampedPort(-5), 1);
}

}  // namespace
}  // namespace corvane::app
