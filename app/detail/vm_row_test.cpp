/*
 * Checks the row values first through the helpers alone, then through whole rows built from a
 * record or from a real library whose host address lookup is replaced by a map. Records come from
 * a small builder that derives id, name and MAC address from one number, so a test can predict the
 * key its address is looked up by. Expected texts and symbols are spelled out instead of taken
 * from the header's constants, so a changed constant fails here.
 */
#include "app/detail/vm_row.h"

#include <gtest/gtest.h>

#include "platform/foundation/user_defaults.h"

namespace corvane::app {
namespace {

using runtime::VMRuntimeState;
using S = VMRuntimeState;
using ui::NamedColour;

UUID idNumber(int n)
{
    // Only the first and last byte are set. Numbers from 0 to 255 give distinct ids; the cast
    // keeps the low eight bits, so 257 would give the same id as 1.
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = 0x40;
    bytes[15] = static_cast<std::uint8_t>(n);
    return UUID(bytes);
}

LibraryRecord vm(int n, S state)
{
    LibraryRecord record;
    record.config.id = idNumber(n);
    record.config.name = "VM " + std::to_string(n);
    // The prefix already holds one digit of the last byte, so n has to stay within 0 to 9: 1 ends
    // in "00:01", while 10 would end in "00:010".
    record.config.macAddress = "52:54:00:00:00:0" + std::to_string(n);
    record.state = state;
    return record;
}

TEST(VMRow, StateTextWithoutAnAddress)
{
    // Running is the one live state with a text of its own here; starting, paused and the other
    // live ones fall through to the shared runtime label.
    const std::pair<S, const char*> cases[] = {
        {S::stopped, "Stopped"},         {S::suspending, "Suspending\u2026"}, {S::suspended, "Suspended"},
        {S::installing, "Installing\u2026"}, {S::error, "Error"},            {S::starting, "Starting\u2026"},
        {S::running, "Acquiring IP\u2026"},  {S::pausing, "Pausing\u2026"},  {S::paused, "Paused"},
        {S::resuming, "Resuming\u2026"},     {S::restoring, "Restoring\u2026"}, {S::stopping, "Stopping\u2026"},
        {S::snapshotting, "Snapshotting\u2026"}, {S::reverting, "Reverting\u2026"},
        {S::unresponsive, "Not Responding"},
    };
    for (const auto& [state, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(vmRowStateText(state, std::nullopt), text);
    }
}

TEST(VMRow, AnAddressReplacesTheTextOnlyWhileLive)
{
    const std::optional<std::string> address = "192.168.64.7";
    // These ten states leave the text switch through its default, which is where the address gets
    // its turn.
    for (const S state : {S::starting, S::running, S::pausing, S::paused, S::resuming, S::restoring, S::stopping,
                          S::snapshotting, S::reverting, S::unresponsive})
        EXPECT_EQ(vmRowStateText(state, address), "192.168.64.7");
    EXPECT_EQ(vmRowStateText(S::error, address), "Error");
    EXPECT_EQ(vmRowStateText(S::suspended, address), "Suspended");
    EXPECT_EQ(vmRowStateText(S::stopped, address), "Stopped");
}

TEST(VMRow, StateColours)
{
    // The colour groups aren't the text groups: suspending has a fixed text like suspended, yet it
    // is blue as a passing state while suspended is orange.
    const std::pair<S, NamedColour> cases[] = {
        {S::stopped, NamedColour::secondaryLabel}, {S::running, NamedColour::systemGreen},
        {S::paused, NamedColour::systemOrange},    {S::suspended, NamedColour::systemOrange},
        {S::error, NamedColour::systemRed},        {S::unresponsive, NamedColour::systemRed},
        {S::starting, NamedColour::systemBlue},    {S::pausing, NamedColour::systemBlue},
        {S::resuming, NamedColour::systemBlue},    {S::suspending, NamedColour::systemBlue},
        {S::restoring, NamedColour::systemBlue},   {S::installing, NamedColour::systemBlue},
        {S::stopping, NamedColour::systemBlue},    {S::snapshotting, NamedColour::systemBlue},
        {S::reverting, NamedColour::systemBlue},
    };
    for (const auto& [state, colour] : cases) {
        // Several states share a colour, so the state's number is traced to tell which case
        // failed.
        SCOPED_TRACE(static_cast<int>(state));
        EXPECT_EQ(vmStateColour(state), colour);
    }
}

TEST(VMRow, LinkedCloneBeforeLayeredDisk)
{
    VMConfig config;
    config.id = idNumber(1);
    EXPECT_EQ(diskSharingSymbol(config), std::nullopt);
    config.bootDiskLayers = DiskLayerStack{};
    DiskLayerRef own;
    // With vmID left at its default, this base makes the disk layered without making the VM a
    // linked clone.
    own.fileName = "base.asif";
    config.bootDiskLayers->bases.push_back(own);
    auto symbol = diskSharingSymbol(config);
    ASSERT_TRUE(symbol);
    EXPECT_EQ(symbol->symbol, "square.stack.3d.up");
    EXPECT_EQ(symbol->help,
              "Forked into linked clones \u2014 its disk state at fork time is kept read-only for them");
    // A linked clone that was itself forked again shows only the link.
    DiskLayerRef source;
    source.vmID = idNumber(2);
    source.fileName = "source.asif";
    // The base naming another VM goes in front, giving source.asif, then base.asif. The config now
    // counts as a linked clone, and its own base must no longer decide the symbol.
    config.bootDiskLayers->bases.insert(config.bootDiskLayers->bases.begin(), source);
    symbol = diskSharingSymbol(config);
    ASSERT_TRUE(symbol);
    EXPECT_EQ(symbol->symbol, "link");
    EXPECT_EQ(symbol->help, "Linked clone \u2014 reads part of its disk from the VM it was forked from");
}

TEST(VMRow, TemplatesShowNoAutoStart)
{
    LibraryRecord record = vm(1, S::stopped);
    record.config.autoStart = true;
    auto row = vmRowContent(record, std::nullopt);
    ASSERT_TRUE(row.autoStart);
    EXPECT_EQ(row.autoStart->symbol, "bolt.brakesignal");
    EXPECT_EQ(row.autoStart->help, "Starts automatically at login");
    record.config.isTemplate = true;
    // autoStart is still true, so the missing mark comes from isTemplate alone.
    EXPECT_EQ(vmRowContent(record, std::nullopt).autoStart, std::nullopt);
    EXPECT_FALSE(showsAutoStart(record.config));
}

TEST(VMRow, TheRowReadsTheLibrarysAddressForItsGuest)
{
    // A domain of its own keeps the test's settings apart, and removeDomain clears it at the end.
    // The environment holds only a pointer to it, so it is declared before the library and
    // outlives it.
    platform::UserDefaults defaults{"com.halvorn.corvane.dashboard-row-test"};
    std::map<std::string, std::string> addresses;
    VMLibrary::Environment environment;
    environment.defaults = &defaults;
    // The map is captured by reference, so later edits to it reach the library without building a
    // new one.
    environment.hostAddressForMAC = [&](const std::string& mac) -> std::optional<std::string> {
        const auto found = addresses.find(mac);
        if (found == addresses.end()) return std::nullopt;
        return found->second;
    };
    VMLibrary library(std::move(environment));
    LibraryRecord running = vm(1, S::running);
    auto row = vmRowContent(library, running);
    EXPECT_EQ(row.stateText, "Acquiring IP\u2026");
    EXPECT_EQ(row.dotColour, NamedColour::systemGreen);
    EXPECT_EQ(row.dotHelp, "Running");
    // The key is the MAC address vm(1) builds. The same record now yields the address, which shows
    // that the lookup is made anew for each row.
    addresses["52:54:00:00:00:01"] = "192.168.64.9";
    EXPECT_EQ(vmRowContent(library, running).stateText, "192.168.64.9");
    LibraryRecord paused = vm(1, S::paused);
    row = vmRowContent(library, paused);
    EXPECT_EQ(row.stateText, "192.168.64.9");
    EXPECT_EQ(row.dotColour, NamedColour::systemOrange);
    EXPECT_EQ(row.dotHelp, "Paused");
    // The address is still in the map, yet the error text must win over it.
    LibraryRecord failed = vm(1, S::error);
    row = vmRowContent(library, failed);
    EXPECT_EQ(row.stateText, "Error");
    EXPECT_EQ(row.dotColour, NamedColour::systemRed);
    LibraryRecord hung = vm(1, S::unresponsive);
    EXPECT_EQ(vmRowContent(library, hung).stateText, "192.168.64.9");
    // With the map emptied, the hung guest falls back to its label; the colour depends on the
    // state alone and stays red.
    addresses.clear();
    EXPECT_EQ(vmRowContent(library, hung).stateText, "Not Responding");
    EXPECT_EQ(vmRowContent(library, hung).dotColour, NamedColour::systemRed);
    defaults.removeDomain();
}

TEST(VMRow, TheIconFallsBackToTheGuestsDefault)
{
    LibraryRecord record = vm(1, S::stopped);
    record.config.os = OSKind::macOS;
    // This name resolves to no icon, so the guest system's default is used: "macos" first, then
    // "linux" once os changes with iconName left as it is.
    record.config.iconName = "no-such-icon";
    auto row = vmRowContent(record, std::nullopt);
    EXPECT_EQ(row.iconName, "macos");
    EXPECT_EQ(row.fallbackSymbol, "apple.logo");
    EXPECT_EQ(row.accessibilityLabel, "macOS");
    record.config.os = OSKind::linux;
    row = vmRowContent(record, std::nullopt);
    EXPECT_EQ(row.iconName, "linux");
    EXPECT_EQ(row.fallbackSymbol, "terminal.fill");
    EXPECT_EQ(row.accessibilityLabel, "Linux");
    EXPECT_EQ(row.name, "VM 1");
}

}  // namespace
}  // namespace corvane::app
