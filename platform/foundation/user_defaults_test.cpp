/*
 * Runs the defaults stores against real property lists under the home directory and checks three
 * views of one suite: the store that wrote, other stores in the process, and the file itself. Each
 * test that creates a file has a suite name of its own and removes the domain as its last step,
 * since stores of one suite share a parsed copy and leftovers would reach later reads. Writes from
 * outside come from a forked child, and the parse counter tells reads served from the copy from
 * reads that went to the file.
 */
#include "platform/foundation/user_defaults.h"

#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "platform/foundation/bundle_info.h"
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
    // A whole number of seconds, because the file drops fractions: 1'700'000'000'500 would not
    // compare equal after the round trip.
    defaults.setDate("f", Date::fromMillisecondsSince1970(1'700'000'000'000));
    EXPECT_EQ(defaults.boolForKey("a"), true);
    EXPECT_EQ(defaults.doubleForKey("b"), 2.5);
    EXPECT_EQ(defaults.integerForKey("c"), -3);
    EXPECT_EQ(defaults.stringForKey("d"), "medium");
    EXPECT_EQ(defaults.stringArrayForKey("e"), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(defaults.dateForKey("f"), Date::fromMillisecondsSince1970(1'700'000'000'000));
    // The keys exist, so these reads fail on type alone: a boolean is not turned into text, nor a
    // string into a one-element array or a date.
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
    // The write of "k" went through the second store, so it must not appear here: observers belong
    // to a store, while values belong to the suite.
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
    // An empty optional is not equal to false, so this tells a stored false from an absent key.
    EXPECT_EQ(defaults.boolForKey("k"), false);
    defaults.removeDomain();
}

// Another process's write, as a child that sets the value through its own
// store and ends; the parent waits for its end, not for a time.
void setStringInAnotherProcess(const std::string& suite, const std::string& key, const std::string& value)
{
    // The child gets its own copy of this process's memory, so what its store changes there never
    // reaches the parent; only the file carries the value over.
    const pid_t child = ::fork();
    // A fatal assertion leaves only this helper; the calling test goes on to its next statement.
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        // An exception that left this block would unwind into the test runner inside the child, so
        // it becomes exit code 1, which the parent checks.
        try {
            UserDefaults(suite).setString(key, value);
        } catch (...) {
            code = 1;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
}

TEST(UserDefaults, AReadAfterAnotherProcessWroteSeesItsValue)
{
    const std::string suite = "com.halvorn.corvane.defaults-test4";
    UserDefaults defaults(suite);
    defaults.setString("mode", "one");
    defaults.setInteger("kept", 7);
    EXPECT_EQ(defaults.stringForKey("mode"), "one");
    // Values of the same length one after the other: the file's size stays.
    setStringInAnotherProcess(suite, "mode", "two");
    EXPECT_EQ(defaults.stringForKey("mode"), "two");
    // The copy was refreshed for "two"; a second change of equal length shows that the refreshed
    // copy is checked against the file as well.
    setStringInAnotherProcess(suite, "mode", "six");
    EXPECT_EQ(defaults.stringForKey("mode"), "six");
    EXPECT_EQ(defaults.integerForKey("kept"), 7);
    // A write here after theirs keeps what they wrote.
    defaults.setBool("flag", true);
    // Nothing is read between this write and the next one, so setInteger itself has to notice the
    // newer file; starting from the older copy would drop "other".
    setStringInAnotherProcess(suite, "other", "theirs");
    defaults.setInteger("kept", 8);
    EXPECT_EQ(defaults.stringForKey("other"), "theirs");
    EXPECT_EQ(defaults.stringForKey("mode"), "six");
    EXPECT_EQ(UserDefaults(suite).integerForKey("kept"), 8);
    defaults.removeDomain();
    EXPECT_FALSE(defaults.object("mode"));
}

TEST(UserDefaults, ReadsOfAnUnchangedFileParseItOnce)
{
    const std::string suite = "com.halvorn.corvane.defaults-test5";
    UserDefaults defaults(suite);
    nlohmann::json applied = nlohmann::json::object();
    for (int index = 0; index < 2000; ++index) applied["/vm/" + std::to_string(index) + ".corvanevm"] = index;
    defaults.setObject("applied", applied);
    defaults.setString("theme", "dark");
    setStringInAnotherProcess(suite, "language", "de");
    // Sampled while the copy is behind the child's write: the first read below has to parse, and
    // the other 103 of the 26 × 4 reads must not.
    const std::uint64_t before = UserDefaults::parseCountForTesting();
    for (int round = 0; round < 26; ++round) {
        EXPECT_EQ(defaults.stringForKey("language"), "de");
        // A new store each round shows that the copy outlives the store that reads it.
        EXPECT_EQ(UserDefaults(suite).stringForKey("theme"), "dark");
        EXPECT_EQ(defaults.object("applied"), applied);
        EXPECT_FALSE(defaults.object("missing"));
    }
    EXPECT_EQ(UserDefaults::parseCountForTesting(), before + 1);
    defaults.removeDomain();
}

TEST(UserDefaults, AWriteOfOurOwnIsSeenAtOnceWithoutParsingTheFileAgain)
{
    const std::string suite = "com.halvorn.corvane.defaults-test6";
    UserDefaults first(suite);
    UserDefaults second(suite);
    first.setString("a", "x");
    setStringInAnotherProcess(suite, "b", "y");
    // This read takes in the child's write, so its parse falls before the sample below and the
    // expected difference stays zero.
    EXPECT_EQ(first.stringForKey("b"), "y");
    const std::uint64_t before = UserDefaults::parseCountForTesting();
    first.setString("a", "z");
    EXPECT_EQ(first.stringForKey("a"), "z");
    EXPECT_EQ(second.stringForKey("a"), "z");
    second.setInteger("n", -3);
    EXPECT_EQ(first.integerForKey("n"), -3);
    first.setDate("d", Date::fromMillisecondsSince1970(1'700'000'000'000));
    EXPECT_EQ(second.dateForKey("d"), Date::fromMillisecondsSince1970(1'700'000'000'000));
    second.remove("b");
    EXPECT_FALSE(first.object("b"));
    EXPECT_EQ(UserDefaults::parseCountForTesting(), before);
    // The file holds the same as the copy: a date stays a date.
    const auto onDisk = readInfoPropertyList(first.file());
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(onDisk->at("a"), "z");
    EXPECT_FALSE(onDisk->contains("b"));
    EXPECT_EQ(onDisk->at("d"), *first.object("d"));
    // JSON numbers compare by value, so an integer 721692800 would pass the comparison above; only
    // the type check shows that the date was not stored as an integer.
    EXPECT_TRUE(onDisk->at("d").is_number_float());
    first.removeDomain();
}

TEST(UserDefaults, WritesFromSeveralThreadsAreAllKept)
{
    const std::string suite = "com.halvorn.corvane.defaults-test7";
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
        threads.emplace_back([&suite, thread] {
            // Each thread has its own store, so what they contend for is the suite's shared copy
            // and the file.
            UserDefaults defaults(suite);
            for (int index = 0; index < 25; ++index) {
                const std::string key = "t" + std::to_string(thread) + "-" + std::to_string(index);
                defaults.setInteger(key, index);
                EXPECT_EQ(defaults.integerForKey(key), index);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    UserDefaults defaults(suite);
    for (int thread = 0; thread < 4; ++thread)
        for (int index = 0; index < 25; ++index)
            EXPECT_EQ(defaults.integerForKey("t" + std::to_string(thread) + "-" + std::to_string(index)), index);
    const auto onDisk = readInfoPropertyList(defaults.file());
    ASSERT_TRUE(onDisk);
    // Keys run from "t0-0" to "t3-24", 4 × 25 distinct ones; a write based on a state lacking
    // another thread's key would leave fewer.
    EXPECT_EQ(onDisk->size(), 100u);
    defaults.removeDomain();
}

}  // namespace
}  // namespace corvane::platform
