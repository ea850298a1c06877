/*
 * Checks where the service log lies and which request kinds count as quiet. The first test writes
 * a line in a temporary home and reads it back; the second compares a written-out set with the
 * request table in both directions.
 */
#include "service/core/service_log_paths.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/requests/corvane_request.h"
#include "service/core/request_table.h"
#include "service/core/rotating_file_log.h"

namespace corvane::service {
namespace {

TEST(ServiceLogPaths, TheLogLiesInTheLogsFolderOfTheUsersSupportFolder) {
    // Must come before the path calls, which then resolve inside it.
    testing::TempHome home;
    const auto folder = home.home() / "Library" / "Application Support" / "Corvane" / "logs";
    EXPECT_EQ(serviceLogsFolderURL(), folder);
    EXPECT_EQ(serviceLogURL(), folder / "CorvaneService.log");
    // Read back at once, so the line has to be in the file when the call returns.
    logService("where am I");
    const auto text = platform::tryReadFile(serviceLogURL());
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("[Service] where am I\n"), std::string::npos);
}

// Exactly these kinds are not logged when they arrive; every other is.
TEST(QuietRequestKinds, OnlyTheFrequentReadsAndPollsAreQuiet) {
    const std::set<std::string> quiet{
        "ping",          "status",    "list",           "library",         "listOperations",
        "activityHistory", "operationStatus", "networkAttachmentStates", "memoryBalloonStatus",
        "guestInfo",     "captureFrame", "installStatus", "runnerEvent",   "xpcServiceName",
        "agentStatus"};
    std::set<std::string> known;
    for (const auto name : kRequestCaseNames) {
        known.insert(std::string(name));
        EXPECT_EQ(isQuietRequestKind(name), quiet.contains(std::string(name))) << name;
    }
    // Catches a misspelt name in the set, which the loop over the table would never look up.
    for (const auto& name : quiet) EXPECT_TRUE(known.contains(name)) << name << " is no request kind";
    EXPECT_FALSE(isQuietRequestKind("start"));
}

}  // namespace
}  // namespace corvane::service
