#include "service/dispatch/settings_push.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_coding.h"
#include "models/config/guest_tools_config.h"
#include "models/config/vm_config.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/service_log_paths.h"
#include "service/dispatch/testing/stand_in_runner.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SettingsPush : public ::testing::Test {
protected:
    SettingsPush() { vm_.id = UUID::random(); }

    // The 20 s limit is longer than the 10 s one push may take.
    bool until(const std::function<bool()>& done) { return dispatch::runMainLoopUntil(done, 20s); }
    // Waits until everything queued for the VM so far has run.
    void drain() {
        std::atomic<bool> done{false};
        // The queue is serial, so this runs only after everything posted before it. A failed
        // assertion here leaves drain but not the calling test.
        push_->runnerNotifyQueue(id()).post([&] { done = true; });
        ASSERT_TRUE(until([&] { return done.load(); }));
    }
    std::string id() const { return vm_.id.string(); }
    std::string serviceLog() { return platform::tryReadFile(serviceLogURL()).value_or(""); }
    // The service log's lines, each without its leading time.
    std::vector<std::string> logMessages() {
        std::vector<std::string> messages;
        std::istringstream in(serviceLog());
        for (std::string line; std::getline(in, line);) {
            // Cuts at the first space, where the time ends; a line without a space is kept whole.
            const auto space = line.find(' ');
            messages.push_back(space == std::string::npos ? line : line.substr(space + 1));
        }
        return messages;
    }

    testing::TempHome home_;
    VMConfig vm_;
    // Made as a shared_ptr because the pushes go through weak_from_this. Being declared last, it
    // is destroyed before the home folder.
    std::shared_ptr<RunnerSettingsPush> push_ = std::make_shared<RunnerSettingsPush>();
};

TEST_F(SettingsPush, PushesReachTheRunnerInTheOrderScheduled) {
    dispatch_testing::StandInRunner runner(home_.home(), vm_);
    runner.reply("updatePortForwards", R"({"ok":true})");
    runner.reply("updateTrustPolicy", R"({"ok":true})");
    // The keys are deliberately out of order: id, hostPort, guestPort go in, and guestPort,
    // hostPort, id are expected in the request.
    const Json rules = Json::parse(R"([{"id":"a","hostPort":8080,"guestPort":80}])");
    push_->schedulePortForwardPush(rules, id());
    VMTrustPolicy policy;
    policy.requireApprovalForGuestFiles = false;
    push_->pushRunnerSettings(policy, id());
    // The third push goes to the same command as the first, so its "[]" arriving last shows that
    // pushes are neither merged nor reordered.
    push_->notifyRunnerAsync("[]", id());
    drain();
    const auto requests = runner.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["command"], "updatePortForwards");
    // The argument is one string that holds JSON text, not a nested array.
    EXPECT_EQ(requests[0]["arguments"], Json::array({R"([{"guestPort":80,"hostPort":8080,"id":"a"}])"}));
    EXPECT_EQ(requests[1]["command"], "updateTrustPolicy");
    EXPECT_EQ(requests[1]["arguments"], Json::array({encodeJSON(policy)}));
    EXPECT_EQ(requests[2]["arguments"], Json::array({"[]"}));
    EXPECT_EQ(serviceLog().find("push to runner"), std::string::npos);
}

TEST_F(SettingsPush, AStoppedVMGetsNothingAndFailuresAreLogged) {
    // No runner exists yet, so the lookup finds no record and the push ends before a connection is
    // tried.
    push_->notifyRunnerAsync("[]", id());
    drain();
    EXPECT_EQ(serviceLog(), "") << "no runner: nothing sent or logged";

    dispatch_testing::StandInRunner runner(home_.home(), vm_);
    runner.reply("updatePortForwards", "");  // hangs up without answering
    runner.reply("updateTrustPolicy", "");
    // One push of each kind, since the two differ in the words that start their log line.
    push_->notifyRunnerAsync("[]", id());
    push_->pushRunnerSettings(VMTrustPolicy{}, id());
    drain();
    EXPECT_EQ(runner.requests().size(), 2u) << "the push after a failed one still runs";
    const auto lines = logMessages();
    // Has to stop the test on a mismatch, because the loop below indexes the lines. Exactly two
    // lines also shows that the earlier push without a runner logged nothing.
    ASSERT_EQ(lines.size(), 2u) << serviceLog();
    const std::vector<std::string> prefixes = {"[Service] Port-forward push to runner failed for " + id() + ": ",
                                               "[Service] Trust-policy push to runner failed for " + id() + ": "};
    // The lines are matched by position, so they must come in the order the pushes were scheduled.
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        SCOPED_TRACE(prefixes[i]);
        // The rest is the transport's own text.
        EXPECT_EQ(lines[i].substr(0, prefixes[i].size()), prefixes[i]);
        // Some error text must follow the prefix; its wording isn't fixed here.
        EXPECT_GT(lines[i].size(), prefixes[i].size());
    }
}

// The runner's answer is not read: one that turns a setting down (ok false)
// goes unnoticed and unlogged, as one that takes it.
TEST_F(SettingsPush, ARunnerTurningASettingDownIsNotNoticed) {
    dispatch_testing::StandInRunner runner(home_.home(), vm_);
    runner.reply("updatePortForwards", R"({"ok":false,"error":"The rules name an unknown key."})");
    runner.reply("updateTrustPolicy", R"({"ok":false,"error":"The policy names an unknown key."})");
    push_->notifyRunnerAsync("[]", id());
    push_->pushRunnerSettings(VMTrustPolicy{}, id());
    // The same policy again: it is sent a second time even though it is unchanged and was just
    // refused.
    push_->pushRunnerSettings(VMTrustPolicy{}, id());
    drain();
    const auto requests = runner.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1]["command"], "updateTrustPolicy");
    EXPECT_EQ(requests[2]["command"], "updateTrustPolicy") << "a refusal stops no later push";
    // A refusal is still a completed exchange, so nothing is thrown and nothing logged, unlike the
    // hang-up in the test before.
    EXPECT_EQ(serviceLog(), "");
}

}  // namespace
}  // namespace corvane::service
