/*
 * Drives NVRAMRequests against real child processes and checks the payload or error text, the
 * bytes of aux.bin, the log and the crash marker. The fixture files one macOS VM named Sonoma with
 * auxiliary storage and, by default, runs the actual nvram-op program, whose calls can be told
 * through the storage to hang or to end by a signal. Where only the reply or the arguments matter,
 * a shell script takes the child's place. The marker and the system version override outlive a
 * single request, so the crash test resets both itself.
 */
#include "service/networking/control/nvram_requests.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "platform/dispatch/clock.h"
#include "platform/foundation/files.h"
#include "platform/foundation/process_info.h"
#include "platform/vz/identity.h"
#include "platform/vz/nvram_variables.h"
#include "service/core/shared_handler_routines.h"
#include "service/library/library_test_fixture.h"

namespace corvane::service {
namespace {

using library_testing::errorOf;
namespace fs = std::filesystem;

constexpr std::string_view kReadOff = "This version of macOS doesn't let apps read a virtual machine's NVRAM.";
constexpr std::string_view kChangeOff =
    "This version of macOS doesn't let apps change a virtual machine's NVRAM. Set boot-args inside the guest instead "
    "(Recovery → Terminal → nvram boot-args=…).";

// Each requests() call builds a new NVRAMRequests, so whatever one request leaves for the next
// lives in the bundle, the marker or the fixture's sets, not in the object.
class NVRAMRequestsTest : public library_testing::LibraryTest {
protected:
    NVRAMRequestsTest() {
        VMConfig config = library_testing::configNamed("Sonoma");
        config.os = OSKind::macOS;
        id_ = vmIDOf(config);
        bundle_ = putVM(config);
        storage_ = vz::MacAuxiliaryStorage::create(bundle_ / "aux.bin", vz::MacHardwareModel::make("VirtualMac2,1"));
        // The service in its NVRAM mode: the mode's own program behind the
        // "nvram-op" argument the service reads.
        service_ = script("shift; exec '" + std::string(CORVANE_NVRAM_OP_CHILD) + "' \"$@\"");
    }

    NVRAMRequests requests(fs::path executable = {}) const {
        return NVRAMRequests(context_, executable.empty() ? service_ : std::move(executable));
    }
    // A stand-in child: a shell script with the given body.
    fs::path script(const std::string& body) {
        const fs::path path = home_.home() / ("child-" + std::to_string(scripts_++));
        // The temporary stream closes at the end of this statement, before the script is run; a
        // file still open for writing can't be executed on Linux.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string auxBytes() const { return platform::readFile(bundle_ / "aux.bin"); }
    std::vector<std::string> names(const NVRAMVariablesPayload& payload) const {
        std::vector<std::string> result;
        for (const auto& variable : payload.variables) result.push_back(variable.name);
        return result;
    }

    std::string id_;
    fs::path bundle_;
    std::shared_ptr<vz::MacAuxiliaryStorage> storage_;
    int scripts_ = 0;
    fs::path service_;
};

TEST_F(NVRAMRequestsTest, ListsVariablesInTheStandardOrder) {
    for (const char* name : {"a10", "b", "a9", "B", "boot-args", "A1"}) vz::writeNVRAMTextVariable(*storage_, name, "v");
    const auto payload = requests().variables("Sonoma");
    EXPECT_EQ(payload.vmID, id_);
    // 1 < 9 < 10 orders the a names whatever their case; B and b tie without case and fall back to
    // bytes, and boot-args follows both because b is its prefix.
    EXPECT_EQ(names(payload), (std::vector<std::string>{"A1", "a9", "a10", "B", "b", "boot-args"}));
}

TEST_F(NVRAMRequestsTest, StandardOrderComparesDigitRunsAsNumbersAndIgnoresCase) {
    EXPECT_TRUE(nvramNameLess("a9", "a10"));
    EXPECT_FALSE(nvramNameLess("a10", "a9"));
    EXPECT_TRUE(nvramNameLess("Apple", "banana"));
    // x and X fold to the same letter, so the numbers decide: 2 has one digit, 10 has two.
    EXPECT_TRUE(nvramNameLess("x2y", "X10y"));
    EXPECT_TRUE(nvramNameLess("a", "a1"));
}

TEST_F(NVRAMRequestsTest, RefusesWhatIsNoStoppedMacOSVMWithStorage) {
    VMConfig linux = library_testing::configNamed("Debian");
    putVM(linux);
    EXPECT_EQ(errorOf([&] { requests().variables("Debian"); }),
              "NVRAM variables are a macOS guest's; \"Debian\" runs Linux.");
    running_.insert(id_);
    EXPECT_EQ(errorOf([&] { requests().variables("Sonoma"); }),
              "Changing NVRAM needs \"Sonoma\" to be shut down first.");
    running_.clear();
    installing_.insert(id_);
    EXPECT_EQ(errorOf([&] { requests().setVariable("Sonoma", "boot-args", "-v"); }),
              "Changing NVRAM has to wait until macOS finishes installing on \"Sonoma\".");
    installing_.clear();
    fs::remove(bundle_ / "aux.bin");
    EXPECT_EQ(errorOf([&] { requests().variables("Sonoma"); }),
              "\"Sonoma\" has no auxiliary storage yet; install macOS first.");
}

TEST_F(NVRAMRequestsTest, NamesAreTrimmedAndMayHoldNoSpaceOrEquals) {
    const auto payload = requests().setVariable("Sonoma", " \tboot-args  ", "-v");
    ASSERT_EQ(payload.variables.size(), 1u);
    EXPECT_EQ(payload.variables[0].name, "boot-args");
    EXPECT_EQ(payload.variables[0].value, "-v");
    // The blank name trims to nothing and is refused as empty. The line break is caught by the
    // control character range, U+2028 by its own search, because no single byte of its encoding is
    // a space.
    for (const char* bad : {"boot args", "a=b", "   ", "", "line\nbreak", "wide\u2028space"})
        EXPECT_EQ(errorOf([&] { requests().setVariable("Sonoma", bad, "1"); }),
                  "An NVRAM variable name has no spaces or '='.")
            << bad;
}

TEST_F(NVRAMRequestsTest, ChangesReplaceTheStorageRecordTheActivityAndLeaveNoWorkingCopy) {
    // A working copy an earlier failure left doesn't disturb the change.
    std::ofstream(bundle_ / "aux.bin.nvram-edit") << "stale";
    auto payload = requests().setVariable(id_, "boot-args", "-v debug=0x144");
    EXPECT_FALSE(fs::exists(bundle_ / "aux.bin.nvram-edit"));
    EXPECT_EQ(payload.vmID, id_);
    // Read back by a second child from aux.bin, which shows that the rename put the reported list
    // in place.
    EXPECT_EQ(requests().variables(id_).variables, payload.variables);
    // The first eight characters of the id name the VM here, and the absent value asks for a
    // removal.
    payload = requests().setVariable(id_.substr(0, 8), "boot-args", std::nullopt);
    EXPECT_TRUE(payload.variables.empty());
    EXPECT_TRUE(requests().variables(id_).variables.empty());
    const auto filed = records();
    // Fatal, because the index size() - 2 below would wrap around with fewer records.
    ASSERT_GE(filed.size(), 2u);
    EXPECT_EQ(filed[filed.size() - 2].detail, "Set NVRAM variable boot-args");
    EXPECT_EQ(filed.back().detail, "Removed NVRAM variable boot-args");
    EXPECT_EQ(filed.back().title, "Updated \"Sonoma\"");
}

TEST_F(NVRAMRequestsTest, AHungChildIsKilledAfterThirtySecondsAndTheStorageStaysAsItWas) {
    vz::writeNVRAMSwitches(*storage_, {.hangs = {std::string(vz::kSetNVRAMValueSelector)}});
    // Taken after the switches are written, so the comparison covers just what the request does.
    const std::string before = auxBytes();
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scoped(clock);
    // The request blocks until its child ends, so it runs on another thread while this one moves
    // the clock.
    auto change = std::async(std::launch::async, [&] {
        return errorOf([&] { requests().setVariable("Sonoma", "boot-args", "-v"); });
    });
    // The timer is set only after the child is spawned; advancing earlier would leave it its full
    // 30 seconds.
    ASSERT_TRUE(clock->waitForPendingTimers(1, std::chrono::seconds(20)));
    clock->advance(std::chrono::seconds(29));
    // At 29 s the request must still wait. This pause is real time, since the manual clock doesn't
    // move by itself.
    EXPECT_EQ(change.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(change.get(),
              "The NVRAM change didn't finish within 30 seconds and was stopped. Try again; if it keeps happening, "
              "the VM's auxiliary storage may be damaged.");
    const auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "nvram-op set boot-args -v didn't finish in 30 s; killed it."),
              lines.end());
    EXPECT_EQ(auxBytes(), before);
    EXPECT_FALSE(fs::exists(bundle_ / "aux.bin.nvram-edit"));
    EXPECT_FALSE(nvramUnsupported());
}

TEST_F(NVRAMRequestsTest, ACrashTurnsNVRAMOffUntilTheSystemVersionChanges) {
    vz::writeNVRAMSwitches(*storage_, {.crashes = {{std::string(vz::kAllNVRAMVariablesSelector), SIGSEGV}}});
    EXPECT_EQ(errorOf([&] { requests().variables("Sonoma"); }), kReadOff);
    EXPECT_TRUE(nvramUnsupported());
    const auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "nvram-op crashed (signal " + std::to_string(SIGSEGV) +
                            "); NVRAM editing is off until macOS is updated."),
              lines.end());
    // No child runs now: one that can't even be started would say so.
    const fs::path missing = home_.home() / "no-such-child";
    EXPECT_EQ(errorOf([&] { requests(missing).variables("Sonoma"); }), kReadOff);
    EXPECT_EQ(errorOf([&] { requests(missing).setVariable("Sonoma", "boot-args", "-v"); }), kChangeOff);
    EXPECT_FALSE(fs::exists(bundle_ / "aux.bin.nvram-edit"));
    // Another system version tries again.
    platform::process_info_testing::setOperatingSystemVersionOverride("Linux 99.0-updated");
    EXPECT_FALSE(nvramUnsupported());
    // Without this the next child would crash again and set the marker for the overridden version.
    vz::writeNVRAMSwitches(*storage_, {});
    EXPECT_TRUE(requests().variables("Sonoma").variables.empty());
    // Put back by hand, so that neither the override nor the marker can reach a later test.
    platform::process_info_testing::setOperatingSystemVersionOverride(std::nullopt);
    fs::remove(nvramMarkerPath());
}

TEST_F(NVRAMRequestsTest, ASignalFromOutsideIsNoCrashAndLeavesNVRAMOn) {
    // SIGTERM stands in for a signal from outside: the child dies of it, but it isn't among the
    // crash signals.
    vz::writeNVRAMSwitches(*storage_, {.crashes = {{std::string(vz::kSetNVRAMValueSelector), SIGTERM}}});
    const std::string before = auxBytes();
    EXPECT_EQ(errorOf([&] { requests().setVariable("Sonoma", "boot-args", "-v"); }),
              "The NVRAM change was stopped (signal " + std::to_string(SIGTERM) + "). Try again.");
    EXPECT_FALSE(nvramUnsupported());
    EXPECT_EQ(auxBytes(), before);
    EXPECT_FALSE(fs::exists(bundle_ / "aux.bin.nvram-edit"));
}

TEST_F(NVRAMRequestsTest, TheChildsOwnReplyDecides) {
    struct Case {
        std::string body;
        std::string error;  // "" for success with no variables
    };
    // An error text fails the request whatever the exit status. With exit 0, a silent child, text
    // that isn't JSON and a value that isn't a string all give an empty list; with exit 3 and no
    // reply, the status itself becomes the error.
    const std::vector<Case> cases{
        {R"(printf '{"error":"x"}'; exit 0)", "x"},
        {R"(printf '{"error":"locked"}'; exit 1)", "locked"},
        {"exit 0", ""},
        {"printf 'not json'; exit 0", ""},
        {R"(printf '{"variables":{"a":1}}'; exit 0)", ""},
        {"exit 3", "The NVRAM read failed (helper exit 3)."},
    };
    for (const auto& c : cases) {
        const fs::path child = script(c.body);
        NVRAMVariablesPayload payload;
        EXPECT_EQ(errorOf([&] { payload = requests(child).variables("Sonoma"); }), c.error) << c.body;
        EXPECT_TRUE(payload.variables.empty()) << c.body;
    }
    // A change that fails in the child leaves aux.bin alone.
    const std::string before = auxBytes();
    EXPECT_EQ(errorOf([&] { requests(script("exit 4")).setVariable("Sonoma", "x", "1"); }),
              "The NVRAM change failed (helper exit 4).");
    EXPECT_EQ(auxBytes(), before);
    EXPECT_FALSE(fs::exists(bundle_ / "aux.bin.nvram-edit"));
}

TEST_F(NVRAMRequestsTest, AStorageThatCantBeCopiedFailsTheChangeBeforeAnyChild) {
    fs::remove(bundle_ / "aux.bin");
    // A directory passes the existence check in requireStorage but can't be copied as a file.
    fs::create_directory(bundle_ / "aux.bin");
    const fs::path seen = home_.home() / "started";
    // The script leaves a file if it ever runs, so the missing file proves that no child was
    // started.
    EXPECT_EQ(errorOf([&] { requests(script("touch '" + seen.string() + "'")).setVariable("Sonoma", "x", "1"); }),
              "Couldn't copy \"Sonoma\"'s auxiliary storage to change it. Check the disk and try again.");
    EXPECT_FALSE(fs::exists(seen));
    EXPECT_FALSE(fs::exists(bundle_ / "aux.bin.nvram-edit"));
}

TEST_F(NVRAMRequestsTest, TheChildGetsTheStorageAndOperation) {
    const fs::path seen = home_.home() / "arguments";
    // Each argument goes on a line of its own, and > starts the file afresh for each run. The
    // reply is an empty but valid list, so the requests succeed.
    const fs::path child = script("printf '%s\\n' \"$@\" > '" + seen.string() + "'; printf '{\"variables\":{}}'");
    requests(child).setVariable("Sonoma", "boot-args", "-v");
    EXPECT_EQ(platform::readFile(seen), "nvram-op\n" + (bundle_ / "aux.bin.nvram-edit").string() + "\nset\nboot-args\n-v\n");
    requests(child).variables("Sonoma");
    // A read gets aux.bin itself and no further operand.
    EXPECT_EQ(platform::readFile(seen), "nvram-op\n" + (bundle_ / "aux.bin").string() + "\nlist\n");
}

}  // namespace
}  // namespace corvane::service
