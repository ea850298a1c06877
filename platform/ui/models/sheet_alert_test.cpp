/*
 * Drives runSheetAlert() with presenters in place of a real sheet: one answers twice before it
 * returns, the other keeps the completion for the test body to call later.
 */
#include "platform/ui/models/sheet_alert.h"

#include <chrono>

#include <gtest/gtest.h>

#include "platform/dispatch/task.h"

namespace corvane::ui {
namespace {

using namespace std::chrono_literals;

TEST(SheetAlert, ResumesOnceWithTheFirstAnswer) {
    Alert alert;
    alert.messageText = "Terminate?";
    alert.buttonTitles = {"Terminate", "Cancel"};
    // Answered at once, and then again: the waiting task sees the first.
    SheetPresenter twice = [](const Alert&, std::function<void(ModalResponse)> done) {
        // Both answers come before the presenter returns; the first sets the shared flag, so the
        // second is dropped.
        done(kAlertSecondButtonReturn);
        done(kAlertFirstButtonReturn);
    };
    EXPECT_EQ(dispatch::runUntilReady(runSheetAlert(alert, twice), std::chrono::nanoseconds(5s)),
              kAlertSecondButtonReturn);
}

TEST(SheetAlert, WaitsForALaterAnswerAndSeesTheAlertShown) {
    Alert alert;
    alert.messageText = "Delete the snapshot?";
    alert.buttonTitles = {"Delete", "Cancel"};
    std::function<void(ModalResponse)> answer;
    std::string shownMessage;
    SheetPresenter later = [&](const Alert& shown, std::function<void(ModalResponse)> done) {
        shownMessage = shown.messageText;
        answer = std::move(done);
    };
    auto task = dispatch::spawn(dispatch::Queue::main(), runSheetAlert(alert, later));
    // The presenter runs inside the task, so the loop turns until it has stored the completion;
    // calling an empty std::function would throw.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return static_cast<bool>(answer); }, 5s));
    EXPECT_EQ(shownMessage, "Delete the snapshot?");
    // The alert is up but unanswered, so the task must still be suspended.
    EXPECT_FALSE(task.isDone());
    answer(kModalResponseAbort);
    EXPECT_EQ(dispatch::runUntilReady(task, std::chrono::nanoseconds(5s)), kModalResponseAbort);
}

}  // namespace
}  // namespace corvane::ui
