// The new-VM sheet's state and rules: the defaults, the changes of system
// and source, the suggested name and icons, what the form shows per state,
// the sliders, the installer picker and the appearance step.
#include "app/create/create_sheet_test_fixture.h"

namespace corvane::app {
namespace {

using namespace create_testing;
using Source = CreateVMSheetModel::LinuxSource;

// The starting values are pinned because later rules work from them: the name "Linux VM" is one
// that a change of system may replace, the disk of 32 GB is what applyPendingSelection raises to
// 64, and 4 GB of memory is what the switch to macOS raises.
TEST_F(CreateSheetTest, StartsAsALinuxCloudImageVM)
{
    auto sheet = makeSheet();
    EXPECT_EQ(sheet->name(), "Linux VM");
    EXPECT_EQ(sheet->os(), OSKind::linux);
    EXPECT_EQ(sheet->cpuCount(), 4);
    EXPECT_EQ(sheet->memoryGB(), 4);
    EXPECT_EQ(sheet->diskGB(), 32);
    EXPECT_EQ(sheet->diskFormat(), DiskFormat::asif);
    EXPECT_EQ(sheet->linuxSource(), Source::cloudImage);
    EXPECT_EQ(sheet->provisionFullName(), "Mac");
    EXPECT_EQ(sheet->provisionUsername(), "mac");
    EXPECT_TRUE(sheet->provisionAutoLogin());
    EXPECT_TRUE(sheet->provisionRemoteLogin());
    EXPECT_FALSE(sheet->nameEdited());
    EXPECT_TRUE(sheet->usesCloudImage());
    EXPECT_EQ(sheet->cloudForm().image(), "ubuntu-26.04");

    // The stored account name is read when a sheet is made, so a second sheet is built after the
    // write to see "builder" instead of the default "mac".
    defaults.setString(kLastProvisionUsernameKey, "builder");
    EXPECT_EQ(makeSheet()->provisionUsername(), "builder");
}

TEST_F(CreateSheetTest, ASmallHostStartsInsideTheSliders)
{
    // 2 processors and 5 GiB: the CPU slider ends at 2, memory at 3.
    auto sheet = makeSheet(testHost(2, 5));
    // The default of 4 processors is cut to the 2 the host has, and the default 4 GB to 5 - 2 = 3,
    // since the memory slider ends 2 GB below the host's memory.
    EXPECT_EQ(sheet->cpuCount(), 2);
    EXPECT_EQ(sheet->memoryGB(), 3);
    // The submission sends the same numbers the sliders show; memory goes out in megabytes, 3 *
    // 1024 = 3072.
    EXPECT_EQ(sheet->derivedValues().cpuCount, 2);
    EXPECT_EQ(sheet->derivedValues().memoryMB, 3u * 1024);
}

// Follows one untouched sheet from a suggestion without a list, through the list's arrival and a
// clash of names, to a typed name that ends the suggestions.
TEST_F(CreateSheetTest, SuggestsANameFromTheImagesFamily)
{
    // With no list set yet there is no family to name the VM after, so the suggestion falls back
    // to "linux-dev". The same call raises the disk from 32 to 64 GB for a cloud image.
    auto sheet = makeSheet();
    sheet->applyPendingSelection();
    EXPECT_EQ(sheet->name(), "linux-dev");
    EXPECT_EQ(sheet->diskGB(), 64);

    // The list arriving renames an untouched sheet.
    setCatalogue({catalogEntry("ubuntu-26.04", "Ubuntu 26.04", "ubuntu")});
    // Nothing was called on the sheet here: the change reaches it through its observer on the
    // library. The earlier "linux-dev" was suggested, not typed, so it may be replaced.
    EXPECT_EQ(sheet->name(), "ubuntu-dev");
    EXPECT_EQ(sheet->iconName(), std::optional<std::string>("ubuntu"));

    // Taken names are compared without regard to case: "Ubuntu-Dev" blocks "ubuntu-dev", the
    // second record blocks "ubuntu-dev-2", and the first free number is 3.
    library->setRecords({recordNamed("Ubuntu-Dev"), recordNamed("ubuntu-dev-2")});
    sheet->suggestName();
    EXPECT_EQ(sheet->name(), "ubuntu-dev-3");

    // A typed name stays.
    sheet->editName("Build box");
    // Choosing another image would normally suggest a name of the debian family; the edit above
    // has marked the name as the user's own, so it survives.
    sheet->cloudForm().setImage("debian-13");
    EXPECT_EQ(sheet->name(), "Build box");
}

// Switching to macOS lifts a small disk and small memory to what that system wants, but never
// beyond the memory slider's end.
TEST_F(CreateSheetTest, SwitchingToMacOSRaisesItsMinimums)
{
    struct Case {
        std::uint64_t memoryGiB;
        double memory;
    };
    // macOS asks for 8 GB, capped at the host's memory less 2 and never below 1. With 16 GiB the
    // cap is 14 and 8 stands; with 8 GiB the cap gives 6; with 2 GiB the difference is 0, so the
    // floor of 1 applies.
    for (const Case& c : {Case{16, 8}, Case{8, 6}, Case{2, 1}}) {
        auto sheet = makeSheet(testHost(8, c.memoryGiB));
        // The small host's memory starts at its slider's end.
        sheet->setMemoryGB(std::min(4.0, sheet->memoryUpperBound()));
        sheet->setOS(OSKind::macOS);
        EXPECT_EQ(sheet->name(), "macOS VM");
        EXPECT_EQ(sheet->diskGB(), 64);
        EXPECT_EQ(sheet->memoryGB(), c.memory) << c.memoryGiB;
        EXPECT_EQ(sheet->cpuCount(), 4);
        EXPECT_EQ(sheet->iconName(), std::optional<std::string>("macos"));
        EXPECT_EQ(sheet->createButtonTitle(), "Create & Install");
    }
}

// A change of system swaps one default name for the other and leaves a different typed name alone
// in both directions.
TEST_F(CreateSheetTest, NamesFollowTheSystemUnlessTyped)
{
    auto sheet = makeSheet();
    sheet->editName("Build box");
    sheet->setOS(OSKind::macOS);
    EXPECT_EQ(sheet->name(), "Build box");
    sheet->setOS(OSKind::linux);
    EXPECT_EQ(sheet->name(), "Build box");

    // A default name counts as untouched even when it was typed: editName marks it as edited, yet
    // the switch still replaces it. The rule therefore looks at the text, not only at the
    // nameEdited flag.
    sheet->editName("Linux VM");
    sheet->setOS(OSKind::macOS);
    EXPECT_EQ(sheet->name(), "macOS VM");
    sheet->editName("macOS VM");
    sheet->setOS(OSKind::linux);
    EXPECT_EQ(sheet->name(), "Linux VM");
}

// The icon is derived from the installer's file name until the user picks one; a change of system
// then drops that pick and starts over.
TEST_F(CreateSheetTest, IconsFollowTheInstallerUntilPickedByHand)
{
    auto sheet = makeSheet();
    sheet->setLinuxSource(Source::installer);
    sheet->setInstallerPath("/isos/debian-13-arm64-netinst.iso");
    EXPECT_EQ(sheet->iconName(), std::optional<std::string>("debian"));
    // A file name that matches no icon resets to the generic "linux" instead of keeping "debian"
    // from the previous path, which would show the wrong system.
    sheet->setInstallerPath("/isos/fedora-40.iso");
    EXPECT_EQ(sheet->iconName(), std::optional<std::string>("linux"));

    // From here the same debian path that set the icon above has no effect, because the pick has
    // set iconManuallySet.
    sheet->pickIcon("ubuntu");
    sheet->setInstallerPath("/isos/debian-13-arm64-netinst.iso");
    EXPECT_EQ(sheet->iconName(), std::optional<std::string>("ubuntu"));
    // The pick belonged to the Linux guest. Switching to macOS sets that system's icon and clears
    // the flag, so automatic icons work again afterwards.
    sheet->setOS(OSKind::macOS);
    EXPECT_EQ(sheet->iconName(), std::optional<std::string>("macos"));
    EXPECT_FALSE(sheet->iconManuallySet());
}

TEST_F(CreateSheetTest, CloudImageIconsComeFromTheImage)
{
    // The template in the second list refers to "debian-13", which is left out of the catalogue on
    // purpose, so looking it up has to fail.
    setCatalogue({catalogEntry("ubuntu-26.04", "Ubuntu 26.04", "ubuntu"),
                  catalogEntry("fedora-42", "Fedora 42", "fedora")},
                 {cloudTemplate("T-DEB", "My image", "debian-13")});
    auto sheet = makeSheet();
    // Fedora is in the catalogue but gets the generic icon, so being listed isn't enough to have
    // an icon of one's own.
    sheet->cloudForm().setImage("fedora-42");
    EXPECT_EQ(sheet->iconName(), std::optional<std::string>("linux"));
    sheet->cloudForm().setImage("T-DEB");  // the template's catalogue id names no entry; its name names nothing
    EXPECT_EQ(sheet->iconName(), std::optional<std::string>("linux"));
    sheet->cloudForm().setImage("ubuntu-26.04");
    EXPECT_EQ(sheet->iconName(), std::optional<std::string>("ubuntu"));
    sheet->cloudForm().setImage("");  // an own file keeps the icon
    EXPECT_EQ(sheet->iconName(), std::optional<std::string>("ubuntu"));
    // A pick by hand outranks the image as well: fedora-42 gave "linux" above and now changes
    // nothing.
    sheet->pickIcon("debian");
    sheet->cloudForm().setImage("fedora-42");
    EXPECT_EQ(sheet->iconName(), std::optional<std::string>("debian"));
}

TEST_F(CreateSheetTest, TemplatesMatchTheSystemAndAreForgottenWithIt)
{
    // Four records, of which one fits a Linux sheet: the cloud-made template is left out because
    // its config carries a cloudImage, the Mac one because of its system, and the plain VM because
    // it isn't a template.
    auto linuxTemplate = recordNamed("Base box", OSKind::linux, true);
    auto cloudMade = recordNamed("Cloud base", OSKind::linux, true);
    cloudMade.config.cloudImage = CloudImageSource{};
    auto macTemplate = recordNamed("Mac base", OSKind::macOS, true);
    library->setRecords({linuxTemplate, cloudMade, macTemplate, recordNamed("Plain VM")});
    auto sheet = makeSheet();

    ASSERT_EQ(sheet->matchingTemplates().size(), 1u);
    EXPECT_EQ(sheet->matchingTemplates()[0].config.name, "Base box");
    EXPECT_EQ(sheet->linuxSourceChoices(), (std::vector<Source>{Source::cloudImage, Source::installer, Source::templateCopy}));

    // Choosing the template source also selects the first matching template, so the sheet is never
    // left on that source without one while a match exists.
    sheet->setLinuxSource(Source::templateCopy);
    EXPECT_EQ(sheet->templateID(), linuxTemplate.config.id);
    EXPECT_EQ(sheet->createButtonTitle(), "Create");
    // A template of the old system can't be used for the new one, so the id is cleared on each
    // switch and doesn't return on the way back. The source itself stays on templateCopy, and with
    // no template chosen the form falls back to the installer disc section.
    sheet->setOS(OSKind::macOS);
    EXPECT_EQ(sheet->templateID(), std::nullopt);
    sheet->setOS(OSKind::linux);
    EXPECT_EQ(sheet->templateID(), std::nullopt);
    EXPECT_EQ(sheet->linuxSource(), Source::templateCopy);
    EXPECT_TRUE(sheet->sections().installerDisc);

    sheet->setOS(OSKind::macOS);
    ASSERT_EQ(sheet->matchingTemplates().size(), 1u);
    // On macOS the template is chosen by id alone. It is enough to create a VM although neither an
    // installer nor a restore image is set.
    sheet->setTemplateID(macTemplate.config.id);
    EXPECT_EQ(sheet->createButtonTitle(), "Create");
    EXPECT_TRUE(sheet->canCreate());
}

TEST_F(CreateSheetTest, CanCreate)
{
    auto sheet = makeSheet();
    // The name is trimmed before it is tested, so spaces alone count as empty.
    sheet->editName("   ");
    EXPECT_FALSE(sheet->canCreate());
    sheet->editName("Box");
    EXPECT_TRUE(sheet->canCreate());  // a cloud image with nothing to complain about

    sheet->cloudForm().discoverKeys();  // discovery runs until the main queue hands back its result
    EXPECT_FALSE(sheet->canCreate());
    ASSERT_TRUE(runUntil([&] { return !sheet->cloudForm().discoveringKeys(); }));
    EXPECT_TRUE(sheet->canCreate());
    // Text that isn't a key blocks a cloud image, since the form's complaint counts for that
    // source.
    sheet->cloudForm().setExtraKeys("not a key");
    EXPECT_FALSE(sheet->canCreate());

    // The bad key is still in the form, but an installer VM doesn't use it, so it no longer
    // blocks.
    sheet->setLinuxSource(Source::installer);
    EXPECT_TRUE(sheet->canCreate());  // an empty disk

    // macOS has no counterpart to the empty disk: without a restore image, a catalogue installer
    // or a template there is nothing to install. The two steps below show that a file alone or an
    // installer alone is enough.
    sheet->setOS(OSKind::macOS);
    EXPECT_FALSE(sheet->canCreate());
    EXPECT_FALSE(sheet->createButtonEnabled());
    sheet->setIPSWPath("/restore/UniversalMac.ipsw");
    EXPECT_TRUE(sheet->canCreate());
    sheet->setIPSWPath("");
    sheet->setMacOSInstaller("macos-27");
    EXPECT_TRUE(sheet->canCreate());
}

TEST_F(CreateSheetTest, SectionsFollowTheState)
{
    auto sheet = makeSheet();
    // The structs are compared whole and their fields start false, so a section that appears where
    // it shouldn't fails the test just as a lacking one does.
    CreateSheetSections linuxCloud;
    linuxCloud.cloudImageSource = linuxCloud.resources = linuxCloud.nestedVirtualization = linuxCloud.icon =
        linuxCloud.cloudImageOptions = true;
    EXPECT_EQ(sheet->sections(), linuxCloud);

    sheet->setOS(OSKind::macOS);
    // Compared with Linux, macOS gains the installer and the further options and loses nested
    // virtualization and the icon choice, since its icon is fixed.
    CreateSheetSections macOS;
    macOS.macOSInstaller = macOS.resources = macOS.moreOptions = true;
    EXPECT_EQ(sheet->sections(), macOS);

    sheet->setOS(OSKind::linux);
    sheet->setLinuxSource(Source::installer);
    CreateSheetSections disc;
    disc.installerDisc = disc.resources = disc.nestedVirtualization = disc.icon = true;
    EXPECT_EQ(sheet->sections(), disc);

    auto base = recordNamed("Base box", OSKind::linux, true);
    library->setRecords({base});
    // The location section needs a real choice: it was absent above and appears once the library
    // has two locations.
    StorageLocation second;
    second.id = UUID::random();
    second.name = "External";
    library->setStorageLocations({StorageLocation{}, second});
    sheet->setLinuxSource(Source::templateCopy);
    // A copy shows no sliders and no nested virtualization switch, unlike the other two Linux
    // sources.
    CreateSheetSections copy;
    copy.templateSection = copy.location = copy.icon = true;
    EXPECT_EQ(sheet->sections(), copy);
}

TEST_F(CreateSheetTest, SlidersAndTheirTexts)
{
    auto sheet = makeSheet(testHost(8, 16));
    const auto sliders = sheet->resourceSliders();
    ASSERT_EQ(sliders.size(), 3u);
    EXPECT_EQ(sliders[0].label, "CPU");
    EXPECT_EQ(sliders[0].lower, 1);
    EXPECT_EQ(sliders[0].upper, 8);
    EXPECT_EQ(sliders[0].valueText, "4 vCPU");
    // Memory ends 2 GB below the host's: 16 - 2 = 14.
    EXPECT_EQ(sliders[1].upper, 14);
    EXPECT_EQ(sliders[1].valueText, "4 GB");
    EXPECT_EQ(sliders[2].lower, 8);
    EXPECT_EQ(sliders[2].upper, 512);
    EXPECT_EQ(sliders[2].step, 8);
    sheet->setDiskGB(64);
    EXPECT_EQ(sheet->resourceSliders()[2].valueText, "64 GB");

    // 3 - 2 = 1 is the smallest end the slider can have, equal to its lower bound.
    EXPECT_EQ(makeSheet(testHost(8, 3))->memoryUpperBound(), 1);
    EXPECT_EQ(sheet->nestedVirtualizationNote(), "Needs an M3 or later.");
    auto able = testHost();
    able.nestedVirtualizationSupported = true;
    auto nested = makeSheet(able);
    // Nested virtualization comes on when the sheet appears, not when it is made, and only on a
    // host that supports it; the unsupported host below stays off after the same call.
    nested->applyPendingSelection();
    EXPECT_TRUE(nested->nestedVirtualization());
    EXPECT_EQ(nested->nestedVirtualizationNote(), "Lets the guest run KVM: virtual machines and Docker-in-VM inside this VM.");
    sheet->applyPendingSelection();
    EXPECT_FALSE(sheet->nestedVirtualization());
}

TEST_F(CreateSheetTest, InstallerPickerAndFooters)
{
    // The last argument lists the installers already on disk. Only "macos-26" is, so "macos-27"
    // gets the down arrow in its title, and the ubuntu entry is filtered out as not being macOS.
    setCatalogue({catalogEntry("macos-26", "macOS 26 Tahoe", "macos", "macos"),
                  catalogEntry("ubuntu-26.04", "Ubuntu 26.04", "ubuntu"),
                  catalogEntry("macos-27", "macOS 27", "macos", "macos")},
                 {}, std::vector<std::string>{"macos-26"});
    auto sheet = makeSheet();
    sheet->setOS(OSKind::macOS);
    using Kind = InstallerPickerItem::Kind;
    EXPECT_EQ(sheet->installerPickerItems(), (std::vector<InstallerPickerItem>{
                                                 {Kind::installer, "macOS 26 Tahoe", "macos-26"},
                                                 {Kind::installer, "macOS 27  \u2193", "macos-27"},
                                                 {Kind::divider, "", ""},
                                                 {Kind::ipswFile, "IPSW File\u2026", ""},
                                             }));
    const std::string restore = "Apple's macOS restore image. Installation starts right after the VM is created.";
    EXPECT_EQ(sheet->installerFooter(), restore);
    // Picks the first macOS entry in catalogue order. It is already downloaded, so the footer
    // stays the same as with nothing chosen.
    sheet->preselectInstallerChoice();
    EXPECT_EQ(sheet->macOSInstaller(), "macos-26");
    EXPECT_EQ(sheet->installerFooter(), restore);
    sheet->setMacOSInstaller("macos-27");
    EXPECT_EQ(sheet->installerFooter(),
              "\u2193 Downloaded from Apple first (about 18 GB, checked against its SHA-256) and kept for next time; then "
              "installed.");
    // A choice made is never replaced.
    sheet->preselectInstallerChoice();
    EXPECT_EQ(sheet->macOSInstaller(), "macos-27");

    // Without a list there are no installers to separate, so the divider goes too and the file
    // item is left alone.
    library->setCloudImages(std::nullopt);
    EXPECT_EQ(sheet->installerPickerItems(), (std::vector<InstallerPickerItem>{{Kind::ipswFile, "IPSW File\u2026", ""}}));
}

TEST_F(CreateSheetTest, PreselectionWaitsForTheList)
{
    CloudImagesPayload images;
    images.catalog = {catalogEntry("macos-27", "macOS 27", "macos", "macos")};
    // The library has no list in this test, so the task must ask the service for one before it can
    // choose; the count of one request below confirms that it did.
    service.answer("cloudImages", Answer::payload(images));
    auto sheet = makeSheet();
    sheet->setOS(OSKind::macOS);
    run(preselectInstaller(sheet));
    EXPECT_EQ(sheet->macOSInstaller(), "macos-27");
    EXPECT_EQ(service.received("cloudImages").size(), 1u);

    // A file handed over is kept.
    auto other = makeSheet();
    // The same preset carries either a catalogue id or a path. This one is a path, so it lands in
    // ipswPath, and the preselection that follows must not put an installer beside it.
    library->setCreateSheetMacOSInstaller("/restore/UniversalMac.ipsw");
    other->applyPendingSelection();
    run(preselectInstaller(other));
    EXPECT_EQ(other->macOSInstaller(), "");
    EXPECT_EQ(other->ipswPath(), "/restore/UniversalMac.ipsw");
    EXPECT_EQ(library->createSheetMacOSInstaller(), std::nullopt);
}

TEST_F(CreateSheetTest, PendingSelections)
{
    auto sheet = makeSheet();
    // A preset installer implies the system, so the sheet switches to macOS by itself, and an id
    // goes to macOSInstaller rather than ipswPath.
    library->setCreateSheetMacOSInstaller("macos-27");
    sheet->applyPendingSelection();
    EXPECT_EQ(sheet->os(), OSKind::macOS);
    EXPECT_EQ(sheet->macOSInstaller(), "macos-27");
    EXPECT_EQ(sheet->ipswPath(), "");

    auto image = makeSheet();
    // The raise to 64 GB is a minimum, not an assignment: 32 would become 64, but 128 stays. The
    // preset image is cleared once taken, so the next sheet doesn't inherit it.
    image->setDiskGB(128);
    library->setCreateSheetImage("T-1");
    image->applyPendingSelection();
    EXPECT_EQ(library->createSheetImage(), std::nullopt);
    EXPECT_EQ(image->cloudForm().image(), "T-1");
    EXPECT_EQ(image->diskGB(), 128);
}

TEST_F(CreateSheetTest, AutomaticSetupWarning)
{
    auto sheet = makeSheet();
    sheet->setOS(OSKind::macOS);
    // An account name of spaces means no automatic setup, so the empty password isn't complained
    // about. " mac " is trimmed to a real name and brings the complaint, which a password then
    // settles.
    sheet->setProvisionUsername("   ");
    EXPECT_EQ(sheet->automaticSetupWarning(), std::nullopt);
    sheet->setProvisionUsername(" mac ");
    EXPECT_EQ(sheet->automaticSetupWarning(), std::optional<std::string>("The guest account needs a password."));
    sheet->setProvisionPassword("secret");
    EXPECT_EQ(sheet->automaticSetupWarning(), std::nullopt);
}

}  // namespace
}  // namespace corvane::app
