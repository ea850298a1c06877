/*
 * Checks the rules behind the main window: placeholder texts, the detail pane's minimum size, the
 * order of alerts, the snapshot jump, the agreement gate and the connecting overlay. Tests that
 * need a library set it up through its setters, call one window function and read the outcome back
 * from the same library. The overlay's delay runs on a manual clock, so the two seconds pass by
 * calls to `advance` and not by waiting.
 */
#include "app/mainwindow/main_window_model.h"

#include <gtest/gtest.h>

#include "app/mainwindow/connecting_overlay_model.h"
#include "app/testsupport/library_test_fixture.h"
#include "platform/dispatch/dispatch.h"

namespace corvane::app {
namespace {

struct WindowFixture : library_testing::LibraryTest {
    WindowFixture() : LibraryTest("com.halvorn.corvane.window-test") {}
};

const char* const kVM = "11111111-1111-1111-1111-111111111111";

TEST(WindowPlaceholders, TitlesSymbolsAndDescriptions)
{
    const auto t = *placeholderFor(DetailKind::templatePlaceholder);
    EXPECT_EQ(t.title, "No Template Selected");
    EXPECT_EQ(t.symbol, "square.on.square");
    EXPECT_EQ(placeholderFor(DetailKind::storagePlaceholder)->symbol, "externaldrive");
    EXPECT_EQ(placeholderFor(DetailKind::networkPlaceholder)->description,
              "Select an interface to inspect it, or create a VLAN to attach VMs to a tagged network.");
    // A route that is no placeholder gives an empty optional, so callers must test the result
    // before they dereference it.
    EXPECT_FALSE(placeholderFor(DetailKind::dashboard));
}

TEST(WindowLayout, TheDetailIsAtLeast820By600)
{
    // 400 is under the floor and is raised to 600; 750 is above it and passes unchanged.
    EXPECT_EQ(detailContentHeight(400), 600.0);
    EXPECT_EQ(detailContentHeight(750), 750.0);
    EXPECT_EQ(kDetailMinimumWidth, 820.0);
}

TEST_F(WindowFixture, ErrorsComeBeforeNoticesAndThreeErrorsInTurn)
{
    // The notice is set before the errors, so being first in time does not put it first on screen.
    library->setLastNotice(LibraryNotice{"", "Saved."});
    library->presentError("One.");
    library->presentError("Two.");
    library->presentError("Three.");
    std::vector<std::string> shown;
    // Presenting `nullopt` drops the current error and brings up the next one in the queue. If a
    // new error replaced the old one, `shown` would hold only "Three."
    while (visibleAlert(*library) == MainAlert::error) {
        shown.push_back(*library->currentError());
        library->presentError(std::nullopt);
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"One.", "Two.", "Three."}));
    EXPECT_EQ(visibleAlert(*library), MainAlert::notice);
    library->setLastNotice(std::nullopt);
    EXPECT_EQ(visibleAlert(*library), MainAlert::none);
}

TEST_F(WindowFixture, ASnapshotRequestJumpsToTheTabAndClears)
{
    const auto id = *UUID::parse(kVM);
    // Starts in another category so that the switch to `vms` is a real change.
    library->setSidebarCategory(SidebarCategory::storage);
    library->setPendingSnapshotWindowVMID(id);
    handlePendingSnapshotWindow(*library);
    EXPECT_EQ(library->sidebarCategory(), SidebarCategory::vms);
    EXPECT_EQ(library->selectedVMID(), id);
    EXPECT_EQ(library->vmDetailTab(), VMDetailTab::snapshots);
    EXPECT_FALSE(library->pendingSnapshotWindowVMID());
}

TEST_F(WindowFixture, AcceptingAnUnverifiedAgreementKeepsTheGate)
{
    library->setNeedsEULAAcceptance(true);
    // A `record` that answers false leaves the gate up and raises an error.
    acceptAgreement(*library, "abc", [](const std::string&) { return false; });
    EXPECT_TRUE(library->needsEULAAcceptance());
    EXPECT_EQ(library->currentError(),
              "That agreement couldn't be verified against the one shipped with this copy of Corvane. Please reinstall.");
    // This succeeds only if the digest reaches `record` unchanged.
    acceptAgreement(*library, "abc", [](const std::string& digest) { return digest == "abc"; });
    EXPECT_FALSE(library->needsEULAAcceptance());
}

TEST(WindowPostInstall, TheMessageFollowsTheName)
{
    EXPECT_EQ(postInstallMessage({UUID(), "Debian", "/isos/debian.iso"}),
              "Debian finished its first run. Eject the installer and attach guest tools for clipboard, file transfer, "
              "and port forwarding? In the guest, drag Corvane Agent into Applications and open it once.");
}

TEST(ConnectingOverlay, MessagesByPhase)
{
    EXPECT_EQ(connectingMessage(false, true, 10), "Connecting to the background service\u2026");
    EXPECT_EQ(connectingMessage(true, false, 10),
              "Still connecting to the background service. Your virtual machines keep running while this happens.");
    // 599 and 600 lie on either side of the limit: the hint about the first minute is dropped from
    // 600 on.
    EXPECT_EQ(connectingMessage(true, true, 599),
              "Corvane's background service is still starting\u2026 This can take a minute after your Mac starts up.");
    EXPECT_EQ(connectingMessage(true, true, 600), "Corvane's background service is still starting\u2026");
}

TEST(ConnectingOverlay, TheExplanationComesAfterTwoSecondsOnTheDispatchClock)
{
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    int changes = 0;
    ConnectingOverlayModel overlay([&] { ++changes; });
    overlay.start();
    clock->advance(std::chrono::milliseconds(1900));
    // One timer is still pending, 100 ms short of its time. It has to count from `start()`: had it
    // been armed after the first advance, the next 100 ms would not reach it.
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return clock->pendingTimers() == 1; }, std::chrono::seconds(5)));
    EXPECT_FALSE(overlay.showExplanation());
    clock->advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return overlay.showExplanation(); }, std::chrono::seconds(5)));
    EXPECT_EQ(changes, 1);

    // A new appearance starts over with the brief message.
    ConnectingOverlayModel again([] {});
    again.start();
    EXPECT_FALSE(again.showExplanation());
}

}  // namespace
}  // namespace corvane::app
