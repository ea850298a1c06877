#include "app/shell/single_instance.h"

#include <gtest/gtest.h>

#include "platform/dispatch/task.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

TEST(SingleInstance, TheFirstLaunchServesTheNameAndLaterOnesHandTheirBundlesOver) {
    corvane::testing::TempHome home;
    EXPECT_FALSE(SingleInstance::handOver({"/x.corvane"}));  // nobody serves it yet

    std::vector<std::vector<std::string>> opened;
    auto first = SingleInstance::claim({}, [&](std::vector<std::string> paths) { opened.push_back(std::move(paths)); });
    ASSERT_TRUE(first);

    auto second = SingleInstance::claim({"/Users/me/VMs/Debian.corvane", "/tmp/b.corvane"}, nullptr);
    EXPECT_FALSE(second);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return opened.size() == 1; }, 20s));
    EXPECT_EQ(opened[0], (std::vector<std::string>{"/Users/me/VMs/Debian.corvane", "/tmp/b.corvane"}));

    // Reopening with nothing to open still reaches the first.
    EXPECT_TRUE(SingleInstance::handOver({}));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return opened.size() == 2; }, 20s));
    EXPECT_TRUE(opened[1].empty());

    first.reset();
    EXPECT_FALSE(SingleInstance::handOver({}));
    EXPECT_TRUE(SingleInstance::claim({}, nullptr));
}

}  // namespace
}  // namespace corvane::app
