/*
 * Checks the tables of text sizes, the order in which the system's setting is read, and the scaled
 * fonts. Factors and sizes are compared exactly, without a tolerance, so even a reordered
 * multiplication that changes the last bit would show.
 */
#include "app/viewkit/text_size.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::app {
namespace {

TEST(TextSize, EightSizesInPickerOrder)
{
    // One row per size, in the order the picker must show. The stored name, label and factor live
    // in separate tables in the code, and each row ties them together.
    struct Case {
        TextSizePreference preference;
        const char* raw;
        const char* label;
        std::optional<double> scale;
    };
    const Case cases[] = {
        {TextSizePreference::system, "system", "Use System Setting", std::nullopt},
        {TextSizePreference::xSmall, "xSmall", "Extra Small", 0.85},
        {TextSizePreference::small, "small", "Small", 0.92},
        {TextSizePreference::medium, "medium", "Default", 1.0},
        {TextSizePreference::large, "large", "Large", 1.1},
        {TextSizePreference::xLarge, "xLarge", "Extra Large", 1.2},
        {TextSizePreference::xxLarge, "xxLarge", "Extra Extra Large", 1.35},
        {TextSizePreference::xxxLarge, "xxxLarge", "Largest", 1.5},
    };
    // Stops the test on a mismatch, since the loop below indexes both arrays by the same i.
    ASSERT_EQ(allTextSizePreferences().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(allTextSizePreferences()[i], c.preference);
        EXPECT_EQ(enumName(c.preference), c.raw);
        EXPECT_EQ(textSizeLabel(c.preference), c.label);
        EXPECT_EQ(textSizeScale(c.preference), c.scale);
        EXPECT_EQ(parseTextSizePreference(c.raw), c.preference);
        if (c.scale) {
            // No size has the factor 3.0, so the system's factor would be noticed if it leaked
            // into a fixed choice.
            EXPECT_EQ(kRootFontSize * textScaleFor(c.raw, 3.0), 13.0 * *c.scale);
        }
    }
    // The double nearest to the product of 13.0 and 0.85, which isn't the literal 11.05.
    EXPECT_EQ(kRootFontSize * textScaleFor("xSmall", 1.0), 11.049999999999999);
}

TEST(TextSize, ParsingIsExact)
{
    EXPECT_FALSE(parseTextSizePreference("Medium"));
    EXPECT_FALSE(parseTextSizePreference("huge"));
    EXPECT_FALSE(parseTextSizePreference(""));
    // A stored text that doesn't parse acts like "system" and takes the factor passed in.
    EXPECT_EQ(textScaleFor("huge", 1.2), 1.2);
    EXPECT_EQ(textScaleFor("system", 0.92), 0.92);
    EXPECT_EQ(textScaleFor("medium", 1.5), 1.0);
}

TEST(TextSize, TheSystemSettingPrefersTheApplicationsOwnEntry)
{
    using nlohmann::json;
    // Each row is a whole value of the setting. Together they follow the fall-through: the own
    // entry, then the global one, then 1.0. The number 3 as own entry checks that a wrong type is
    // passed over without an exception, and "xl" that categories are case-sensitive.
    struct Case {
        const char* name;
        json preference;
        double scale;
    };
    const Case cases[] = {
        {"own entry wins", json{{"com.halvorn.corvane", "XL"}, {"global", "S"}}, 1.2},
        {"UseGlobal falls through", json{{"com.halvorn.corvane", "UseGlobal"}, {"global", "S"}}, 0.92},
        {"unknown own entry falls through", json{{"com.halvorn.corvane", "Huge"}, {"global", "XXL"}}, 1.35},
        {"unknown global", json{{"global", "Enormous"}}, 1.0},
        {"own entry of another type", json{{"com.halvorn.corvane", 3}, {"global", "XS"}}, 0.85},
        {"a plain text", json("XL"), 1.0},
        {"lower case category", json{{"global", "xl"}}, 1.0},
        {"largest", json{{"global", "XXXL"}}, 1.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(systemTextScale(&c.preference, "com.halvorn.corvane"), c.scale);
    }
    EXPECT_EQ(systemTextScale(nullptr, "com.halvorn.corvane"), 1.0);
    // Linux has no system text size: the system domain reads as absent.
    EXPECT_EQ(systemTextScale(), 1.0);
}

TEST(TextSize, ScaledFontsOfTheNamedStyles)
{
    EXPECT_EQ(scaledFont(TextStyle::caption2, 0.85).pointSize, 8.5);
    EXPECT_EQ(scaledFont(TextStyle::headline, 1.35).pointSize, 17.55);
    EXPECT_EQ(scaledFont(TextStyle::headline, 1.0).weight, FontWeight::semibold);
    // An explicit regular must not be mistaken for no weight given, which would make the headline
    // semibold.
    EXPECT_EQ(scaledFont(TextStyle::headline, 1.0, FontWeight::regular).weight, FontWeight::regular);
    EXPECT_EQ(scaledFont(TextStyle::body, 1.0).pointSize, 13.0);
    EXPECT_EQ(scaledFont(TextStyle::largeTitle, 1.5).pointSize, 39.0);
    EXPECT_EQ(scaledFont(TextStyle::caption, 1.5).pointSize, 15.0);
    EXPECT_EQ(scaledFont(TextStyle::other, 1.0).pointSize, 13.0);
    // The digit flag comes before the monospaced one in the parameter list. Both are bools, so a
    // swap would compile; setting one at a time catches it.
    const auto mono = scaledFont(TextStyle::body, 1.0, std::nullopt, false, true);
    EXPECT_TRUE(mono.monospaced);
    EXPECT_FALSE(mono.monospacedDigit);
    const auto digits = scaledFont(TextStyle::body, 1.0, std::nullopt, true, false);
    EXPECT_TRUE(digits.monospacedDigit);
    EXPECT_FALSE(digits.monospaced);
}

}  // namespace
}  // namespace corvane::app
