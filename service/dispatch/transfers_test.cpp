// The handlers that talk to a runner, against a stand-in runner: a process
// named CorvaneVMRunner that the registry takes for a live runner, and a
// control socket served by a thread of the test with canned replies.
#include "service/dispatch/transfers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/service_error.h"
#include "models/networks/guest_address_lookup.h"
#include "service/dispatch/guest_info.h"
#include "service/dispatch/testing/stand_in_runner.h"

namespace corvane::service {
namespace {

using namespace std::chrono_literals;
using dispatch_testing::StandInRunner;

// Gives the tests a library of one VM named "Build", a temporary home, and a store whose changes
// are collected in announced_. A test that needs a runner builds a StandInRunner itself, so a test
// without one exercises the "not running" paths.
class RunnerHandlers : public ::testing::Test {
protected:
    RunnerHandlers()
    {
        vm_.id = UUID::random();
        vm_.name = "Build";
        vm_.macAddress = "52:54:00:00:00:01";
        bundle_ = home_.home() / "Build.corvane";
        std::filesystem::create_directories(bundle_);
        library_ = {LibraryItem{vm_, bundle_}};
        // Captures this and copies library_ at the time of the call, so a scan sees the library as
        // it is then.
        scan_ = [this] { return std::optional(library_); };
        // Collects the records in the order the store reports them, so a test can check the steps
        // of an operation (queued, then running) and not just its last state.
        store_.setOnChange([this](const DurableOperationRecord& record) { announced_.push_back(record); });
        // The Mac's ARP table is the test's: empty.
        platform::setToolOverride(kARPTool, "/bin/true");
    }
    // The override is set through a free function and so isn't part of the fixture; it is reset
    // here to keep it from reaching later tests.
    ~RunnerHandlers() override { platform::setToolOverride(kARPTool, {}); }

    template <class T>
    T run(asio::awaitable<T> body)
    {
        return dispatch::runUntilReady(std::move(body), 20s);
    }
    // Turns the outcome into text that a test can compare: the exception's message, or "(no
    // error)" when the body returns. Something thrown that isn't a std::exception passes through.
    std::string failureOf(const std::function<void()>& body)
    {
        try {
            body();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "(no error)";
    }
    // The selector is the fixture VM's name. Leaving out the id makes the handler create one.
    LifecyclePayload transfer(std::vector<std::string> paths, std::optional<std::string> id = std::nullopt)
    {
        return run(handleTransferFiles("Build", std::move(paths), std::move(id), scan_, RunnerRegistry(), updates_));
    }

    testing::TempHome home_;
    testing::TempDir runnerFolder_;
    VMConfig vm_;
    std::filesystem::path bundle_;
    std::vector<LibraryItem> library_;
    LibraryScan scan_;
    OperationStore store_;
    // Declared after store_, which it is built from; the members are initialised in this order.
    OperationUpdates updates_{store_};
    std::vector<DurableOperationRecord> announced_;
};

TEST_F(RunnerHandlers, WithoutARunnerNothingIsSentOrRecorded)
{
    EXPECT_EQ(failureOf([&] { transfer({"/tmp/a"}); }), "VM is not running under CorvaneService.");
    EXPECT_TRUE(announced_.empty());
    EXPECT_TRUE(store_.loadAll().empty());
    EXPECT_EQ(failureOf([&] { run(handleCaptureFrame("Build", scan_, RunnerRegistry())); }),
              "VM is not running under CorvaneService.");
    // With a saved state in the bundle, guest info is expected to answer "suspended" without a
    // runner, where the transfer and the frame capture above fail.
    std::filesystem::create_directories(bundle_ / "state.vzsave");
    const auto info = run(handleGuestInfo("Build", scan_, RunnerRegistry()));
    EXPECT_EQ(info.state, "suspended");
    EXPECT_FALSE(info.live);
    ASSERT_EQ(info.nics.size(), 1U);
    EXPECT_EQ(info.nics[0].name, "Primary NIC");
    EXPECT_EQ(failureOf([&] { run(handleGuestInfo("Nothing", scan_, RunnerRegistry())); }).empty(), false);
}

TEST_F(RunnerHandlers, ATransferIsRecordedAndHandedToTheRunner)
{
    StandInRunner runner(runnerFolder_.path(), vm_);
    runner.reply("transferFiles", R"({"ok":true,"result":{}})");
    // The id is deliberately not a UUID, so the handler has to make its own, which the checks
    // below read back from the arguments the runner received.
    const auto payload = transfer({"/Users/me/report.pdf"}, "not-a-uuid");
    EXPECT_EQ(payload.state, "transferring");
    EXPECT_EQ(payload.runner->pid, runner.record().pid);
    ASSERT_TRUE(payload.runnerResponse);
    EXPECT_TRUE(payload.runnerResponse->ok);

    const auto requests = runner.requests();
    ASSERT_EQ(requests.size(), 1U);
    const auto arguments = requests[0]["arguments"].get<std::vector<std::string>>();
    ASSERT_EQ(arguments.size(), 3U);
    EXPECT_EQ(arguments[0], "/Users/me/report.pdf");
    EXPECT_EQ(arguments[1], "--operation-id");
    const auto id = UUID::parse(arguments[2]);
    ASSERT_TRUE(id) << "a fresh id replaces one that isn't a UUID";
    // The id was sent in the form that string() produces, so parsing and printing it again gives
    // the same text.
    EXPECT_EQ(arguments[2], id->string());

    // One announcement for the queued record filed before the send, one for the change to running
    // after the runner's reply.
    ASSERT_EQ(announced_.size(), 2U);
    EXPECT_EQ(announced_[0].state, DurableOperationState::queued);
    EXPECT_EQ(announced_[0].title, "Send to \"Build\"");
    EXPECT_EQ(announced_[0].detail, "report.pdf");
    EXPECT_EQ(announced_[0].kind, DurableOperationKind::fileTransfer);
    EXPECT_EQ(announced_[0].origin, TaskOrigin::unknown);
    EXPECT_EQ(announced_[0].runnerPID, runner.record().pid);
    // Looked up by the id the runner was given, which shows that the record and the command share
    // it.
    const auto stored = store_.load(*id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, DurableOperationState::running);
    EXPECT_EQ(stored->detail, "Transfer in progress");
}

TEST_F(RunnerHandlers, ATransferTheRunnerRefusesOrCantTakeFails)
{
    StandInRunner runner(runnerFolder_.path(), vm_);
    const UUID id = UUID::random();
    runner.reply("transferFiles", R"({"ok":false,"error":"One or more transfer paths do not exist."})");
    // The runner's own error text has to reach the caller unchanged, and the same text is expected
    // in the record below.
    EXPECT_EQ(failureOf([&] { transfer({"/a", "/b", "/c"}, id.string()); }), "One or more transfer paths do not exist.");
    EXPECT_EQ(announced_.front().detail, "3 items");
    EXPECT_EQ(announced_.back().state, DurableOperationState::failed);
    EXPECT_EQ(announced_.back().detail, "Transfer failed to start");
    EXPECT_EQ(announced_.back().errorMessage, "One or more transfer paths do not exist.");
    EXPECT_TRUE(announced_.back().completedAt);
    EXPECT_FALSE(store_.load(id)) << "a failed transfer leaves for the history";

    runner.reply("transferFiles", R"({"ok":false})");
    EXPECT_EQ(failureOf([&] { transfer({}); }), "transferFiles returned an error.");
    // This transfer announced two records, queued and then failed, so the one before the last is
    // its queued record. An empty path list takes the counting branch and reads "0 items".
    EXPECT_EQ(announced_[announced_.size() - 2].detail, "0 items");

    runner.reply("transferFiles", "");
    // Drops the steps of the two earlier transfers so that the indexes below count from this one.
    announced_.clear();
    const std::string error = failureOf([&] { transfer({"/a"}); });
    EXPECT_NE(error, "(no error)");
    ASSERT_EQ(announced_.size(), 2U);
    EXPECT_EQ(announced_[1].detail, "Transfer command failed");
    EXPECT_EQ(announced_[1].errorMessage, error);
}

TEST_F(RunnerHandlers, CaptureFrameCarriesTheRunnersPicture)
{
    StandInRunner runner(runnerFolder_.path(), vm_);
    runner.reply("captureFrame", R"({"ok":true,"result":{"frameData":"iVBORw0K"}})");
    const auto frame = run(handleCaptureFrame("Build", scan_, RunnerRegistry()));
    EXPECT_EQ(frame.state, "captured");
    EXPECT_EQ(frame.frameData, "iVBORw0K");
    EXPECT_EQ(frame.runner->vmID, vm_.id.string());
    // The payload carries the start time as text, so the runner's recorded date is formatted the
    // same way before comparing.
    EXPECT_EQ(frame.runner->startedAt, formatISO8601Fractional(runner.record().startedAt));
    runner.reply("captureFrame", R"({"ok":false})");
    EXPECT_EQ(failureOf([&] { run(handleCaptureFrame("Build", scan_, RunnerRegistry())); }),
              "captureFrame returned an error.");
}

TEST_F(RunnerHandlers, GuestInfoOfARunningVMUsesTheAgentsReport)
{
    StandInRunner runner(runnerFolder_.path(), vm_);
    // Guest info asks the runner two things here, its state and the agent's report, so both
    // commands need a reply; one without a reply set would get "unknown command".
    runner.reply("state", R"({"ok":true,"result":{"state":"running"}})");
    runner.reply("guestInfo", R"({"ok":true,"result":{"toolsConnected":true,"agentBuild":"7",
        "environment":{"osName":"Linux","osVersion":"6.8","nics":[
          {"name":"eth0","macAddress":"52:54:0:0:0:1","ipv4":[{"address":"10.0.0.5","prefixLength":24}],"ipv6":[]}]}}})");
    const auto info = run(handleGuestInfo("Build", scan_, RunnerRegistry()));
    EXPECT_EQ(info.state, "running");
    EXPECT_TRUE(info.live);
    EXPECT_EQ(info.agentBuild, "7");
    // The agent writes the address as 52:54:0:0:0:1 and the VM has 52:54:00:00:00:01, the same
    // address without the leading zeros. One NIC is expected, under the agent's name "eth0".
    ASSERT_EQ(info.nics.size(), 1U);
    EXPECT_EQ(info.nics[0].name, "eth0");
    EXPECT_EQ(info.nics[0].ipv4.at(0).address, "10.0.0.5");

    // A runner that doesn't answer guestInfo leaves the agent's fields out.
    runner.reply("guestInfo", R"({"ok":false,"error":"no agent"})");
    // The "state" reply is still in place, so the VM counts as running although the agent's report
    // failed; the NIC falls back to the name from the first test.
    const auto offline = run(handleGuestInfo("Build", scan_, RunnerRegistry()));
    EXPECT_EQ(offline.state, "running");
    EXPECT_FALSE(offline.live);
    EXPECT_FALSE(offline.toolsConnected);
    EXPECT_EQ(offline.nics.at(0).name, "Primary NIC");
}

TEST(TransferCancel, ArgumentsKeepTheIdAsGiven)
{
    // The text goes to the runner as it is, but since it doesn't parse there is no operation to
    // mark.
    const auto forward = cancelTransferForward(std::string("not-a-uuid"));
    EXPECT_EQ(forward.arguments, (std::vector<std::string>{"--operation-id", "not-a-uuid"}));
    EXPECT_FALSE(forward.operation);
    EXPECT_TRUE(cancelTransferForward(std::nullopt).arguments.empty());
    EXPECT_TRUE(cancelTransferForward(std::string()).arguments.empty());
    const UUID id = UUID::random();
    EXPECT_EQ(cancelTransferForward(id.string()).operation, id);
}

}  // namespace
}  // namespace corvane::service
