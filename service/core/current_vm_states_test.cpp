/*
 * Exercises the state events against real bundle folders in a temporary home, with lambdas
 * standing in for the scan, the runner registry and the runner's reported state. The tests build
 * their VMs through one helper and then compare events with items by index, so they also pin the
 * scan order. Between them they cover where a state comes from, which runner fields travel with
 * it, and a scan that fails.
 */
#include "service/core/current_vm_states.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testsupport/temp_home.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

// Creates the bundle folder on disk, because the code under test looks for "state.vzsave" there.
// Only the file's presence counts, so its text is arbitrary. The id is random, so tests must take
// it from the returned item.
LibraryItem item(const fs::path& library, const std::string& name, bool suspended) {
    LibraryItem vm;
    vm.config.id = UUID::random();
    vm.config.name = name;
    vm.bundle = library / (name + ".corvanevm");
    fs::create_directories(vm.bundle);
    if (suspended) std::ofstream(vm.bundle / "state.vzsave") << "saved";
    return vm;
}

TEST(CurrentVMStates, OneEventPerVMFromTheRegistryOrTheBundle) {
    testing::TempHome home;
    const auto library = home.supportDirectory() / "lib";
    // "Hung" has a saved state on disk and a live runner as well: its expected "unresponsive"
    // shows that the runner wins over the file, which alone would give "suspended".
    const std::vector<LibraryItem> items = {
        item(library, "Running", false), item(library, "Hung", true), item(library, "Suspended", true),
        item(library, "Stopped", false)};
    RunnerRecord running;
    running.pid = 10;
    RunnerRecord hung;
    hung.pid = 11;
    CurrentStateSeams seams{
        [&] { return std::optional(items); },
        [&](const std::string& id) -> std::optional<RunnerRecord> {
            // The pid chosen here decides the state further down: 10 is reported as "paused", 11
            // as "unresponsive". The last two VMs get no record and fall through to their bundles.
            if (id == items[0].config.id.string()) return running;
            if (id == items[1].config.id.string()) return hung;
            return std::nullopt;
        },
        [](const RunnerRecord& r) { return std::string(r.pid == 10 ? "paused" : "unresponsive"); }};
    const auto events = currentVMStateEvents(seams);
    struct Expected {
        const char* state;
    };
    const std::vector<std::string> states = {"paused", "unresponsive", "suspended", "stopped"};
    // Has to stop the test on a mismatch, since the loop indexes `states` and `items` by the
    // event's position.
    ASSERT_EQ(events.size(), states.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(states[i]);
        EXPECT_EQ(events[i].kind, "vmStateChanged");
        EXPECT_EQ(events[i].vmID, items[i].config.id.string());
        EXPECT_EQ(events[i].state, states[i]);
        // These stay unset because the fan-out fills in the rest of the event later.
        EXPECT_EQ(events[i].sequence, std::nullopt);
        EXPECT_EQ(events[i].generatedAt, std::nullopt);
        EXPECT_EQ(events[i].detail, std::nullopt);
        EXPECT_EQ(events[i].vmName, std::nullopt);
    }
}

// A new subscriber learns each live VM's runner with its state, as the
// library's summary carries it.
TEST(CurrentVMStates, AVMWithARunnerCarriesItsPidStartAndBuild) {
    testing::TempHome home;
    const auto library = home.supportDirectory() / "lib";
    const std::vector<LibraryItem> items = {item(library, "Running", false), item(library, "Stopped", false)};
    RunnerRecord running;
    running.pid = 10;
    // Ends in 123 milliseconds, so the start time has a fraction for the fractional format to
    // carry.
    running.startedAt = Date::fromMillisecondsSince1970(1'800'000'000'123);
    running.version = "1.4.2 (812)";
    running.bootNote = "The guest didn't boot: Secure Boot refused its boot loader.";
    CurrentStateSeams seams{
        [&] { return std::optional(items); },
        [&](const std::string& id) -> std::optional<RunnerRecord> {
            if (id == items[0].config.id.string()) return running;
            return std::nullopt;
        },
        [](const RunnerRecord&) { return std::string("running"); }};
    const auto events = currentVMStateEvents(seams);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].runnerPID, 10);
    EXPECT_EQ(events[0].runnerStartedAt, formatISO8601Fractional(running.startedAt));
    EXPECT_EQ(events[0].runnerVersion, "1.4.2 (812)");
    EXPECT_EQ(events[0].runnerBootNote, running.bootNote);
    // Tests whether the optionals hold a value, so even a pid of 0 or an empty string on the
    // stopped VM would fail here.
    EXPECT_FALSE(events[1].runnerPID || events[1].runnerStartedAt || events[1].runnerVersion || events[1].runnerBootNote);
}

// The scan returns no list at all, as opposed to an empty one, and the result is still an empty
// vector rather than an exception.
TEST(CurrentVMStates, UnreadableLibraryGivesNoEvents) {
    CurrentStateSeams seams{[] { return std::optional<std::vector<LibraryItem>>(); },
                            [](const std::string&) { return std::optional<RunnerRecord>(); },
                            [](const RunnerRecord&) { return std::string("running"); }};
    EXPECT_TRUE(currentVMStateEvents(seams).empty());
}

}  // namespace
}  // namespace corvane::service
