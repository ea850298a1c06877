// The NVRAM requests through the built service from outside: the request
// driver as the command-line client, the service starting itself in its
// NVRAM mode for every operation, and the VM's aux.bin on disk.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vz/identity.h"
#include "platform/vz/nvram_variables.h"
#include "service/core/shared_handler_routines.h"
#include "service/main/test_support.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace main_testing;
using K = RequestKind;

// Output that isn't JSON becomes an empty object, so a lookup in it yields null and the
// expectation fails with a comparison instead of an exception ending the test.
Json replyOf(const platform::ProcessResult& result) {
    try {
        return parseJSON(result.standardOutput);
    } catch (const std::exception&) {
        return Json::object();
    }
}

// The steps build on one another: the same aux.bin is seeded, edited, made to crash the child and
// finally compared byte for byte.
TEST(NVRAMProgramTest, TheBuiltServiceReadsAndChangesAStoppedMacsNVRAMAndTurnsItOffAfterACrash) {
    testing::TempHome home;
    const DriverTree driver;
    const VMItem vm = snapshot_testing::makeVM("mac", Json{{"os", "macOS"}});
    const auto storage = vz::MacAuxiliaryStorage::create(vm.bundleURL / "aux.bin", vz::MacHardwareModel::make("VirtualMac2,1"));
    // a10 is written before a9, so the order expected below can't come from the order of writing.
    vz::writeNVRAMTextVariable(*storage, "a10", "x");
    vz::writeNVRAMTextVariable(*storage, "a9", "y");
    ServingProcess service;
    ASSERT_TRUE(waitForControlSocket(30s));

    // The name is sent with spaces around it and is expected back as plain boot-args.
    const auto set = driver.send(CorvaneRequest::make<K::setNVRAMVariable>({"mac", "  boot-args ", "-v"}));
    ASSERT_EQ(set.exitStatus, 0) << set.standardOutput << set.standardError;
    // a9 comes before a10 because the digits count as numbers, 9 before 10; a plain byte
    // comparison would put a10 first.
    const Json expected = Json::array({Json{{"name", "a9"}, {"value", "y"}}, Json{{"name", "a10"}, {"value", "x"}},
                                       Json{{"name", "boot-args"}, {"value", "-v"}}});
    EXPECT_EQ(replyOf(set)["result"]["variables"], expected);
    EXPECT_EQ(replyOf(set)["result"]["vmID"], vm.config.id.string());
    EXPECT_FALSE(fs::exists(vm.bundleURL / "aux.bin.nvram-edit"));
    // The VM is asked for by its lowercased ID here and by its name elsewhere; both have to find
    // the same one.
    const auto listed = driver.send(CorvaneRequest::make<K::nvramVariables>({vm.config.id.lowercaseString()}));
    ASSERT_EQ(listed.exitStatus, 0) << listed.standardOutput << listed.standardError;
    EXPECT_EQ(replyOf(listed)["result"]["variables"], expected);

    // A child that dies of a fault turns NVRAM access off for this system.
    vz::writeNVRAMSwitches(*storage, {.crashes = {{std::string(vz::kAllNVRAMVariablesSelector), SIGSEGV}}});
    const auto crashed = driver.send(CorvaneRequest::make<K::nvramVariables>({"mac"}));
    EXPECT_EQ(replyOf(crashed)["error"], "This version of macOS doesn't let apps read a virtual machine's NVRAM.");
    EXPECT_TRUE(fs::exists(nvramMarkerPath()));
    // With the crash switch cleared, the next refusal can't come from another crash; it has to
    // come from what the first one left behind.
    vz::writeNVRAMSwitches(*storage, {});
    // Taken after the switches are reset, so that this write doesn't count as a change in the
    // comparison at the end.
    const std::string before = platform::readFile(vm.bundleURL / "aux.bin");
    const auto refused = driver.send(CorvaneRequest::make<K::setNVRAMVariable>({"mac", "boot-args", std::nullopt}));
    EXPECT_EQ(replyOf(refused)["error"],
              "This version of macOS doesn't let apps change a virtual machine's NVRAM. Set boot-args inside the guest "
              "instead (Recovery → Terminal → nvram boot-args=…).");
    // The refusal must come before any write: not one byte of the file may differ.
    EXPECT_EQ(platform::readFile(vm.bundleURL / "aux.bin"), before);
}

}  // namespace
}  // namespace corvane::service
