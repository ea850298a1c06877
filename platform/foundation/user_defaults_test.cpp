#include "platform/foundation/user_defaults.h"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"

namespace corvane::platform {
namespace {

TEST(UserDefaults, ValuesReadBackByTypeAndWrongTypesReadAsAbsent)
{
    UserDefaults defaults("com.halvorn.corvane.defaults-test");
    EXPECT_EQ(defaults.file(), homeDirectory() / "Library/Preferences/com.halvorn.corvane.defaults-test.plist");
    EXPECT_FALSE(defaults.boolForKey("a"));
    defaults.setBool("a", true);
    defaults.setDouble("b", 2.5);
    defaults.setInteger("c", -3);
    defaults.setString("d", "medium");
    defaults.setStringArray("e", {"A", "B"});
    defaults.setDate("f", Date::fromMillisecondsSince1970(1'700'000'000'000));
    EXPECT_EQ(defaults.boolForKey("a"), true);
    EXPECT_EQ(defaults.doubleForKey("b"), 2.5);
    EXPECT_EQ(defaults.integerForKey("c"), -3);
    EXPECT_EQ(defaults.stringForKey("d"), "medium");
    EXPECT_EQ(defaults.stringArrayForKey("e"), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(defaults.dateForKey("f"), Date::fromMillisecondsSince1970(1'700'000'000'000));
    EXPECT_FALSE(defaults.stringForKey("a"));
    EXPECT_FALSE(defaults.boolForKey("d"));
    EXPECT_FALSE(defaults.stringArrayForKey("d"));
    EXPECT_FALSE(defaults.dateForKey("d"));
    defaults.remove("a");
    EXPECT_FALSE(defaults.object("a"));
    defaults.removeDomain();
    EXPECT_FALSE(defaults.object("b"));
}

TEST(UserDefaults, AnotherWriterIsSeenAndWritesAreObserved)
{
    UserDefaults first("com.halvorn.corvane.defaults-test2");
    UserDefaults second("com.halvorn.corvane.defaults-test2");
    std::vector<std::string> keys;
    first.observers().add([&](const std::string& key) { keys.push_back(key); });
    second.setString("k", "v");
    EXPECT_EQ(first.stringForKey("k"), "v");
    first.setObject("m", nlohmann::json{{"x", 1}});
    EXPECT_EQ(keys, std::vector<std::string>{"m"});
    EXPECT_EQ(second.object("m"), (nlohmann::json{{"x", 1}}));
    first.removeDomain();
}

TEST(UserDefaults, TheSystemsDomainsReadAsAbsent)
{
    auto& system = UserDefaults::suite("com.apple.universalaccess");
    system.setString("FontSizeCategory", "XL");
    EXPECT_FALSE(system.object("FontSizeCategory"));
    EXPECT_FALSE(std::filesystem::exists(system.file()));
    EXPECT_EQ(&UserDefaults::standard(), &UserDefaults::suite("com.halvorn.corvane"));
}

TEST(UserDefaults, AFileThatIsNoPropertyListReadsAsEmptyAndIsReplacedOnWrite)
{
    UserDefaults defaults("com.halvorn.corvane.defaults-test3");
    std::filesystem::create_directories(defaults.file().parent_path());
    writeFileAtomically(defaults.file(), "not a plist");
    EXPECT_FALSE(defaults.object("k"));
    defaults.setBool("k", false);
    EXPECT_EQ(defaults.boolForKey("k"), false);
    defaults.removeDomain();
}

}  // namespace
}  // namespace corvane::platform
