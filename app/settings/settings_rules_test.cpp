/*
 * Checks the rules behind a virtual machine's settings: which sections and texts appear, which
 * edits are accepted in which run state, and how a draft is changed, normalised and compared with
 * the loaded configuration before a save. Most tests take a configuration from one of the two
 * fixtures, edit a local copy, pass it to a free function and compare the result with a literal.
 * The fixtures build a fresh object on each call, so no configuration is shared between tests and
 * their order doesn't matter. User-visible texts are mostly compared in full, so a change of
 * wording has to be made here as well.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/settings/settings_rules.h"

namespace corvane::app {
namespace {

using S = SettingsSection;
using St = VMRuntimeState;

// Returns a configuration that other tests rely on as valid: a filled name and a well-formed MAC
// address let canSave succeed once something differs, and hasInvalidMACAddress returns false for
// it. Cloud-init is left unset, so tests that need it switch it on themselves. The ID is fixed,
// which means two calls give the same VM identity.
VMConfig linuxVM()
{
    VMConfig config;
    config.id = *UUID::parse("AAAAAAAA-1111-2222-3333-444444444444");
    config.name = "Debian";
    config.os = OSKind::linux;
    config.macAddress = "02:00:5e:10:00:01";
    config.diskSizeGB = 64;
    config.diskFormat = DiskFormat::asif;
    return config;
}

// Differs from linuxVM in the guest system alone, ID and MAC address included. A differing result
// for the two fixtures therefore comes from the OS rule. A test that needs two distinct VMs has to
// replace one ID.
VMConfig macVM()
{
    auto config = linuxVM();
    config.os = OSKind::macOS;
    return config;
}

TEST(Frame, SectionsAndTheirTitles)
{
    // Collected in the order of allSettingsSections, so the comparison pins the order of the
    // sections as well as their titles.
    std::vector<std::string> titles;
    for (const auto section : allSettingsSections) titles.emplace_back(sectionTitle(section));
    EXPECT_EQ(titles, (std::vector<std::string>{"General", "Display", "Storage", "Network", "Cloud-Init", "Sharing",
                                                "Advanced"}));
    EXPECT_EQ(sectionSymbol(S::sharing), "folder.badge.person.crop");
    EXPECT_EQ(sectionSymbol(S::advanced), "slider.horizontal.3");

    // The Cloud-Init section needs two things at once: a Linux guest and a cloudInit value. With
    // both there are seven sections, without the value six.
    auto cloud = linuxVM();
    cloud.cloudInit = CloudInitConfig{};
    EXPECT_EQ(visibleSections(cloud).size(), 7u);
    EXPECT_EQ(visibleSections(linuxVM()).size(), 6u);
    // The guest system wins over stored data: a macOS configuration that carries a cloudInit value
    // still doesn't show the section.
    auto macWithCloudInit = macVM();
    macWithCloudInit.cloudInit = CloudInitConfig{};
    EXPECT_EQ(visibleSections(macWithCloudInit), (std::vector<S>{S::general, S::display, S::storage, S::network,
                                                                  S::sharing, S::advanced}));
}

TEST(Frame, BadgeCounts)
{
    auto config = macVM();
    // The primary display counts as one, so two additional displays give 1 + 2 = 3. Headless mode
    // brings the count to 0 although the two additional displays stay in the configuration.
    EXPECT_EQ(sectionBadgeCount(S::display, config), 1);
    config.additionalDisplays = {DisplayConfig{}, DisplayConfig{}};
    EXPECT_EQ(sectionBadgeCount(S::display, config), 3);
    config.headlessMode = true;
    EXPECT_EQ(sectionBadgeCount(S::display, config), 0);

    // One for the boot disk, then one each for the additional disk, the storage image and the
    // installer path: 1 + 1 + 1 + 1 = 4.
    EXPECT_EQ(sectionBadgeCount(S::storage, config), 1);
    config.additionalDisks = {DiskAttachment{}};
    config.storageImages = {StorageImageAttachment{}};
    config.installerPath = "/isos/debian.iso";
    EXPECT_EQ(sectionBadgeCount(S::storage, config), 4);

    EXPECT_EQ(sectionBadgeCount(S::network, config), 1);
    EXPECT_EQ(sectionBadgeCount(S::sharing, config), 0);
    for (const auto section : {S::general, S::cloudInit, S::advanced}) EXPECT_EQ(sectionBadgeCount(section, config), 0);
}

TEST(Frame, TheRunningBannerShowsOnlyWhileAGuestRuns)
{
    // The state number is streamed into the failure text because the whole loop shares one
    // assertion, which otherwise wouldn't tell which state failed.
    for (const auto state : {St::starting, St::running, St::pausing, St::paused, St::resuming, St::restoring,
                             St::stopping, St::snapshotting, St::reverting, St::unresponsive})
        EXPECT_TRUE(showsRunningBanner(state)) << static_cast<int>(state);
    // Suspending and installing don't show the banner, yet diskEditBlockReason still blocks disk
    // edits in both. The two rules can't be folded into one test for a running VM.
    for (const auto state : {St::stopped, St::suspending, St::suspended, St::installing, St::error})
        EXPECT_FALSE(showsRunningBanner(state)) << static_cast<int>(state);
    EXPECT_FALSE(showsRunningBanner(std::nullopt));
    EXPECT_EQ(kRunningBanner, "Running — changes apply at the next start.");
}

TEST(AddDevice, TheGuardByRunState)
{
    for (const auto state : {St::running, St::paused, St::suspending, St::starting, St::unresponsive})
        EXPECT_EQ(diskEditBlockReason(state), "Shut the VM down to add, remove, or resize disks.");
    // A suspended VM gets its own text, because shutting down isn't directly possible: the saved
    // state has to be resumed or discarded first. Suspending, by contrast, still gets the general
    // text above.
    EXPECT_EQ(diskEditBlockReason(St::suspended),
              "Resume the VM and shut it down, or discard its saved state, to add, remove, or resize disks.");
    EXPECT_EQ(diskEditBlockReason(St::installing), "Wait for macOS to finish installing to add, remove, or resize disks.");
    // An empty result means that disks may be edited. A VM in the error state and one with no
    // runtime state are treated like a stopped one.
    EXPECT_EQ(diskEditBlockReason(St::stopped), std::nullopt);
    EXPECT_EQ(diskEditBlockReason(St::error), std::nullopt);
    EXPECT_EQ(diskEditBlockReason(std::nullopt), std::nullopt);
}

TEST(AddDevice, TheMenusItemsAndWhenTheyAreDisabled)
{
    auto config = linuxVM();
    // Having a sound output already is what disables the first item below, while the microphone
    // item stays enabled.
    config.audioOutputDevice = true;
    const auto items = addDeviceItems(config, std::nullopt);
    std::vector<std::string> titles;
    for (const auto& item : items) titles.push_back(item.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Sound Output", "Microphone Input", "Network Adapter", "Hard Disk…",
                                                "Disk Image / ISO…", "Shared Folder…"}));
    // The indexes follow the title list above: 0 is Sound Output, 1 Microphone Input and 3 Hard
    // Disk. Inserting or moving a menu item means adjusting them.
    EXPECT_FALSE(items[0].enabled);
    EXPECT_TRUE(items[1].enabled);
    EXPECT_TRUE(items[3].enabled);
    EXPECT_TRUE(items[3].dividerBefore);
    // The second argument is the reason that blocks disk edits. With none the Hard Disk item is
    // enabled, and passing a text disables it.
    EXPECT_FALSE(addDeviceItems(config, std::string(kShutDownToEditDisks))[3].enabled);
}

TEST(AddDevice, NewAdapterAndImageRecords)
{
    // Two adapters are made to show that the ID and the MAC address are generated anew per call. A
    // repeated MAC address would make two adapters on one network clash.
    const auto a = newNetworkAdapter();
    const auto b = newNetworkAdapter();
    EXPECT_NE(a.macAddress, b.macAddress);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.mode, NICConfig::Mode::nat);
    EXPECT_FALSE(a.bridgedInterface);
    EXPECT_FALSE(a.networkID);

    // The extension is matched without regard to case: ".ISO" gives a read-only image with the
    // optical disc symbol, while ".img" is writable and shown as an external drive. Both start on
    // the USB bus, which showsAttachNow depends on.
    const auto iso = newStorageImage("/isos/Debian.ISO");
    EXPECT_TRUE(iso.readOnly);
    EXPECT_EQ(iso.bus, StorageBus::usb);
    EXPECT_EQ(storageImageSymbol(iso.path), "opticaldisc");
    const auto img = newStorageImage("/disks/data.img");
    EXPECT_FALSE(img.readOnly);
    EXPECT_EQ(img.bus, StorageBus::usb);
    EXPECT_EQ(storageImageSymbol(img.path), "externaldrive");
}

TEST(DiskConfirmations, Texts)
{
    DiskAttachment disk;
    disk.fileName = "data.img";
    disk.sizeGB = 64;
    EXPECT_EQ(diskRemovalMessage(disk), "data.img (64 GB) will be permanently removed.");
    EXPECT_EQ(conversionTitle("data.img"), "Convert data.img to ASIF?");
    EXPECT_EQ(kDeleteDiskTitle, "Delete Disk?");
    EXPECT_EQ(kDeleteDiskButton, "Delete Disk");
}

TEST(General, NotesAreCutAt256GraphemeClusters)
{
    // Eighteen bytes that count as a single grapheme cluster, as the "1/256" at the end of this
    // test confirms.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    std::string long_;
    // 300 clusters are 44 over the limit. The cut has to leave 256 × 18 = 4608 bytes, so a limit
    // counted in bytes or code points would fail here, and could split a cluster in the middle.
    for (int i = 0; i < 300; ++i) long_ += family;
    const auto cut = limitedNotes(long_);
    EXPECT_EQ(cut.size(), family.size() * 256);
    EXPECT_EQ(notesCounter(cut), "256/256");
    EXPECT_TRUE(notesCounterIsFull(cut));
    const std::string short_(255, 'a');
    EXPECT_EQ(notesCounter(short_), "255/256");
    EXPECT_FALSE(notesCounterIsFull(short_));
    // Empty notes have no counter at all, not "0/256".
    EXPECT_EQ(notesCounter(""), std::nullopt);
    EXPECT_EQ(notesCounter(family), "1/256");
}

TEST(General, MemorySliderBound)
{
    const std::uint64_t gib = 1ull << 30;
    // Takes the host's memory in bytes and returns whole GiB, two fewer than the host has: 16
    // gives 14 and 4 gives 2. The result doesn't fall below 1: a 1 GiB host would otherwise come
    // out at 1 - 2 = -1.
    EXPECT_EQ(memorySliderMaximum(16 * gib), 14);
    EXPECT_EQ(memorySliderMaximum(8 * gib), 6);
    EXPECT_EQ(memorySliderMaximum(4 * gib), 2);
    EXPECT_EQ(memorySliderMaximum(3 * gib), 1);
    EXPECT_EQ(memorySliderMaximum(1 * gib), 1);
    EXPECT_EQ(cpuValueText(4), "4 vCPU");
}

TEST(Display, PresetsHeadlessAndFields)
{
    EXPECT_EQ(displayPresetTable().size(), 5u);
    // A preset is looked up by number and the result may be empty, as for 0 below. Numbers 3 and 4
    // are dereferenced without a check, so removing either from the table breaks this test at that
    // point.
    EXPECT_EQ(displayPreset(4)->ppi, 218);
    EXPECT_EQ(displayPreset(3)->width, 3840);
    EXPECT_EQ(displayPreset(3)->ppi, 80);
    EXPECT_FALSE(displayPreset(0));

    auto mac = macVM();
    // Set beforehand to show that going headless and back leaves the dynamic resolution choice
    // alone.
    mac.dynamicResolution = true;
    setHeadless(mac, true);
    EXPECT_TRUE(mac.headlessMode);
    EXPECT_FALSE(mac.gpuAcceleration);
    // Leaving headless mode turns GPU acceleration back on for a macOS guest. For the Linux guest
    // below it stays off, so the setter isn't a plain inverse of itself.
    setHeadless(mac, false);
    EXPECT_TRUE(mac.gpuAcceleration);
    EXPECT_TRUE(mac.dynamicResolution);
    auto linux = linuxVM();
    setHeadless(linux, true);
    EXPECT_FALSE(linux.gpuAcceleration);
    setHeadless(linux, false);
    EXPECT_FALSE(linux.gpuAcceleration);

    // Input outside the range gives no value and isn't clamped to the nearest bound. 320 and 16384
    // are accepted while 200 and 20000 are not, and a grouping comma makes the text invalid even
    // though 2048 itself is fine.
    EXPECT_EQ(acceptedPrimaryDimension("200"), std::nullopt);
    EXPECT_EQ(acceptedPrimaryDimension("20000"), std::nullopt);
    EXPECT_EQ(acceptedPrimaryDimension("2048"), 2048);
    EXPECT_EQ(acceptedPrimaryDimension("320"), 320);
    EXPECT_EQ(acceptedPrimaryDimension("16384"), 16384);
    EXPECT_EQ(acceptedPrimaryDimension("2,048"), std::nullopt);
    EXPECT_EQ(acceptedPrimaryPPI("700"), std::nullopt);
    EXPECT_EQ(acceptedPrimaryPPI("40"), 40);
    EXPECT_EQ(acceptedPrimaryPPI("600"), 600);

    // The argument is the index among the additional displays. The primary one is display 1, so
    // index 0 becomes "Display 2"; adapterTitle counts the same way.
    EXPECT_EQ(additionalDisplayTitle(0), "Display 2");
    DisplayConfig display;
    display.widthInPixels = 1920;
    display.heightInPixels = 1080;
    display.pixelsPerInch = 144;
    EXPECT_EQ(displaySummary(display), "1920×1080 @144ppi");
}

TEST(Input, Labels)
{
    EXPECT_EQ(releaseShortcutLabel(VMWindowPolicy::ReleaseShortcut::controlOption), "Control-Option");
    EXPECT_EQ(releaseShortcutLabel(VMWindowPolicy::ReleaseShortcut::controlCommand), "Control-Command");
    EXPECT_EQ(closeActionLabel(VMWindowPolicy::CloseAction::stop), "Shut Down VM");
}

TEST(Sharing, TagsGuestPathsAndDetails)
{
    // The name is lowercased and its space becomes a hyphen. If the tag is taken, numbering starts
    // at 2 and goes up until a free one is found.
    EXPECT_EQ(sharedFolderTag("My Projects", {}), "my-projects");
    EXPECT_EQ(sharedFolderTag("My Projects", {"my-projects"}), "my-projects-2");
    EXPECT_EQ(sharedFolderTag("My Projects", {"my-projects", "my-projects-2"}), "my-projects-3");
    // Forty characters are cut to 30. The suffix for a duplicate comes after the cut and isn't
    // part of the limit, so the second tag is 32 characters long.
    const std::string forty(40, 'A');
    EXPECT_EQ(sharedFolderTag(forty, {}), std::string(30, 'a'));
    EXPECT_EQ(sharedFolderTag(forty, {std::string(30, 'a')}), std::string(30, 'a') + "-2");

    auto plain = linuxVM();
    const auto byTag = newSharedFolder("/Users/me/My Projects", plain);
    EXPECT_FALSE(byTag.guestPath);
    EXPECT_FALSE(byTag.readOnly);
    EXPECT_EQ(sharedFolderDetail(byTag), "Tag: my-projects ");
    // With cloud-init present a new folder gets a guest path equal to its host path, and the
    // detail line shows that path. Without it the guest path stays empty and the folder is
    // identified by its tag.
    auto cloud = linuxVM();
    cloud.cloudInit = CloudInitConfig{};
    auto mounted = newSharedFolder("/Users/me/src", cloud);
    EXPECT_EQ(mounted.guestPath, "/Users/me/src");
    mounted.readOnly = true;
    EXPECT_EQ(sharedFolderDetail(mounted), "At /Users/me/src in the guest (read-only)");
    auto readOnlyTag = byTag;
    readOnlyTag.readOnly = true;
    EXPECT_EQ(sharedFolderDetail(readOnlyTag), "Tag: my-projects (Read-Only)");
    EXPECT_EQ(sharedFoldersFooter(plain), "Mount inside the guest by tag.");
}

TEST(Sharing, ClipboardRule)
{
    auto config = linuxVM();
    // With no explicit choice stored, the result falls back on the older yes-or-no setting, which
    // is false here and so gives off.
    config.trustPolicy.clipboardSharing.reset();
    config.trustPolicy.clipboardSyncEnabledByDefault = false;
    EXPECT_EQ(clipboardChoice(config), ClipboardSharing::off);
    // The setter writes both fields, so that readers of either one agree: to-guest turns the
    // yes-or-no setting on, and off clears it again.
    setClipboardChoice(config, ClipboardSharing::toGuest);
    EXPECT_EQ(config.trustPolicy.clipboardSharing, ClipboardSharing::toGuest);
    EXPECT_TRUE(config.trustPolicy.clipboardSyncEnabledByDefault);
    setClipboardChoice(config, ClipboardSharing::off);
    EXPECT_FALSE(config.trustPolicy.clipboardSyncEnabledByDefault);
    EXPECT_EQ(clipboardLabel(ClipboardSharing::toGuest), "Mac to VM Only");
    EXPECT_NE(guestToolsFooter(OSKind::macOS), guestToolsFooter(OSKind::linux));
}

TEST(CloudInit, SanitizersKeysUserDataAndInstanceIDs)
{
    // Unusable characters are replaced or dropped, and a name that ends up empty gets a fallback:
    // "---" loses its hyphens and becomes "linux". The user name "root" is also swapped for the
    // fallback "dev", although it is spelled validly.
    EXPECT_EQ(CloudInitConfig::sanitizedHostname("My Web Server!"), "my-web-server");
    EXPECT_EQ(CloudInitConfig::sanitizedHostname("---"), "linux");
    EXPECT_EQ(CloudInitConfig::sanitizedUsername("9Root_User"), "root_user");
    EXPECT_EQ(CloudInitConfig::sanitizedUsername("root"), "dev");
    // While the field is typed in it shows the cleaned text without the
    // fallback; what is stored is always the cleaned name with it.
    struct Typed {
        const char* text;
        const char* shown;
        const char* stored;
    };
    // "9Root" and "Ad Min" clean up to "root" and "admin", which are shown but not stored: both
    // become "dev". Leading digits, hyphens and non-ASCII bytes are dropped. The last entry has 36
    // characters and is cut to 32.
    for (const auto& typed : {Typed{"9", "", "dev"}, Typed{"9R", "r", "r"}, Typed{"9Root", "root", "dev"},
                              Typed{"9Root_User", "root_user", "root_user"}, Typed{"", "", "dev"},
                              Typed{"Ad Min", "admin", "dev"}, Typed{"-_x-9", "_x-9", "_x-9"},
                              Typed{"\xC3\x89mile", "mile", "mile"},
                              Typed{"abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz012345",
                                    "abcdefghijklmnopqrstuvwxyz012345"}}) {
        SCOPED_TRACE(typed.text);
        EXPECT_EQ(accountNameAsTyped(typed.text), typed.shown);
        EXPECT_EQ(CloudInitConfig::sanitizedUsername(typed.text), typed.stored);
        // Cleaning the shown text must give the same stored name as cleaning the raw text. That
        // lets the field replace its content during typing without changing what gets saved.
        EXPECT_EQ(CloudInitConfig::sanitizedUsername(accountNameAsTyped(typed.text)), typed.stored);
    }
    // A trailing hyphen stays visible during typing, since "web-s" couldn't be typed if "web-"
    // lost it at once; the stored name drops it. A leading hyphen disappears immediately, and a
    // run of unusable characters such as two spaces becomes one hyphen.
    for (const auto& typed : {Typed{"web-", "web-", "web"}, Typed{"web-s", "web-s", "web-s"}, Typed{"", "", "linux"},
                              Typed{"-", "", "linux"}, Typed{"My Web Server!", "my-web-server-", "my-web-server"},
                              Typed{"a  b", "a-b", "a-b"}}) {
        SCOPED_TRACE(typed.text);
        EXPECT_EQ(hostnameAsTyped(typed.text), typed.shown);
        EXPECT_EQ(CloudInitConfig::sanitizedHostname(typed.text), typed.stored);
        EXPECT_EQ(CloudInitConfig::sanitizedHostname(hostnameAsTyped(typed.text)), typed.stored);
    }
    // Cut at 63 characters, and then of its trailing hyphens when stored.
    const std::string longName = std::string(62, 'a') + "-b" + std::string(10, 'c');
    EXPECT_EQ(hostnameAsTyped(longName), std::string(62, 'a') + "-");
    EXPECT_EQ(CloudInitConfig::sanitizedHostname(longName), std::string(62, 'a'));

    const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl me@mac";
    // Mixes CRLF and LF line ends, blank lines and surrounding spaces. Lines are trimmed and blank
    // ones dropped, but duplicates are kept, so the same key appears three times.
    const auto keys = authorizedKeyLines(key + "\r\n\r\n  " + key + "  \n\n" + key + "\r\n");
    EXPECT_EQ(keys, (std::vector<std::string>{key, key, key}));
    EXPECT_EQ(authorizedKeysWarning(keys), std::nullopt);
    // The valid first key is passed over and the warning quotes the bad line. The quote holds at
    // most 24 characters, as the next case shows, and ends in an ellipsis even when the line is
    // shorter.
    EXPECT_EQ(authorizedKeysWarning({key, "ssh-ed25519"}), "\"ssh-ed25519…\" isn't an OpenSSH public key.");
    EXPECT_EQ(authorizedKeysWarning({"ssh-rsa not*base64 comment here"}),
              "\"ssh-rsa not*base64 comme…\" isn't an OpenSSH public key.");
    EXPECT_TRUE(authorizedKeysWarning({"ssh-ed25519\tAAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"}));

    // Leading blank lines before the header are tolerated, but the header is case-sensitive. Blank
    // or absent user data gives no warning.
    EXPECT_EQ(userDataWarning(std::string("  \n#cloud-config\n")), std::nullopt);
    EXPECT_EQ(userDataWarning(std::string("#Cloud-Config\n")), std::string(kUserDataWarning));
    EXPECT_EQ(userDataWarning(std::string("\n\n")), std::nullopt);
    EXPECT_EQ(userDataWarning(std::nullopt), std::nullopt);

    // The prefix "i-" and 32 lowercase hexadecimal digits make 34 characters. The search starts at
    // position 2 to skip the prefix.
    const auto id = newInstanceID();
    EXPECT_EQ(id.size(), 34u);
    EXPECT_EQ(id.substr(0, 2), "i-");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
    EXPECT_NE(id, newInstanceID());
}

TEST(AutomaticSetup, TheFirstEditMakesTheSetupAndEmptyTextsRemoveIt)
{
    auto config = macVM();
    setMacSetupText(config, MacSetupText::fullName, "A");
    // ASSERT and not EXPECT, because the lines below dereference the optional value and must not
    // run if it is empty.
    ASSERT_TRUE(config.macProvisioning);
    EXPECT_EQ(config.macProvisioning->fullName, "A");
    EXPECT_TRUE(config.macProvisioning->logsInAutomatically);
    EXPECT_FALSE(config.macProvisioning->enablesRemoteLogin);
    // Clearing the last text removes the whole record, so an emptied form leaves no setup behind.
    setMacSetupText(config, MacSetupText::fullName, "");
    EXPECT_FALSE(config.macProvisioning);

    setMacSetupFlag(config, MacSetupFlag::enablesRemoteLogin, true);
    ASSERT_TRUE(config.macProvisioning);
    // Switching the flag back off doesn't remove the record, even though it now holds nothing but
    // defaults. A single space counts as text too, so the edit below keeps the record as well.
    setMacSetupFlag(config, MacSetupFlag::enablesRemoteLogin, false);
    EXPECT_TRUE(config.macProvisioning);
    setMacSetupText(config, MacSetupText::fullName, " ");
    EXPECT_TRUE(config.macProvisioning);
    // Reading a flag without a record gives the defaults that a new record would start with:
    // automatic login on, remote login off.
    EXPECT_TRUE(macSetupFlag(macVM(), MacSetupFlag::logsInAutomatically));
    EXPECT_FALSE(macSetupFlag(macVM(), MacSetupFlag::enablesRemoteLogin));
}

TEST(Advanced, NVRAMIsOfferedOnlyWhileNoRunnerHoldsTheStore)
{
    for (const auto state : {St::running, St::paused, St::suspending, St::installing, St::stopping})
        EXPECT_TRUE(nvramUnavailable(state)) << static_cast<int>(state);
    // Suspended is allowed here although diskEditBlockReason refuses disk edits in that state, so
    // the two checks aren't interchangeable.
    for (const auto state : {St::stopped, St::suspended, St::error}) EXPECT_FALSE(nvramUnavailable(state));
    EXPECT_FALSE(nvramUnavailable(std::nullopt));
}

TEST(Storage, DiskLinesAndReaders)
{
    auto config = macVM();
    // Built from the configuration's own size and format fields. An attached disk, below, adds the
    // read-only mark and its two policies in a fixed order.
    EXPECT_EQ(bootDiskSummary(config), "64 GB · ASIF");
    DiskAttachment disk;
    disk.fileName = "data.img";
    disk.sizeGB = 8;
    disk.format = DiskFormat::raw;
    disk.readOnly = true;
    disk.cachingPolicy = DiskCachingPolicy::cached;
    disk.synchronizationPolicy = DiskSynchronizationPolicy::none;
    EXPECT_EQ(diskSummary(disk), "8 GB · Raw (legacy) · read-only · Cached · None");

    LibraryRecord own;
    own.config = config;
    // Builds the record of a VM whose boot disk is layered on the given file of the template,
    // linked through the template's ID.
    auto clone = [&](const std::string& file) {
        LibraryRecord r;
        r.config = linuxVM();
        // Needed because linuxVM returns the same ID as the template; without a new one the clone
        // would pass for the template itself.
        r.config.id = UUID::random();
        DiskLayerStack stack;
        DiskLayerRef base;
        base.vmID = config.id;
        base.fileName = file;
        stack.bases = {base};
        stack.overlayFileName = "overlay.asif";
        r.config.bootDiskLayers = stack;
        return r;
    };
    EXPECT_EQ(bootDiskReaderCount({own}, config.id), 0);
    // The third clone names a file of the same template that isn't its current boot disk,
    // "disk.asif". It isn't counted, so three clones give 2, and the template's own record adds
    // nothing.
    EXPECT_EQ(bootDiskReaderCount({own, clone("disk.asif"), clone("disk.asif"), clone("old.asif")}, config.id), 2);
    EXPECT_EQ(bootDiskResizeHelp(1), "A VM made from this template reads its disk, so it can't be resized.");
    EXPECT_EQ(bootDiskResizeHelp(2), "2 VMs made from this template read its disk, so it can't be resized.");
    EXPECT_EQ(bootDiskResizeHelp(0), "Change the size of the boot disk");
}

TEST(Resize, GrowOnlyReasonsAndTheApplyButton)
{
    auto mac = macVM();
    auto state = bootDiskResize(mac);
    EXPECT_EQ(state.title(), "Resize Disk (disk.asif)");
    EXPECT_EQ(state.explanation(), "This disk can be grown or shrunk. Current size 64 GB.");
    // The state is a plain value: after a new size is set, the button title, canApply and the
    // message are worked out against the current 64 GB. 40 shrinks with a warning, 64 changes
    // nothing and can't be applied, and 80 grows with a hint.
    state.newSizeGB = 40;
    EXPECT_EQ(state.applyTitle(), "Shrink");
    EXPECT_TRUE(state.canApply());
    EXPECT_EQ(state.message()->first, kShrinkWarning);
    state.newSizeGB = 64;
    EXPECT_FALSE(state.canApply());
    state.newSizeGB = 80;
    EXPECT_EQ(state.applyTitle(), "Resize");
    EXPECT_EQ(state.message()->first, kGrowHint);

    auto linux = bootDiskResize(linuxVM());
    EXPECT_EQ(linux.growOnlyReason, std::string(kLinuxGrowOnly));
    // For a grow-only disk a smaller size is refused without a message; the reason is already
    // given by growOnlyReason.
    linux.newSizeGB = 40;
    EXPECT_FALSE(linux.canApply());
    EXPECT_FALSE(linux.message());
    linux.newSizeGB = 80;
    EXPECT_TRUE(linux.canApply());

    // The raw format changes the file name to "disk.img" and makes even a macOS disk grow-only,
    // which switches both the title and the button from Resize to Expand.
    auto raw = mac;
    raw.diskFormat = DiskFormat::raw;
    const auto rawState = bootDiskResize(raw);
    EXPECT_EQ(rawState.title(), "Expand Disk (disk.img)");
    EXPECT_EQ(rawState.growOnlyReason, std::string(kRawGrowOnly));
    EXPECT_EQ(rawState.applyTitle(), "Expand");

    // A layered boot disk is grown through its own top file.
    auto layered = mac;
    // The top file alone is enough to count as layered; no base is added. The resize names that
    // file, while the row in the list keeps showing "disk.asif".
    DiskLayerStack stack;
    stack.overlayFileName = "disk-overlay-2.asif";
    layered.bootDiskLayers = stack;
    const auto layeredState = bootDiskResize(layered);
    EXPECT_EQ(layeredState.growOnlyReason, std::string(kLayeredGrowOnly));
    EXPECT_EQ(layeredState.diskName, "disk-overlay-2.asif");
    EXPECT_EQ(bootDiskRowName(layered), "disk.asif");

    // Copied from the macOS state, which may both grow and shrink. The refusals therefore come
    // from the size limits, not from a grow-only rule.
    auto invalid = state;
    invalid.newSizeGB = 20000;
    EXPECT_FALSE(invalid.canApply());
    invalid.newSizeGB = 0;
    EXPECT_FALSE(invalid.canApply());
}

TEST(Images, AttachNowOnlyOnTheUSBBusWhileLive)
{
    // A new image starts on the USB bus, so the first checks vary only the run state. Moving it to
    // virtio then shows that a running VM isn't enough by itself.
    auto image = newStorageImage("/disks/data.img");
    EXPECT_TRUE(showsAttachNow(image, St::running));
    EXPECT_TRUE(showsAttachNow(image, St::paused));
    for (const auto state : {St::stopped, St::suspended, St::suspending, St::installing, St::error})
        EXPECT_FALSE(showsAttachNow(image, state));
    image.bus = StorageBus::virtio;
    EXPECT_FALSE(showsAttachNow(image, St::running));
}

TEST(Network, AdaptersNetworksAndModes)
{
    EXPECT_EQ(adapterTitle(0), "Adapter 2");
    CustomNetworkConfig lab;
    lab.name = "Lab";
    lab.mode = CustomNetworkConfig::NetworkMode::shared;
    EXPECT_EQ(customNetworkLabel(lab), "Lab (Shared (NAT))");
    lab.mode = CustomNetworkConfig::NetworkMode::hostOnly;
    EXPECT_EQ(customNetworkLabel(lab), "Lab (Host Only)");

    auto config = linuxVM();
    config.bridgedInterface = "en0";
    setPrimaryNetworkMode(config, NICConfig::Mode::bridged);
    EXPECT_TRUE(config.bridgedNetworking);
    // Leaving bridged mode clears the mode but keeps the interface name, so the earlier choice is
    // still there on switching back.
    setPrimaryNetworkMode(config, NICConfig::Mode::nat);
    EXPECT_FALSE(config.bridgedNetworking);
    EXPECT_EQ(config.bridgedInterface, "en0");

    EXPECT_FALSE(hasInvalidMACAddress(config));
    config.additionalNICs = {newNetworkAdapter(), newNetworkAdapter()};
    // Cut to three octets. The primary address and the first extra adapter stay valid, which shows
    // that a single bad address is enough.
    config.additionalNICs[1].macAddress = "02:00:5e";
    EXPECT_TRUE(hasInvalidMACAddress(config));
    EXPECT_FALSE(hasInvalidMACAddress(std::nullopt));

    config.additionalNICs[0].mode = NICConfig::Mode::bridged;
    // Index 0 is the primary adapter, so 1 refers to additionalNICs[0]. Bridged without an
    // interface is reported as it is, with the name empty. An index past the end, such as 9, gives
    // NAT and no failure.
    const auto selection = nicAttachmentSelection(config, 1);
    EXPECT_EQ(selection.mode, NICConfig::Mode::bridged);
    EXPECT_FALSE(selection.bridgedInterface);
    EXPECT_EQ(nicAttachmentSelection(config, 0).mode, NICConfig::Mode::nat);
    EXPECT_EQ(nicAttachmentSelection(config, 9).mode, NICConfig::Mode::nat);
}

// The interfaces a save asks the administrator to allow: every adapter
// bridged to a named interface, each name once; a name kept while the adapter
// is in another mode is no bridge.
TEST(Network, TheBridgedInterfacesOfAConfiguration)
{
    struct Case {
        const char* name;
        NICConfig::Mode primary;
        std::optional<std::string> primaryInterface;
        std::vector<std::pair<NICConfig::Mode, std::optional<std::string>>> others;
        std::vector<std::string> expected;
    };
    using M = NICConfig::Mode;
    // An empty string counts as no interface, just like an absent one. Names come out in adapter
    // order and aren't sorted, hence en0, en2, en1, and a repeated name keeps its first position.
    const Case cases[] = {
        {"NAT only", M::nat, std::nullopt, {}, {}},
        {"a kept name under NAT", M::nat, "en0", {{M::vmnet, "en1"}}, {}},
        {"the primary", M::bridged, "en0", {}, {"en0"}},
        {"bridged to nothing yet", M::bridged, std::nullopt, {{M::bridged, ""}}, {}},
        {"primary, then the others", M::bridged, "en0", {{M::bridged, "en2"}, {M::nat, "en3"}, {M::bridged, "en1"}},
         {"en0", "en2", "en1"}},
        {"each once", M::bridged, "en0", {{M::bridged, "en0"}, {M::bridged, "en1"}, {M::bridged, "en1"}}, {"en0", "en1"}},
        {"another adapter only", M::vmnet, "en0", {{M::bridged, "eth1"}}, {"eth1"}},
    };
    for (const auto& c : cases) {
        auto config = linuxVM();
        config.bridgedInterface = c.primaryInterface;
        // The primary adapter's mode goes through the setter, whereas the additional adapters
        // below have a mode field of their own. The interface name is set regardless of the mode,
        // which is what the kept-name cases need.
        setPrimaryNetworkMode(config, c.primary);
        for (const auto& [mode, interface] : c.others) {
            auto nic = newNetworkAdapter();
            nic.mode = mode;
            nic.bridgedInterface = interface;
            config.additionalNICs.push_back(nic);
        }
        EXPECT_EQ(bridgedInterfacesOf(config), c.expected) << c.name;
    }
}

TEST(Forwards, TheNewRowsChecksAndMessages)
{
    auto config = linuxVM();
    // The untouched fields already describe a valid forward for SSH from host port 2222 to guest
    // port 22, so the row can be added at once.
    NewForwardFields fields;
    std::optional<VMConfig> draft = config;
    EXPECT_TRUE(canAddForward(draft, fields));
    EXPECT_EQ(newForwardMessage(draft, fields), std::nullopt);

    auto forward = *forwardFromFields(fields);
    EXPECT_EQ(forward.name, "SSH");
    EXPECT_EQ(forward.hostAddress, "127.0.0.1");
    EXPECT_EQ(forward.hostPort, 2222);
    EXPECT_EQ(forward.guestPort, 22);
    EXPECT_TRUE(forward.enabled);
    EXPECT_EQ(forward.source, PortForwardConfig::Source::manual);
    EXPECT_FALSE(forward.proto);
    EXPECT_EQ(forwardSummary(forward), "127.0.0.1:2222 -> guest:22");
    draft->portForwards = {forward};

    // Matches the existing forward on the loopback address: the host name is resolved to it
    // without regard to case before the comparison.
    fields.hostAddress = "LocalHost";
    EXPECT_TRUE(hostPortInUse(draft, "LocalHost", 2222));
    EXPECT_FALSE(canAddForward(draft, fields));
    EXPECT_EQ(newForwardMessage(draft, fields), "Host port 2222 is already forwarded on this VM.");
    // The sign is accepted and the text is read as the number 2222. The conflict is found on the
    // number, not on the typed text, and the message shows the number.
    fields.hostPort = "+2222";
    EXPECT_EQ(newForwardMessage(draft, fields), "Host port 2222 is already forwarded on this VM.");
    // Two different specific addresses can share a port, and a disabled forward doesn't occupy
    // one. A wildcard conflicts with any address, whether it is on the existing forward or on the
    // new one, and the IPv6 wildcard also conflicts with an IPv4 address.
    EXPECT_FALSE(hostPortInUse(draft, "192.168.1.5", 2222));
    draft->portForwards[0].enabled = false;
    EXPECT_FALSE(hostPortInUse(draft, "127.0.0.1", 2222));
    draft->portForwards[0].enabled = true;
    draft->portForwards[0].hostAddress = "0.0.0.0";
    EXPECT_TRUE(hostPortInUse(draft, "192.168.1.5", 2222));
    draft->portForwards[0].hostAddress = "192.168.1.9";
    EXPECT_TRUE(hostPortInUse(draft, "::", 2222));

    NewForwardFields wild;
    wild.hostAddress = "0.0.0.0";
    wild.hostPort = "8080";
    // Has no forwards, so no port conflict can take the place of the messages checked below.
    std::optional<VMConfig> empty = config;
    EXPECT_EQ(newForwardMessage(empty, wild),
              "0.0.0.0 publishes the guest port to every device on your network, not just this Mac.");
    EXPECT_TRUE(newForwardMessageIsWarning(empty, wild));
    // Without a guest port the row isn't complete, and the wildcard host no longer counts as a
    // warning.
    wild.guestPort = "";
    EXPECT_FALSE(newForwardMessageIsWarning(empty, wild));

    NewForwardFields word;
    word.hostAddress = "example";
    EXPECT_EQ(newForwardMessage(empty, word), "Host must be an IP address of this Mac (127.0.0.1 is the safe default) "
                                              "or 0.0.0.0 for every interface.");
    // 0 and 65536 lie just outside the range 1 to 65535; the rest aren't whole numbers. A bad port
    // only disables adding and gives no message.
    for (const char* port : {"0", "65536", "80.5", "1 000", "abc"}) {
        NewForwardFields bad;
        bad.hostPort = port;
        EXPECT_FALSE(canAddForward(empty, bad)) << port;
        EXPECT_EQ(newForwardMessage(empty, bad), std::nullopt) << port;
    }

    PortForwardConfig row = forward;
    row.hostAddress = "";
    EXPECT_EQ(forwardNotice(row)->first, kInvalidHostNotice);
    // The IPv6 wildcard written out in full. It is recognised by its value, so the notice is still
    // flagged as a warning.
    row.hostAddress = "0:0:0:0:0:0:0:0";
    EXPECT_TRUE(forwardNotice(row)->second);
}

TEST(Save, EnablingNormalisationAndThePreview)
{
    auto loaded = linuxVM();
    auto draft = loaded;
    // Saving needs a difference from the loaded configuration, so an unchanged draft is refused.
    // The steps below then differ but fail on one field at a time: first a name of whitespace
    // only, then an empty MAC address.
    EXPECT_FALSE(canSave(draft, loaded));
    draft.name = " \t ";
    EXPECT_FALSE(canSave(draft, loaded));
    draft.name = "Debian 2";
    EXPECT_TRUE(canSave(draft, loaded));
    draft.macAddress = "";
    EXPECT_FALSE(canSave(draft, loaded));

    auto policy = linuxVM();
    policy.trustPolicy.requireApprovalForGuestFiles = false;
    policy.trustPolicy.requireApprovalForGuestURLs = false;
    policy.trustPolicy.requireApprovalForAutoPortForwarding = false;
    policy.trustPolicy.clipboardSyncEnabledByDefault = false;
    // The three approval settings are forced back on whatever the draft says. Clipboard sync stays
    // off, because that one is a real choice of the user.
    const auto normal = normalizedForSave(policy);
    EXPECT_TRUE(normal.trustPolicy.requireApprovalForGuestFiles);
    EXPECT_TRUE(normal.trustPolicy.requireApprovalForGuestURLs);
    EXPECT_TRUE(normal.trustPolicy.requireApprovalForAutoPortForwarding);
    EXPECT_FALSE(normal.trustPolicy.clipboardSyncEnabledByDefault);

    ConfigMutationImpact impact;
    impact.liveAppliedFields = {"Port forwards", "Trust policy", "Notes"};
    impact.restartRequiredFields = {"Memory"};
    const auto running = changeImpactSummary(impact, false);
    // Stops the test here on a wrong count, since the lines below index into the list.
    ASSERT_EQ(running.size(), 2u);
    EXPECT_EQ(running[0].text, "Applies now: Port forwards, Trust policy, Notes");
    EXPECT_EQ(running[1].text, "At next start: Memory");
    EXPECT_TRUE(running[1].restart);
    // The flag says that the VM is suspended. The live fields are now split: Notes applies at
    // once, while port forwards and the trust policy wait for the resume. That turns two lines
    // into three, and the restart line gets a longer text because the saved session keeps the
    // previous settings.
    const auto suspended = changeImpactSummary(impact, true);
    ASSERT_EQ(suspended.size(), 3u);
    EXPECT_EQ(suspended[0].text, "Applies now: Notes");
    EXPECT_EQ(suspended[1].text, "Applies when it resumes: Port forwards, Trust policy");
    EXPECT_EQ(suspended[2].text, "The saved session resumes with the previous settings. Once the VM is shut down and "
                                 "started again: Memory");
}

}  // namespace
}  // namespace corvane::app
