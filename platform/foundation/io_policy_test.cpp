/*
 * Checks the policy store and the activity log through the public calls and the testing hooks. The
 * process policy, the injected failures and the activity lists are shared by the whole process, so
 * the fixture resets them after each test and every test starts from the defaults.
 */
#include "platform/foundation/io_policy.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace corvane::platform {
namespace {

class IOPolicyTest : public ::testing::Test {
protected:
    void TearDown() override { io_policy_testing::reset(); }
};

TEST_F(IOPolicyTest, ScopesKeepTheirOwnValues)
{
    EXPECT_EQ(getIOPolicy(kIOPolicyTypeDisk, IOPolicyScope::process), kIOPolicyImportant);
    ASSERT_EQ(setIOPolicy(kIOPolicyTypeDisk, IOPolicyScope::thread, kIOPolicyUtility), 0);
    EXPECT_EQ(getIOPolicy(kIOPolicyTypeDisk, IOPolicyScope::thread), kIOPolicyUtility);
    EXPECT_EQ(getIOPolicy(kIOPolicyTypeDisk, IOPolicyScope::process), kIOPolicyImportant);
    // Starts at 0, which is no policy, so the last check also shows that the new thread stored an
    // answer.
    int other = 0;
    std::thread([&] { other = getIOPolicy(kIOPolicyTypeDisk, IOPolicyScope::thread); }).join();
    EXPECT_EQ(other, kIOPolicyImportant);
}

TEST_F(IOPolicyTest, FailuresAnswerMinusOneWithErrno)
{
    io_policy_testing::failNextGets(1, EPERM);
    errno = 0;
    EXPECT_EQ(getIOPolicy(kIOPolicyTypeDisk, IOPolicyScope::process), -1);
    EXPECT_EQ(errno, EPERM);
    // The single injected failure is used up by now, so this get reaches the stored value.
    EXPECT_EQ(getIOPolicy(kIOPolicyTypeDisk, IOPolicyScope::process), kIOPolicyImportant);
    EXPECT_EQ(setIOPolicy(kIOPolicyTypeDisk, IOPolicyScope::process, 99), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(getIOPolicy(7, IOPolicyScope::process), -1);
}

TEST_F(IOPolicyTest, ActivitiesAreRecorded)
{
    auto id = beginActivity(kActivityUserInitiated | kActivityLatencyCritical, "Running VM");
    // An assert rather than an expect, because the next line indexes the list.
    ASSERT_EQ(io_policy_testing::activeActivities().size(), 1u);
    EXPECT_EQ(io_policy_testing::activeActivities()[0].reason, "Running VM");
    endActivity(id);
    EXPECT_TRUE(io_policy_testing::activeActivities().empty());
    EXPECT_EQ(io_policy_testing::recordedActivities().size(), 1u);
}

}  // namespace
}  // namespace corvane::platform
