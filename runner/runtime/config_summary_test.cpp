/*
 * Checks the two log summaries by comparing whole strings, so a change in field order, spacing or
 * punctuation fails a test. Both tests build configurations in memory, put them in a table with a
 * label and the expected text, and loop over that table. The machine configurations are only
 * described, not validated or started, so they can combine devices purely to reach the formatter's
 * branches.
 */
#include "runner/runtime/config_summary.h"

#include <gtest/gtest.h>

#include "platform/vz/configuration.h"
#include "runner/runtime/test_support.h"

namespace corvane::runtime {
namespace {

TEST(ConfigSummary, TheVMSummaryNamesItsPiecesInOrder) {
    VMConfig linux = testing::sampleConfig();  // id 0A1B2C3D-..., 2 CPUs, 4096 MB
    linux.diskSizeGB = 64;

    // The quotes in the name pin down that it is printed unescaped, giving name="Build "Mac"" in
    // the summary.
    VMConfig mac = testing::sampleConfig("Build \"Mac\"");
    mac.os = OSKind::macOS;
    mac.cpuCount = 8;
    mac.memoryMB = 16384;
    mac.diskSizeGB = 120;
    // Default-constructed entries are enough here, because the summary reads only the sizes of
    // these two lists.
    mac.additionalDisks.resize(2);
    mac.additionalNICs.resize(1);
    mac.installerPath = "/Users/me/Downloads/Restore.ipsw";

    struct Case {
        const char* label;
        VMConfig config;
        std::string summary;
    };
    const Case cases[] = {
        {"without an installer", linux,
         "VMConfig(id=0A1B2C3D name=\"Test VM\" os=linux cpus=2 memMB=4096 bootDiskGB=64 addlDisks=0 addlNICs=0 "
         "mac=02:00:00:00:00:01)"},
        {"with an installer, name not escaped", mac,
         "VMConfig(id=0A1B2C3D name=\"Build \"Mac\"\" os=macOS cpus=8 memMB=16384 bootDiskGB=120 addlDisks=2 "
         "addlNICs=1 mac=02:00:00:00:00:01 installer=/Users/me/Downloads/Restore.ipsw)"},
    };
    for (const Case& c : cases) {
        // Adds the label to a failure message, since both rows fail at the same source line;
        // EXPECT_EQ then lets the remaining rows run.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(describeConfig(c.config), c.summary);
    }
}

// Makes an attachment in which only the path and the read-only flag matter to the summary; the
// caching and synchronization modes are fixed because they are not printed.
std::shared_ptr<vz::DiskImageStorageDeviceAttachment> image(const char* path, bool readOnly) {
    return std::make_shared<vz::DiskImageStorageDeviceAttachment>(path, readOnly, vz::DiskImageCachingMode::automatic,
                                                                  vz::DiskImageSynchronizationMode::full, nullptr);
}

TEST(ConfigSummary, TheDeviceSummaryListsDisksAndAdaptersAndCountsTheRest) {
    using Storage = vz::StorageDeviceConfiguration;
    vz::VirtualMachineConfiguration linux;
    linux.cpuCount = 4;
    linux.memorySize = 4294967296;
    // Covers each kind with an image, and the first two without one as well. The NVMe entry has an
    // image on purpose: data.img must not appear in the expected text. The order matters too, as
    // the summary keeps it.
    linux.storageDevices = {
        {Storage::Kind::virtioBlock, image("/VMs/Test.corvane/disk.img", false)},
        {Storage::Kind::virtioBlock, image("/Caches/guest-tools.iso", true)},
        {Storage::Kind::virtioBlock, nullptr},
        {Storage::Kind::usbMassStorage, image("/Users/me/stick.img", true)},
        {Storage::Kind::usbMassStorage, nullptr},
        {Storage::Kind::nvmeController, image("/VMs/Test.corvane/data.img", false)},
    };
    // The second address is given with upper-case AB and expected as ab, which shows that the
    // summary prints the parsed address and not the text it came from. The parse results are
    // dereferenced unchecked, so these literals must stay valid addresses.
    linux.networkDevices = {
        {*vz::MACAddress::parse("02:00:00:00:00:01"), vz::NetworkDeviceAttachment::nat()},
        {*vz::MACAddress::parse("02:AB:00:00:00:02"),
         vz::NetworkDeviceAttachment::bridged({"en0", "Ethernet"})},
    };
    linux.graphicsDevices.resize(1);
    linux.consoleDevices.resize(1);
    linux.keyboards = {vz::KeyboardKind::usb};
    linux.pointingDevices = {vz::PointingDeviceKind::usbScreenCoordinate};
    linux.entropyDevices.resize(1);
    linux.memoryBalloonDevices.resize(1);
    // Naming only the generic member leaves the Mac one empty, which is what steers the summary to
    // the generic class name.
    linux.platform = vz::PlatformConfiguration{.generic = vz::GenericPlatformConfiguration{}};
    linux.bootLoader = vz::BootLoader{};  // EFI

    vz::VirtualMachineConfiguration mac;
    mac.cpuCount = 2;
    mac.memorySize = 8589934592;
    // Two displays devices and two pointing devices make sure that the counts are real sizes and
    // not mere presence flags.
    mac.graphicsDevices.resize(2);
    mac.keyboards = {vz::KeyboardKind::mac};
    mac.pointingDevices = {vz::PointingDeviceKind::macTrackpad, vz::PointingDeviceKind::usbScreenCoordinate};
    mac.platform = vz::PlatformConfiguration{.mac = vz::MacPlatformConfiguration{}};
    mac.bootLoader = vz::BootLoader{.kind = vz::BootLoader::Kind::macOS};

    // Platform and boot loader are left unset, so both must come out as "none", and each device
    // count must be 0.
    vz::VirtualMachineConfiguration bare;
    bare.cpuCount = 1;
    bare.memorySize = 536870912;

    struct Case {
        const char* label;
        // A reference, so the rows describe the machines declared above without copying them;
        // those locals must outlive the table.
        const vz::VirtualMachineConfiguration& machine;
        std::string summary;
    };
    const Case cases[] = {
        {"a Linux guest with every kind of disk", linux,
         "VZConfig(cpus=4 memBytes=4294967296 storage=[VirtioBlock(disk.img,ro=false),VirtioBlock(guest-tools.iso,"
         "ro=true),VirtioBlock,USBMass(stick.img,ro=true),USBMass,VZNVMExpressControllerDeviceConfiguration] "
         "nets=[VirtioNet(02:00:00:00:00:01,VZNATNetworkDeviceAttachment),VirtioNet(02:ab:00:00:00:02,"
         "VZBridgedNetworkDeviceAttachment)] gfx=1 console=1 kbd=1 ptr=1 entropy=1 balloon=1 "
         "platform=VZGenericPlatformConfiguration bootLoader=VZEFIBootLoader)"},
        {"a macOS guest without disks or adapters", mac,
         "VZConfig(cpus=2 memBytes=8589934592 storage=[] nets=[] gfx=2 console=0 kbd=1 ptr=2 entropy=0 balloon=0 "
         "platform=VZMacPlatformConfiguration bootLoader=VZMacOSBootLoader)"},
        {"no platform and no boot loader", bare,
         "VZConfig(cpus=1 memBytes=536870912 storage=[] nets=[] gfx=0 console=0 kbd=0 ptr=0 entropy=0 balloon=0 "
         "platform=none bootLoader=none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(describeVZConfig(c.machine), c.summary);
    }
}

}  // namespace
}  // namespace corvane::runtime
