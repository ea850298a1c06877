/*
 * Builds machine configurations from small VM configurations in a temporary home and compares the
 * resulting devices, the files left in the bundle and the exact refusal sentences. A base fixture
 * supplies the store, a sample configuration and a boot disk; the fixtures derived from it add
 * shared folders, storage hooks and a linked clone with its parent. A typical test changes the
 * configuration, builds, and looks at the machine or at the text of the error. The host is faked
 * through state outside the fixtures, such as the host profile and planned failures, which the
 * base destructor resets so that it doesn't reach the next test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/testsupport/temp_home.h"
#include "platform/vz/errors.h"
#include "platform/vz/vz_testing.h"
#include "models/networks/custom_network_library.h"
#include "platform/foundation/tools.h"
#include "runner/provisioning/guesttools/guest_tools_image.h"
#include "runner/runtime/configuration_builder.h"
#include "runner/runtime/test_support.h"
#include "runner/runtime/vm_error.h"

namespace corvane::runtime {
namespace {

namespace fs = std::filesystem;
using vz::KeyboardKind;
using vz::PointingDeviceKind;

// Base of all the fixtures here. Builds run against a real store on disk, so what one build writes
// into the bundle is still there for the next build of the same test.
class Builder : public ::testing::Test {
protected:
    Builder() {
        // The id is set before a path is asked for, so the disk lands where later builds look,
        // whatever part of the configuration the store makes its paths from.
        config_.id = UUID::random();
        // The storage step attaches a boot disk in every build, so without this file no test could
        // get as far as its own subject.
        testing::writeFile(store_.diskURL(config_), std::string(4096, '\0'));
    }
    // Host profiles and failures armed with failNext live outside the fixture and would otherwise
    // leak into later tests.
    ~Builder() override { vz::testing::reset(); }

    vz::VirtualMachineConfiguration build(const VMConfig& config) {
        return buildMachineConfiguration(config, store_);
    }
    // Answers the error's sentence, or "(built)" when nothing was thrown, so an unexpected success
    // shows up as a readable mismatch. Exceptions of other types aren't caught and fail the test.
    std::string refusal(const VMConfig& config) {
        try {
            build(config);
        } catch (const platform::Error& error) {
            return error.localizedDescription();
        }
        return "(built)";
    }

    // Must be declared before store_, whose folder is made from it: members are initialised in the
    // order of their declaration.
    corvane::testing::TempHome home_;
    VMStore store_{home_.home() / "VMs"};
    VMConfig config_ = testing::sampleConfig();
};

// A USB keyboard and a screen-coordinate pointer are expected in every case; the Mac keyboard goes
// before the first, the trackpad after the second, and both on macOS alone. Headless mode takes
// away the graphics device but leaves sound and input.
TEST_F(Builder, DeviceListsFollowTheFlags) {
    struct Case {
        // The rows fill these fields by position, so the order of the five flags matters. In the
        // second row false, false, true, false, true means trackpad and audio input on, the rest
        // off.
        const char* label;
        OSKind os;
        bool headless, macKeyboard, trackpad, output, input;
        std::vector<KeyboardKind> keyboards;
        std::vector<PointingDeviceKind> pointers;
        std::size_t graphics;
        std::vector<vz::SoundStream::Kind> sound;
    };
    using S = vz::SoundStream::Kind;
    const Case cases[] = {
        {"headless macOS, both Mac devices", OSKind::macOS, true, true, true, true, true,
         {KeyboardKind::mac, KeyboardKind::usb},
         {PointingDeviceKind::usbScreenCoordinate, PointingDeviceKind::macTrackpad}, 0, {S::output, S::input}},
        {"macOS trackpad only", OSKind::macOS, false, false, true, false, true,
         {KeyboardKind::usb}, {PointingDeviceKind::usbScreenCoordinate, PointingDeviceKind::macTrackpad},
         1, {S::input}},
        {"Linux ignores the Mac flags", OSKind::linux, false, true, true, false, false,
         {KeyboardKind::usb}, {PointingDeviceKind::usbScreenCoordinate}, 1, {}},
    };
    // A macOS bundle as an installation leaves it.
    testing::writeFile(store_.auxiliaryStorageURL(config_), "");
    // A macOS build is refused without auxiliary storage, as
    // MacBundleWithoutAuxiliaryStorageIsNotYetSupported shows. Both files name the same hardware
    // model. The Linux row builds in the same bundle and isn't disturbed by them.
    vz::MacAuxiliaryStorage::create(store_.auxiliaryStorageURL(config_), vz::MacHardwareModel::make("Mac14,2"), true);
    testing::writeFile(store_.hardwareModelURL(config_),
                       vz::MacHardwareModel::make("Mac14,2").dataRepresentation());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        VMConfig config = config_;
        config.os = c.os;
        config.headlessMode = c.headless;
        config.macKeyboard = c.macKeyboard;
        config.trackpadDevice = c.trackpad;
        config.audioOutputDevice = c.output;
        config.audioInputDevice = c.input;
        // Held at one value for all rows, so a difference in the graphics count comes from
        // headless mode and not from this flag.
        config.gpuAcceleration = true;
        const auto machine = build(config);
        EXPECT_EQ(machine.keyboards, c.keyboards);
        EXPECT_EQ(machine.pointingDevices, c.pointers);
        EXPECT_EQ(machine.graphicsDevices.size(), c.graphics);
        std::vector<vz::SoundStream::Kind> sound;
        for (const auto& device : machine.audioDevices) {
            // An ASSERT and not an EXPECT, since the next line reads the first stream and there
            // must be one.
            ASSERT_EQ(device.streams.size(), 1u);  // one device per direction
            sound.push_back(device.streams[0].kind);
        }
        EXPECT_EQ(sound, c.sound);
        EXPECT_EQ(machine.usbControllers.size(), 1u);
    }
}

// 4294967296 is 4 * 1024 * 1024 * 1024 bytes, or 4 GiB. The CPU counts must reach validation as
// they are, neither clamped nor cut short.
TEST_F(Builder, MemoryIsCappedAndCPUCountLeftToValidation) {
    VMConfig config = config_;
    EXPECT_EQ(build(config).memorySize, 4294967296u);
    // A negative count, a small one that is still too high, and 2^40 = 1099511627776. The low 32
    // bits of the last are all zero, so a narrowing conversion would turn it into 0 on the way.
    for (std::int64_t count : {std::int64_t{-1}, std::int64_t{9}, std::int64_t{1} << 40}) {
        SCOPED_TRACE(count);
        config.cpuCount = count;
        try {
            build(config);
            // Records the failure without leaving the test, so the remaining counts are still
            // tried.
            ADD_FAILURE() << "accepted";
        } catch (const platform::Error& error) {
            // The framework's own code shows that validation refused the count and not an earlier
            // check of the builder.
            EXPECT_TRUE(error.is(vz::VZErrorCode::invalidVirtualMachineConfiguration));
        }
    }
}

TEST_F(Builder, GraphicsWarnings) {
    // Has to exist before the build whose lines it collects.
    testing::CapturedLog log;
    VMConfig linux = config_;
    linux.gpuAcceleration = true;
    linux.additionalDisplays.push_back({UUID::random(), 800, 600, 100});
    const auto machine = build(linux);
    ASSERT_EQ(machine.graphicsDevices.size(), 1u);
    EXPECT_EQ(machine.graphicsDevices[0].kind, vz::GraphicsDeviceConfiguration::Kind::virtio);
    // The additional 800 by 600 display is left out for this Linux guest: one device with one
    // display remains.
    EXPECT_EQ(machine.graphicsDevices[0].displays.size(), 1u);
    // The whole log is compared, so this also shows that the display left out adds no line of its
    // own.
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{
                  "WARN Linux gpuAcceleration=true is not supported by public "
                  "Virtualization.framework; using Virtio graphics without a 3D acceleration toggle."});
}

// The VM's own setting wins when there is one; otherwise the default decides, with true standing
// for both directions. So none with true gives a port, none with false doesn't, and a one-way
// setting gives none even with the default on.
TEST_F(Builder, ClipboardPortOnlyForEffectiveBothOnLinux) {
    struct Case {
        std::optional<ClipboardSharing> sharing;
        bool byDefault;
        bool port;
    };
    const Case cases[] = {{ClipboardSharing::toGuest, true, false},
                          {std::nullopt, true, true},
                          {std::nullopt, false, false},
                          {ClipboardSharing::both, false, true},
                          {ClipboardSharing::fromGuest, true, false}};
    for (const Case& c : cases) {
        VMConfig config = config_;
        config.trustPolicy.clipboardSharing = c.sharing;
        config.trustPolicy.clipboardSyncEnabledByDefault = c.byDefault;
        const auto machine = build(config);
        // Stops the test before the port is read when the device is missing.
        ASSERT_EQ(machine.consoleDevices.size(), c.port ? 1u : 0u);
        if (c.port) {
            const auto& port = machine.consoleDevices[0].ports.at(0);
            EXPECT_EQ(port.name, vz::kSpiceAgentPortName);
            // The guest must see an agent port here and not a terminal.
            EXPECT_FALSE(port.isConsole);
            EXPECT_TRUE(port.attachment && port.attachment->sharesClipboard);
        }
    }
}

// Runs several builds over one bundle, since the EFI variable store on disk carries the state from
// one build to the next.
TEST_F(Builder, SecureBootFollowsTheSettingAcrossBuilds) {
    testing::CapturedLog log;
    VMConfig config = config_;
    config.secureBoot = true;
    build(config);
    // The second build finds the store already in line with the setting and must neither enrol
    // again nor log.
    build(config);
    const auto store = vz::EFIVariableStore::open(store_.fileURL(config, "efi-vars.bin"));
    EXPECT_TRUE(store->isSecureBootEnabled());
    config.secureBoot = false;
    build(config);
    // The handle opened before this build sees the change the build made.
    EXPECT_FALSE(store->isSecureBootEnabled());
    const std::vector<std::string> expected{
        "INFO Secure Boot enabled: enrolled default signature databases and Apple platform key.",
        "INFO Secure Boot disabled in EFI variable store."};
    // Three builds, two lines: enabling, nothing, disabling.
    EXPECT_EQ(log.texts(), expected);

    config.secureBoot = true;
    // Secure Boot is off in the store at this point, so the next build really has to enable it and
    // runs into the planned failure. With the store already enabled, that step wouldn't be needed.
    vz::testing::failNext("efi.enable", platform::Error("VZErrorDomain", 1, "The store is locked."));
    EXPECT_EQ(refusal(config), "Invalid configuration: Could not enable Secure Boot: The store is locked.");
}

// The steps share one configuration and each changes just what the next sentence needs, so their
// order matters. Successful bridging in the middle shows that the refusals don't come from the
// faked host as such.
TEST_F(Builder, NetworkAttachmentTexts) {
    vz::HostProfile host;
    host.bridgeableInterfaces = std::vector<vz::BridgedNetworkInterface>{{"en0", "Ethernet"}, {"en1", "Wi-Fi"}};
    vz::testing::setHostProfile(host);
    VMConfig config = config_;
    config.primaryNetworkMode = NICConfig::Mode::bridged;
    // Not among the two interfaces of the faked host. The sentence lists those that are, in the
    // host's order.
    config.bridgedInterface = "en9";
    EXPECT_EQ(refusal(config),
              "Invalid configuration: Bridged interface \u201Cen9\u201D isn't available on this Mac. "
              "Available: en0, en1. Pick another in VM Settings \u2192 Network.");
    config.bridgedInterface.reset();
    EXPECT_EQ(refusal(config),
              "Invalid configuration: This VM uses bridged networking but no interface is selected. "
              "Pick one in VM Settings \u2192 Network.");
    config.bridgedInterface = "en1";
    EXPECT_EQ(build(config).networkDevices.at(0).attachment->interface->identifier, "en1");
    // With nothing to bridge to, the missing selection isn't what gets reported: the same
    // configuration that was told to pick an interface above is now told to pick another kind of
    // network.
    host.bridgeableInterfaces = std::vector<vz::BridgedNetworkInterface>{};
    vz::testing::setHostProfile(host);
    config.bridgedInterface.reset();
    EXPECT_EQ(refusal(config),
              "Invalid configuration: This VM uses bridged networking, but this Mac has no interfaces "
              "available for bridging. Pick NAT or a Custom Network in VM Settings \u2192 Network.");

    config.primaryNetworkMode = NICConfig::Mode::vmnet;
    EXPECT_EQ(refusal(config),
              "Invalid configuration: This NIC isn't attached to a Custom Network. Pick one in VM "
              "Settings \u2192 Network.");
    // A random id that no stored network has, as after the network was deleted. It gets another
    // sentence than a NIC with no id at all.
    config.primaryNetworkID = UUID::random();
    EXPECT_EQ(refusal(config),
              "Invalid configuration: The custom network this NIC uses no longer exists. Pick "
              "another network in VM Settings \u2192 Network.");

    config.primaryNetworkMode = NICConfig::Mode::nat;
    config.additionalNICs.push_back({});
    // An empty address is refused like a malformed one; none is made up for it. The sentence
    // therefore ends right after the colon.
    config.additionalNICs.back().macAddress = "";
    EXPECT_EQ(refusal(config), "Invalid configuration: Invalid additional MAC address: ");
    // Both addresses are bad now and the primary one is reported, so it is checked first.
    config.macAddress = "zz";
    EXPECT_EQ(refusal(config), "Invalid configuration: Invalid primary MAC address: zz");
}

// The builder finds networks through the library's file and not through its options, which supply
// just the means to attach one.
TEST_F(Builder, CustomNetworksComeFromTheLibraryAndDamageReadsAsNone) {
    CustomNetworkConfig network;
    network.id = UUID::random();
    network.name = "Lab";
    network.mode = CustomNetworkConfig::NetworkMode::hostOnly;
    VMConfig config = config_;
    config.primaryNetworkMode = NICConfig::Mode::vmnet;
    config.primaryNetworkID = network.id;
    // Written into the library's file, from which the build below has to read it back.
    CustomNetworkLibrary::writeNetworks({network});
    std::vector<std::string> attached;
    BuildOptions options;
    // Stands in for making a real network. It answers a null pointer, which the build has to pass
    // on without using it.
    options.attachCustomNetwork = [&](const CustomNetworkConfig& n) {
        attached.push_back(n.name);
        return std::shared_ptr<vmnet::Network>();
    };
    const auto machine = buildMachineConfiguration(config, store_, options);
    // Comparing the whole list shows that the hook ran once, with the network the id names.
    EXPECT_EQ(attached, std::vector<std::string>{"Lab"});
    EXPECT_EQ(machine.networkDevices.at(0).attachment->kind, vz::NetworkDeviceAttachment::Kind::vmnet);

    // JSON that breaks off in the middle. The user is told that the network is gone, the same
    // sentence as for a deleted one, and sees no parse error.
    testing::writeFile(CustomNetworkLibrary::fileURL(), "[{\"id\": 3, tr");
    EXPECT_EQ(refusal(config),
              "Invalid configuration: The custom network this NIC uses no longer exists. Pick "
              "another network in VM Settings \u2192 Network.");
}

TEST_F(Builder, MacBundleWithoutAuxiliaryStorageIsNotYetSupported) {
    VMConfig config = config_;
    config.os = OSKind::macOS;
    // The sentence lacks the "Invalid configuration: " prefix of the other refusals, so callers
    // see a different kind of error here.
    EXPECT_EQ(refusal(config), "Installing macOS guests requires an IPSW \u2014 see Create VM.");
}

}  // namespace
}  // namespace corvane::runtime

namespace corvane::runtime {
namespace {

// By default a folder is writable and has no guest path, which means it is shared but not listed
// in the session file.
SharedFolder folder(std::string tag, const fs::path& host, std::optional<std::string> guestPath = std::nullopt,
                    bool readOnly = false) {
    SharedFolder shared;
    shared.tag = std::move(tag);
    shared.hostPath = host.string();
    shared.guestPath = std::move(guestPath);
    shared.readOnly = readOnly;
    return shared;
}

// Keeps the order of the devices, so comparing the result checks order as well as presence.
std::vector<std::string> tags(const vz::VirtualMachineConfiguration& machine) {
    std::vector<std::string> result;
    for (const auto& device : machine.directorySharingDevices) result.push_back(device.tag);
    return result;
}

// Adds two existing host folders and a host with Rosetta installed. Tests that need another host
// set a new profile.
class Shares : public Builder {
protected:
    Shares() {
        // The folders must exist, because a missing one fails the build. The two paths are ready
        // by now: the base part with home_ is constructed before the members of this class.
        fs::create_directories(projects_);
        fs::create_directories(music_);
        vz::HostProfile host;
        host.rosetta = vz::RosettaAvailability::installed;
        vz::testing::setHostProfile(host);
    }
    // A token of none stands for a start without a guest agent, and leaves the option unset.
    vz::VirtualMachineConfiguration buildWith(const VMConfig& config, std::optional<std::string> token) {
        BuildOptions options;
        options.agentToken = std::move(token);
        return buildMachineConfiguration(config, store_, options);
    }
    fs::path secrets() { return store_.bundleDirectory(config_) / ".secrets"; }
    const fs::path projects_ = home_.home() / "Projects";
    const fs::path music_ = home_.home() / "Music";
};

TEST_F(Shares, LinuxSecretsFoldersRosettaAndTheSessionFile) {
    config_.rosettaShare = true;
    // Three folders for three outcomes in the session file: an absolute guest path is listed, the
    // relative "music" isn't, and neither is a folder without a path. All three are shared
    // nevertheless, and one host folder may appear under two tags.
    config_.sharedFolders = {folder("projects", projects_, "/home/me/projects"),
                             folder("music", music_, "music", true), folder("cache", projects_)};
    const auto machine = buildWith(config_, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(tags(machine), (std::vector<std::string>{"com.halvorn.corvane.secrets", "projects", "music", "cache",
                                                       "rosetta"}));
    const auto& secretsShare = machine.directorySharingDevices.front().share;
    ASSERT_TRUE(secretsShare.directory);
    EXPECT_EQ(secretsShare.directory->url, secrets());
    EXPECT_TRUE(secretsShare.directory->readOnly);
    EXPECT_TRUE(machine.directorySharingDevices[2].share.directory->readOnly);
    EXPECT_EQ(testing::readText(secrets() / "token.txt"), "0123456789abcdef0123456789abcdef");
    // Masked to the permission bits and compared as a whole: the owner can read and write the
    // token (0600), and no one else has access.
    EXPECT_EQ(fs::status(secrets() / "token.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The text can be compared literally because nlohmann::json keeps object keys sorted: "mounts"
    // before "rosettaTag", and "path", "readOnly", "tag" within an entry.
    EXPECT_EQ(testing::readText(secrets() / "session.json"),
              R"({"mounts":[{"path":"/home/me/projects","readOnly":false,"tag":"projects"}],"rosettaTag":"rosetta"})");
}

TEST_F(Shares, WithoutATokenNothingIsWrittenAndNoSecretsShare) {
    config_.rosettaShare = true;
    config_.sharedFolders = {folder("projects", projects_, "/p")};
    EXPECT_EQ(tags(buildWith(config_, std::nullopt)), (std::vector<std::string>{"projects", "rosetta"}));
    // Not even the folder is made, although "/p" would qualify for the session file: that file
    // goes with the token.
    EXPECT_FALSE(fs::exists(secrets()));
}

TEST_F(Shares, RosettaMissingOrFailingLeavesItOut) {
    vz::HostProfile host;
    host.rosetta = vz::RosettaAvailability::notInstalled;
    vz::testing::setHostProfile(host);
    config_.rosettaShare = true;
    EXPECT_EQ(tags(buildWith(config_, "t")), std::vector<std::string>{"com.halvorn.corvane.secrets"});
    // The session file is still written, with an empty list and an empty tag, so the guest agent
    // doesn't go on with what an earlier start left.
    EXPECT_EQ(testing::readText(secrets() / "session.json"), R"({"mounts":[],"rosettaTag":""})");

    host.rosetta = vz::RosettaAvailability::installed;
    vz::testing::setHostProfile(host);
    // Rosetta counts as installed but making its share throws. The build must go on without it.
    vz::testing::failNext("rosetta.share", platform::Error("VZErrorDomain", 1, "Rosetta failed."));
    EXPECT_EQ(tags(buildWith(config_, "t")), std::vector<std::string>{"com.halvorn.corvane.secrets"});
}

// An atomic write puts a new file in place of the old one, so an unchanged inode number shows that
// nothing was written.
TEST_F(Shares, SessionFileIsWrittenAgainOnlyWhenItChanges) {
    const auto inodeOf = [](const fs::path& path) {
        struct stat info {};
        // 0 stands for a file that couldn't be looked up.
        return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    };
    config_.rosettaShare = false;
    config_.sharedFolders = {folder("projects", projects_, "/p")};
    (void)buildWith(config_, "t");
    const fs::path session = secrets() / "session.json";
    const auto first = inodeOf(session);
    // Without this check two failed lookups would compare as equal, 0 and 0, and the test would
    // pass without a file.
    ASSERT_NE(first, 0u);
    (void)buildWith(config_, "t");
    EXPECT_EQ(inodeOf(session), first) << "the same mounts leave the file as it is";
    config_.sharedFolders = {folder("projects", projects_, "/q", true)};
    (void)buildWith(config_, "t");
    // The text is compared here and not the inode, because a file system may give a freed number
    // to the new file.
    EXPECT_EQ(testing::readText(session), R"({"mounts":[{"path":"/q","readOnly":true,"tag":"projects"}],"rosettaTag":""})");
}

// On macOS the folders become entries of one device under the automount tag, where Linux gets a
// device per folder.
TEST_F(Shares, MacOSFoldersShareOneAutomountDeviceAndNoSessionFile) {
    testing::writeFile(store_.auxiliaryStorageURL(config_), "");
    vz::MacAuxiliaryStorage::create(store_.auxiliaryStorageURL(config_), vz::MacHardwareModel::make("Mac14,2"), true);
    testing::writeFile(store_.hardwareModelURL(config_), vz::MacHardwareModel::make("Mac14,2").dataRepresentation());
    config_.os = OSKind::macOS;
    config_.rosettaShare = true;
    // With no folders there is no automount device either, and the Rosetta setting has no effect
    // on a macOS guest.
    EXPECT_EQ(tags(buildWith(config_, "t")), std::vector<std::string>{"com.halvorn.corvane.secrets"});
    // Two folders with the same tag. The later one replaces the earlier, so one entry remains, the
    // read-only Music folder.
    config_.sharedFolders = {folder("same", projects_), folder("same", music_, "/m", true)};
    const auto machine = buildWith(config_, "t");
    EXPECT_EQ(tags(machine), (std::vector<std::string>{"com.halvorn.corvane.secrets", "com.apple.virtio-fs.automount"}));
    const auto& share = machine.directorySharingDevices[1].share;
    ASSERT_EQ(share.directories.size(), 1u);
    EXPECT_EQ(share.directories.at("same").url, music_);
    EXPECT_TRUE(share.directories.at("same").readOnly);
    // A token and a guest path starting with "/" are both given; the guest system alone rules the
    // file out.
    EXPECT_FALSE(fs::exists(secrets() / "session.json"));
}

TEST_F(Shares, MissingFolderFailsTheBuildUnlessItIsTheCache) {
    // Neither "Caches" nor the folder inside it exists yet, so the missing parents have to be made
    // too.
    const fs::path cache = home_.home() / "Caches" / "corvane";
    config_.sharedFolders = {folder("corvane-cache", cache)};
    EXPECT_EQ(tags(buildWith(config_, std::nullopt)), std::vector<std::string>{"corvane-cache"});
    EXPECT_TRUE(fs::is_directory(cache));
    const fs::path gone = "/Volumes/Gone/Work";
    // The first folder is fine. One missing folder is enough to refuse the whole build; it isn't
    // left out silently.
    config_.sharedFolders = {folder("projects", projects_), folder("work", gone)};
    EXPECT_EQ(refusal(config_),
              "Invalid configuration: Shared folder \u201cwork\u201d points at /Volumes/Gone/Work, which isn't "
              "available. Reconnect the volume, or remove the share in VM Settings \u2192 Sharing.");
}

}  // namespace
}  // namespace corvane::runtime

#include "base/json_coding.h"
#include "models/disks/disk_image_service.h"
#include "platform/diskimages/disk_image.h"

namespace corvane::runtime {
namespace {

using Kind = vz::StorageDeviceConfiguration::Kind;

// Adds hooks for the guest-tools image and the seed disc, so most tests here need neither the real
// image cache nor a disc-building tool.
class Storage : public Builder {
protected:
    vz::VirtualMachineConfiguration buildWith(const VMConfig& config) {
        // options_ is shared by all builds of a test, so a hook set once stays in force until the
        // test changes it.
        return buildMachineConfiguration(config, store_, options_);
    }
    // Catches more than refusal() does, namely every standard exception, and takes the user's
    // sentence where the error has one.
    std::string refusalWith(const VMConfig& config) {
        try {
            buildWith(config);
        } catch (const std::exception& error) {
            const auto* platformError = dynamic_cast<const platform::Error*>(&error);
            return platformError ? platformError->localizedDescription() : error.what();
        }
        return "(built)";
    }
    // Pairs of bus and path in device order, so one comparison covers bus, file and position.
    std::vector<std::pair<Kind, fs::path>> devices(const vz::VirtualMachineConfiguration& machine) {
        std::vector<std::pair<Kind, fs::path>> result;
        for (const auto& device : machine.storageDevices) result.emplace_back(device.kind, device.attachment->path());
        return result;
    }
    // Makes the file and hands back its path, so a test can create and name an image in one line.
    // The content is 4096 zero bytes.
    fs::path file(const fs::path& path) {
        testing::writeFile(path, std::string(4096, '\0'));
        return path;
    }
    fs::path bundle() { return store_.bundleDirectory(config_); }
    BuildOptions options_;
};

TEST_F(Storage, DevicesInOrderWithTheirBusesAndDiscs) {
    const fs::path extra = file(bundle() / "data.img");
    const fs::path external = file(home_.home() / "External" / "scratch.img");
    const fs::path installer = file(home_.home() / "debian.iso");
    const fs::path tools = file(home_.home() / "tools.iso");
    // Made beforehand because the hook below builds nothing and merely answers this path, which is
    // then attached like a real seed.
    const fs::path seed = file(bundle() / "seed.iso");
    std::vector<std::string> seedMACs;
    options_.guestToolsImage = [&] { return std::optional<fs::path>(tools); };
    options_.buildSeedImage = [&](const CloudInitConfig&, const std::vector<std::string>& macs, const fs::path& folder) {
        seedMACs = macs;
        EXPECT_EQ(folder, bundle());
        return seed;
    };
    // The six sources use different settings on purpose: NVMe for the boot disk, virtio for the
    // bundle's disk, USB for the external image. A mixed-up bus or order can't go unnoticed.
    config_.bootDiskBus = "nvme";
    config_.additionalDisks.push_back({});
    config_.additionalDisks.back().fileName = "data.img";
    config_.additionalDisks.back().readOnly = true;
    config_.storageImages.push_back({UUID::random(), external.string(), false, StorageBus::usb});
    config_.installerPath = installer.string();
    config_.cloudInit = CloudInitConfig{};
    config_.additionalNICs.resize(2);
    config_.additionalNICs[0].macAddress = "02:00:00:00:00:02";
    config_.additionalNICs[1].macAddress = "02:00:00:00:00:03";
    const auto machine = buildWith(config_);
    // The tools disc stands next to the installer here because the sample configuration counts as
    // booted. For this Linux guest it is on virtio, while the installer is on USB.
    EXPECT_EQ(devices(machine), (std::vector<std::pair<Kind, fs::path>>{{Kind::nvmeController, store_.diskURL(config_)},
                                                                        {Kind::virtioBlock, extra},
                                                                        {Kind::usbMassStorage, external},
                                                                        {Kind::usbMassStorage, installer},
                                                                        {Kind::virtioBlock, tools},
                                                                        {Kind::virtioBlock, seed}}));
    // Device 0 is the boot disk, 1 the additional disk set read-only above, 3 the installer, which
    // is read-only without being asked.
    EXPECT_FALSE(machine.storageDevices[0].attachment->isReadOnly());
    EXPECT_TRUE(machine.storageDevices[1].attachment->isReadOnly());
    EXPECT_TRUE(machine.storageDevices[3].attachment->isReadOnly());
    // The first address is the sample configuration's primary one, followed by the two set above
    // in their order.
    EXPECT_EQ(seedMACs, (std::vector<std::string>{"02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03"}));

    // The first boot from an installer sees no tools disc; "NVME" is no nvme.
    config_.hasBootedOnce = false;
    config_.bootDiskBus = "NVME";
    config_.cloudInit.reset();
    const auto firstBoot = buildWith(config_);
    // Boot disk, data.img, the external image and the installer. The tools disc is held back and
    // the seed is gone with its settings.
    EXPECT_EQ(firstBoot.storageDevices.size(), 4u);
    EXPECT_EQ(firstBoot.storageDevices[0].kind, Kind::virtioBlock);

    // An installer that is the tools image is attached once.
    config_.hasBootedOnce = true;
    config_.installerPath = tools.string();
    // Four again, for another reason: the tools disc is wanted now, but its path equals the
    // installer's.
    EXPECT_EQ(buildWith(config_).storageDevices.size(), 4u);
}

// Each row changes a fresh copy of the configuration, so the faults don't add up from row to row.
TEST_F(Storage, RefusalTexts) {
    struct Case {
        const char* label;
        std::function<void(VMConfig&)> change;
        std::string text;
    };
    // Captured by reference in some rows and also part of their expected text. Nothing is ever
    // made at this path.
    const std::string gone = (home_.home() / "gone.img").string();
    const Case cases[] = {
        {"slash", [](VMConfig& c) { c.additionalDisks.push_back({}); c.additionalDisks.back().fileName = "../x.img"; },
         "Invalid configuration: Additional disk \"../x.img\" isn't a file inside the VM's bundle; Corvane won't "
         "attach it. Remove it in VM Settings \u2192 Storage."},
        {"dots", [](VMConfig& c) { c.additionalDisks.push_back({}); c.additionalDisks.back().fileName = ".."; },
         "Invalid configuration: Additional disk \"..\" isn't a file inside the VM's bundle; Corvane won't attach "
         "it. Remove it in VM Settings \u2192 Storage."},
        {"missing disk", [](VMConfig& c) { c.additionalDisks.push_back({}); c.additionalDisks.back().fileName = "b.img"; },
         "Invalid configuration: Additional disk \"b.img\" is missing from the VM's bundle. Remove it in VM "
         "Settings \u2192 Storage or restore the file."},
        {"missing image", [&](VMConfig& c) { c.storageImages.push_back({UUID::random(), gone, true, StorageBus::virtio}); },
         "Invalid configuration: Disk image not found at " + gone},
        {"missing installer", [&](VMConfig& c) { c.installerPath = gone; },
         "Invalid configuration: Installer disk image not found at " + gone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        VMConfig config = config_;
        c.change(config);
        EXPECT_EQ(refusalWith(config), c.text);
    }
    config_.cloudInit = CloudInitConfig{};
    // The hook's own sentence has to survive behind the builder's prefix, without the error's
    // domain or code.
    options_.buildSeedImage = [](const CloudInitConfig&, const std::vector<std::string>&, const fs::path&) -> fs::path {
        throw platform::Error("CloudInit", 1, "No space left.");
    };
    EXPECT_EQ(refusalWith(config_), "Invalid configuration: Couldn't prepare the cloud-init seed: No space left.");
}

// Without the runner's hooks the build takes the cached guest-tools image
// and builds the seed disc itself.
TEST_F(Storage, ToolsImageFromTheCacheAndTheSeedBuiltInTheBundle) {
    // Clears the tool override when the test ends, even by an exception. The override is set
    // outside the fixture and would otherwise redirect hdiutil in later tests.
    struct RestoreTool {
        ~RestoreTool() { platform::setToolOverride("/usr/bin/hdiutil", {}); }
    } restore;
    const fs::path script = home_.home() / "hdiutil.sh";
    // Puts a shell script with the given body in place of hdiutil. It can be called again to
    // change the behaviour between builds.
    auto hdiutil = [&](const std::string& body) {
        testing::writeFile(script, "#!/bin/sh\n" + body);
        fs::permissions(script, fs::perms::owner_all);
        platform::setToolOverride("/usr/bin/hdiutil", script);
    };
    config_.guestTools.enabled = true;
    config_.guestTools.attachInstallerOnBoot = true;
    config_.cloudInit = CloudInitConfig{};
    config_.cloudInit->hostname = "dev";

    // The script walks through its arguments and writes a few bytes to the path after "-o", enough
    // for the build to find an output file.
    hdiutil("while [ $# -gt 0 ]; do if [ \"$1\" = -o ]; then printf CD001 > \"$2\"; fi; shift; done\n");
    const fs::path seed = bundle() / "seed.iso";
    // Tools are wanted but nothing is cached yet, so the build goes on without that disc and
    // doesn't make one itself.
    EXPECT_EQ(devices(buildWith(config_)),
              (std::vector<std::pair<Kind, fs::path>>{{Kind::virtioBlock, store_.diskURL(config_)},
                                                      {Kind::virtioBlock, seed}}));
    EXPECT_TRUE(fs::exists(seed));

    // Once a file lies at the cache's path, the same configuration gets the disc, between the boot
    // disk and the seed.
    const fs::path tools = file(provisioning::GuestToolsImageManager::shared().cacheDirectory() / "CorvaneAgent.iso");
    EXPECT_EQ(devices(buildWith(config_)),
              (std::vector<std::pair<Kind, fs::path>>{{Kind::virtioBlock, store_.diskURL(config_)},
                                                      {Kind::virtioBlock, tools},
                                                      {Kind::virtioBlock, seed}}));

    // seed.iso from the builds above is still in the bundle. The refusal shows that an older seed
    // isn't used when rebuilding fails. What the tool printed to its error output ends the
    // sentence.
    hdiutil("echo 'No space left on the device.' >&2\nexit 1\n");
    EXPECT_EQ(refusalWith(config_),
              "Invalid configuration: Couldn't prepare the cloud-init seed: Couldn't build the cloud-init seed image: "
              "No space left on the device.");
}

// A clone whose two base layers belong to a parent VM, with its overlay in its own bundle.
class LinkedClone : public Storage {
protected:
    LinkedClone() {
        // Must be set before the parent's config.json is written and before the bases refer to it:
        // the lookup matches this id against the one in the file.
        parent_.id = UUID::random();
        parent_.name = "Parent";
        // Placed in Templates and not beside the clone, so the lookup has to search that folder as
        // well.
        const fs::path parentBundle = home_.home() / "VMs" / "Templates" / parent_.bundleName();
        testing::writeFile(parentBundle / "config.json", toJSON(parent_).dump());
        for (const char* name : {"base-1.asif", "base-2.asif"})
            platform::DiskImage::create(parentBundle / name, 16);
        fs::create_directories(bundle());
        platform::DiskImage::create(bundle() / "overlay.asif", 16);
        DiskLayerStack stack;
        // Bottom first. Both entries name the same parent, which also exercises the remembered
        // lookup.
        stack.bases = {{parent_.id, "base-1.asif"}, {parent_.id, "base-2.asif"}};
        stack.overlayFileName = "overlay.asif";
        config_.bootDiskLayers = stack;
        parentBundle_ = parentBundle;
    }
    VMConfig parent_ = testing::sampleConfig("Parent");
    fs::path parentBundle_;
};

TEST_F(LinkedClone, LayersComeFromTheParentAndOnlyTheOverlayIsWritable) {
    const auto machine = buildWith(config_);
    const auto& attachment = machine.storageDevices.front().attachment;
    // Two files from the parent's bundle and one from the clone's, in the order in which they are
    // stacked.
    EXPECT_EQ(attachment->files(), (std::vector<fs::path>{parentBundle_ / "base-1.asif", parentBundle_ / "base-2.asif",
                                                          bundle() / "overlay.asif"}));
    ASSERT_TRUE(attachment->stack());
    const auto& layers = attachment->stack()->layers();
    ASSERT_EQ(layers.size(), 3u);
    // The base layers belong to the parent, and writing to them would change the disk under it and
    // its other clones. The guest's writes go to the overlay.
    EXPECT_FALSE(layers[0]->isWritable());
    EXPECT_FALSE(layers[1]->isWritable());
    EXPECT_TRUE(layers[2]->isWritable());
}

TEST_F(LinkedClone, RefusalTexts) {
    VMConfig badName = config_;
    // The first base is left intact, so the refusal comes from the second and shows that later
    // layers are checked too.
    badName.bootDiskLayers->bases[1].fileName = "../base-2.asif";
    EXPECT_EQ(refusalWith(badName), "Invalid configuration: A disk layer of \u201cTest VM\u201d names a file outside its "
                                    "bundle (../base-2.asif); Corvane won't attach it.");
    VMConfig missing = config_;
    missing.bootDiskLayers->bases[1].fileName = "base-3.asif";
    EXPECT_EQ(refusalWith(missing), "Invalid configuration: A disk layer for \u201cTest VM\u201d is missing: " +
                                        (parentBundle_ / "base-3.asif").string() +
                                        ". Its parent VM's disk may have been deleted or modified.");
    // A stack without bases is allowed: the overlay alone is opened as the disk.
    EXPECT_EQ(refusalWith([&] {
                  VMConfig empty = config_;
                  empty.bootDiskLayers->bases.clear();
                  return empty;
              }()),
              "(built)");
    // A damaged parent configuration is no parent.
    testing::writeFile(parentBundle_ / "config.json", "{");
    // The parent's folder and images are all still there. With its config.json unreadable no id
    // can be matched, so the parent counts as missing.
    EXPECT_EQ(refusalWith(config_), "Invalid configuration: \u201cTest VM\u201d is a linked clone whose parent VM is "
                                    "missing from the library. Restore it, or delete this clone.");
    // The bad name is still in this configuration, but the parent is looked up first and its
    // absence is what gets reported.
    EXPECT_EQ(refusalWith(badName), "Invalid configuration: \u201cTest VM\u201d is a linked clone whose parent VM is "
                                    "missing from the library. Restore it, or delete this clone.");
    // Called directly, because the way through a configuration always supplies at least the
    // overlay.
    EXPECT_THROW(openLayerStack({}), corvane::DiskImageError);
}

}  // namespace
}  // namespace corvane::runtime
