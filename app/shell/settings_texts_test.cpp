/*
 * Pins the Settings texts, their order and the stored option values, so that a changed word or a
 * reordered entry fails here. The text size labels are checked along with them.
 */
#include "app/shell/settings_texts.h"

#include <gtest/gtest.h>

#include "app/viewkit/text_size.h"

namespace corvane::app {
namespace {

TEST(SettingsTexts, TabsInOrder)
{
    // Each tab is flattened to one "rawValue|label|symbol" string, so a single comparison covers
    // the fields, the order and the number of tabs.
    std::vector<std::string> tabs;
    for (const auto& tab : settingsTabs())
        tabs.push_back(std::string(tab.rawValue) + "|" + std::string(tab.label) + "|" + std::string(tab.symbol));
    EXPECT_EQ(tabs, (std::vector<std::string>{"general|General|gearshape", "setup|Setup|checklist",
                                              "updates|Updates|arrow.down.circle"}));
    EXPECT_EQ(kSettingsUnavailableTitle, "Settings Aren't Available Yet");
}

TEST(SettingsTexts, SessionEndPickerAndItsTwoExplanations)
{
    // ASSERT rather than EXPECT: with fewer than two options the indexing below would run out of
    // range, so the test has to stop here.
    ASSERT_EQ(sessionEndOptions().size(), 2u);
    EXPECT_EQ(sessionEndOptions()[0].title, "Shut Down VMs");
    EXPECT_EQ(sessionEndOptions()[0].value, "shutdown");
    EXPECT_EQ(sessionEndOptions()[1].title, "Suspend VMs");
    EXPECT_EQ(sessionEndOptions()[1].value, "suspend");
    const std::string shutdown =
        "Each guest is asked to shut down, through the Corvane agent on macOS guests and the power button otherwise, "
        "and is powered off if it hasn't finished within 30 seconds. VMs set to start at login boot fresh at the next "
        "login.";
    EXPECT_EQ(sessionEndExplanation("shutdown"), shutdown);
    // An unknown action falls back to the shut-down text instead of giving an empty one.
    EXPECT_EQ(sessionEndExplanation("anything"), shutdown);
    EXPECT_EQ(sessionEndExplanation("suspend"),
              "Each VM's memory is saved to disk, and VMs set to start at login resume at the next login. A saved "
              "session can't be restored after a macOS update; a VM set to start at login then starts from its disk.");
}

TEST(SettingsTexts, EightTextSizes)
{
    std::vector<std::string> labels;
    // Labels are collected in the order the preferences are listed, so the comparison fixes that
    // order as well as the wording.
    for (const auto size : allTextSizePreferences()) labels.emplace_back(textSizeLabel(size));
    EXPECT_EQ(labels, (std::vector<std::string>{"Use System Setting", "Extra Small", "Small", "Default", "Large",
                                                "Extra Large", "Extra Extra Large", "Largest"}));
    EXPECT_EQ(enumName(TextSizePreference::xxxLarge), "xxxLarge");
}

}  // namespace
}  // namespace corvane::app
