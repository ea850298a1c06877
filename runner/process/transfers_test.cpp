/*
 * Drives a RunnerController through whole transfers and checks the JSON that reaches a fake
 * service. Each test reports a start, then progress or a cancel command, then an end; payloads()
 * turns the main loop until the expected number of events has arrived and parses them. Events are
 * compared by position, so their order is checked along with their fields.
 */
#include <gtest/gtest.h>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/testsupport/temp_home.h"
#include "runner/process/fake_service_fixture.h"
#include "runner/process/runner_controller.h"

namespace corvane::runner {
namespace {
using namespace std::chrono_literals;

class Transfers : public ::testing::Test {
protected:
    Transfers() { options_.vmID = UUID::random(); }
    // Waits for at least count events but returns whatever is there, so the size checks that
    // follow also fail on a surplus event that has already come in. After 10 seconds it may return
    // fewer, which is why the tests assert the size before they index.
    std::vector<Json> payloads(std::size_t count) {
        dispatch::runMainLoopUntil([&] { return service_.details().size() >= count; }, std::chrono::nanoseconds(10s));
        std::vector<Json> all;
        for (const auto& detail : service_.details()) all.push_back(parseJSON(detail));
        return all;
    }
    corvane::testing::TempHome home_;
    testing::FakeService service_;
    RunnerOptions options_;
};

TEST_F(Transfers, AnUploadReportsStartProgressAndCompletionUnderItsOperation) {
    RunnerController controller(options_);
    const UUID transfer = UUID::random();
    controller.reportTransferStarted(transfer, "notes.txt", "hostToGuest");
    controller.reportTransferProgress(transfer, 0.25, 256, 1024);
    controller.reportTransferProgress(UUID::random(), 0.5, 1, 2);  // unknown: nothing sent
    controller.reportTransferFinished(transfer, true, std::nullopt);
    const auto sent = payloads(3);
    ASSERT_EQ(sent.size(), 3u);
    // Taken from the first event and not compared with transfer: what is checked is that the three
    // events share one ID.
    const std::string operation = sent[0]["operationID"];
    EXPECT_EQ(sent[0], (Json{{"state", "started"}, {"name", "notes.txt"}, {"direction", "hostToGuest"},
                             {"operationID", operation}}));
    EXPECT_EQ(sent[1], (Json{{"state", "progress"}, {"name", "notes.txt"}, {"fraction", 0.25},
                             {"completedBytes", 256}, {"totalBytes", 1024}, {"operationID", operation}}));
    // The fraction is 1.0 although the last progress reported was 0.25.
    EXPECT_EQ(sent[2], (Json{{"state", "completed"}, {"name", "notes.txt"}, {"fraction", 1.0}, {"success", true},
                             {"operationID", operation}}));
    for (const auto& state : service_.states()) EXPECT_EQ(state, "transferProgress:");
    EXPECT_TRUE(controller.transfers().empty());
}

TEST_F(Transfers, CancelledAndFailedEndsOfADownload) {
    RunnerController controller(options_);
    const UUID first = UUID::random(), second = UUID::random();
    controller.reportTransferStarted(first, "photo.jpg", "guestToHost");
    controller.reportTransferStarted(second, "video.mov", "guestToHost");
    ASSERT_TRUE(controller.transfers().count(first));
    EXPECT_EQ(controller.transfers().at(first).operationID, first);  // a download is its own operation
    // A cancel command marks the download's operation; its end then reads "cancelled", once.
    EXPECT_FALSE(controller.consumeCancellation(first));
    // The condition is never true, so this only lets the main loop turn for 50 ms before the
    // command is given.
    dispatch::runMainLoopUntil([] { return false; }, std::chrono::nanoseconds(50ms));
    const Json cancelled = dispatch::runUntilReady(
        controller.handleCommand("cancelTransfer", {"--operation-id", first.string()}), std::chrono::nanoseconds(10s));
    EXPECT_EQ(cancelled["ok"], true);
    // Both ends pass the same arguments; only the cancel command makes the first read "cancelled"
    // and the second "failed".
    controller.reportTransferFinished(first, false, std::nullopt);
    controller.reportTransferFinished(second, false, std::nullopt);
    // Two starts come first, so the two ends are at indexes 2 and 3.
    const auto sent = payloads(4);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2], (Json{{"state", "cancelled"}, {"name", "photo.jpg"}, {"success", false},
                             {"operationID", first.string()}}));
    EXPECT_EQ(sent[3], (Json{{"state", "failed"}, {"name", "video.mov"}, {"success", false},
                             {"operationID", second.string()}}));
}

}  // namespace
}  // namespace corvane::runner
