/*
 * Pins the preflight's sentences word for word, and their order, for VMs whose bundles are real
 * folders in a temporary home. The library, the custom networks, the host's interfaces and the
 * access check come from the fixture's seams, so the host's own state doesn't decide a result. A
 * test changes the configuration, the bundle's files or a seam, then calls `issues` or `refusal`;
 * both build a new StartPreflight from the seams as they stand at that moment.
 */
#include "service/core/start_preflight.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/json_coding.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/service_error.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

// The one custom network the fixture's seam knows. Any other id, such as a random one, counts as
// deleted.
const UUID kNetwork = *UUID::parse("11111111-2222-4333-8444-555555555555");

class StartPreflightTest : public ::testing::Test {
protected:
    // The lambdas that capture `this` read `library_` and `notWritable_` when called, so a test
    // can fill them after construction. `library_` starts empty: `vm_` reaches the preflight by
    // being passed in, not through the scan.
    StartPreflightTest() {
        vm_ = makeVM("Web", "Web.corvanevm");
        seams_.scan = [this] { return std::optional(library_); };
        seams_.customNetworkIDs = [] { return std::optional(std::set<UUID>{kNetwork}); };
        seams_.hostInterfaceNames = [] { return std::set<std::string>{"en0", "lo0"}; };
        // Stands in for ::access, which would let a superuser write these files. Refusal goes by
        // file name alone, in any folder, and just for a mode equal to W_OK; reads are granted for
        // every path.
        seams_.accessible = [this](const fs::path& path, int mode) {
            return !(mode == W_OK && notWritable_.contains(path.filename().string()));
        };
    }

    // Leaves a VM with nothing to report: a bundle folder on disk holding a one-byte disk.img, the
    // boot disk's name under the default format. The item isn't put into `library_`; a test that
    // needs it found as a layer's owner does that itself.
    LibraryItem makeVM(const std::string& name, const std::string& folder) {
        LibraryItem item;
        item.config.id = UUID::random();
        item.config.name = name;
        item.bundle = home_.supportDirectory() / folder;
        fs::create_directories(item.bundle);
        touch(item.bundle / "disk.img");
        return item;
    }
    static void touch(const fs::path& path) { std::ofstream(path) << "x"; }

    std::vector<std::string> issues() const { return StartPreflight(seams_).startPreflightIssues(vm_); }
    std::string refusal() const {
        try {
            StartPreflight(seams_).requireStartable(vm_);
        } catch (const ServiceError& error) {
            return error.localizedDescription();
        }
        return "";
    }

    testing::TempHome home_;
    LibraryItem vm_;
    std::vector<LibraryItem> library_;
    std::set<std::string> notWritable_;
    PreflightSeams seams_;
};

TEST_F(StartPreflightTest, CleanVMStarts) {
    EXPECT_TRUE(issues().empty());
    EXPECT_EQ(refusal(), "");
}

TEST_F(StartPreflightTest, RefusalTextForOneAndForSeveralIssues) {
    DiskAttachment disk;
    disk.fileName = "data.img";
    vm_.config.additionalDisks = {disk};
    EXPECT_EQ(refusal(),
              "\"Web\" can't start yet.\nAdditional disk \"data.img\" is missing. Remove it in VM Settings → Storage "
              "or restore the file.");
    // Added to the same VM, so the missing disk stays and comes first. With two issues each one
    // gets a bullet, where the single one above stood bare.
    vm_.config.installerPath = "/nowhere/install.iso";
    EXPECT_EQ(refusal(),
              "\"Web\" can't start yet.\n• Additional disk \"data.img\" is missing. Remove it in VM Settings → "
              "Storage or restore the file.\n• Installer image /nowhere/install.iso is missing. Eject it in VM "
              "Settings → Storage or restore the file.");
}

TEST_F(StartPreflightTest, PathChecks) {
    const auto folder = home_.supportDirectory() / "shared";
    fs::create_directories(folder);
    fs::create_directories(vm_.bundle / "dir.img");
    touch(vm_.bundle / "ro.img");
    touch(vm_.bundle / "rw.img");
    touch(home_.supportDirectory() / "file-not-folder");
    // Both files refuse writing, yet one is reported: ro.img is attached read-only, so it needs no
    // write access, while rw.img does.
    notWritable_ = {"ro.img", "rw.img"};
    DiskAttachment dir, ro, rw;
    dir.fileName = "dir.img";
    ro.fileName = "ro.img";
    ro.readOnly = true;
    rw.fileName = "rw.img";
    vm_.config.additionalDisks = {dir, ro, rw};
    // The boot disk's expected name becomes disk.asif, and the bundle has just the disk.img from
    // makeVM, which gives the first sentence.
    vm_.config.diskFormat = DiskFormat::asif;
    SharedFolder ok, notFolder;
    ok.hostPath = folder.string();
    notFolder.hostPath = (home_.supportDirectory() / "file-not-folder").string();
    vm_.config.sharedFolders = {ok, notFolder};
    EXPECT_EQ(issues(), (std::vector<std::string>{
                            "The boot disk \"disk.asif\" is missing.",
                            "Additional disk \"dir.img\" is a folder. Remove it in VM Settings → Storage or restore "
                            "the file.",
                            "Additional disk \"rw.img\" is read-only, but the VM needs to write to it. Fix its "
                            "permissions or mark it read-only in VM Settings.",
                            "Shared folder " + notFolder.hostPath +
                                " is not a folder. Remove it in VM Settings → Sharing.",
                        }));
    // The folder exists, so the check gets as far as reading it. The hint passed in doesn't show
    // up in the result: a permission problem carries its own advice.
    seams_.accessible = [](const fs::path&, int) { return false; };
    EXPECT_EQ(StartPreflight(seams_).pathAccessIssue(folder, "Shared folder x", false, "Hint.", true),
              std::vector<std::string>{"Shared folder x can't be read by Corvane. Check its permissions (or grant "
                                       "access in System Settings → Privacy & Security)."});
}

TEST_F(StartPreflightTest, NetworkAttachments) {
    const auto nic = [](NICConfig::Mode mode, std::optional<std::string> interface, std::optional<UUID> network) {
        NICConfig config;
        config.mode = mode;
        config.bridgedInterface = std::move(interface);
        config.networkID = network;
        return config;
    };
    vm_.config.primaryNetworkMode = NICConfig::Mode::bridged;
    // An empty interface name counts as none chosen.
    vm_.config.bridgedInterface = "";
    // Additional adapters are numbered from 2, so the list is NIC 2 to NIC 7. NIC 2 is on NAT and
    // its leftover gone0 is ignored; NIC 4 finds en0 among the fixture's interfaces and NIC 7 its
    // network, which leaves NICs 3, 5 and 6 after the primary.
    vm_.config.additionalNICs = {nic(NICConfig::Mode::nat, "gone0", std::nullopt),
                                 nic(NICConfig::Mode::bridged, "en7", std::nullopt),
                                 nic(NICConfig::Mode::bridged, "en0", std::nullopt),
                                 nic(NICConfig::Mode::vmnet, std::nullopt, std::nullopt),
                                 nic(NICConfig::Mode::vmnet, std::nullopt, UUID::random()),
                                 nic(NICConfig::Mode::vmnet, std::nullopt, kNetwork)};
    EXPECT_EQ(issues(), (std::vector<std::string>{
                            "Primary NIC uses bridged networking but no interface is selected. Pick one in VM "
                            "Settings → Network.",
                            "NIC 3 bridges to \"en7\", which isn't present on this Mac. Pick another interface in VM "
                            "Settings → Network.",
                            "NIC 5 uses a Custom Network but none is selected. Pick one in VM Settings → Network.",
                            "NIC 6 is attached to a Custom Network that was deleted. Pick another in VM Settings → "
                            "Network.",
                        }));
    EXPECT_TRUE(usesCustomNetwork(vm_.config));
    // NIC 7 loses its network too and joins the four issues above.
    seams_.customNetworkIDs = [] { return std::optional<std::set<UUID>>(); };
    EXPECT_EQ(issues().size(), 5u);  // an unreadable network library counts as empty
}

TEST_F(StartPreflightTest, SuspendedVMIsTestedWithItsSavedSettings) {
    touch(vm_.bundle / "state.vzsave");
    auto saved = vm_.config;
    // Only the saved copy gets the fault. `vm_.config` stays startable, which is the condition for
    // the hint in the second sentence.
    saved.primaryNetworkMode = NICConfig::Mode::vmnet;
    saved.primaryNetworkID = UUID::random();
    std::ofstream(vm_.bundle / "state.config.json") << toJSON(saved).dump();
    const std::string deleted =
        "Primary NIC is attached to a Custom Network that was deleted. Pick another in VM Settings → Network.";
    const std::string hint =
        "Its saved session was made with those settings, so changing them now won't help. Start it from its disk to "
        "use its current settings: Start from Disk in the app, or tarn start " +
        vm_.config.id.lowercaseString().substr(0, 8) + " --discard-state.";
    EXPECT_EQ(issues(), (std::vector<std::string>{deleted, hint}));

    vm_.config = saved;  // the current settings have the same fault: no hint
    vm_.config.name = "Web";
    EXPECT_EQ(issues(), std::vector<std::string>{deleted});

    // The current settings are made good again, so an issue could come just from the saved file.
    // One that can't be parsed yields none, and the start isn't held up.
    vm_.config.primaryNetworkMode = NICConfig::Mode::nat;
    std::ofstream(vm_.bundle / "state.config.json") << "{damaged";
    EXPECT_TRUE(issues().empty());
}

TEST_F(StartPreflightTest, LinkedCloneBases) {
    auto golden = makeVM("Golden", "Golden.corvanevm");
    golden.config.isTemplate = true;
    const auto sealNow = *LayerSeal::initFromFile(golden.bundle / "disk.img");
    DiskLayerStack stack;
    stack.overlayFileName = "overlay.asif";
    // A layer without a VM id belongs to the VM's own bundle; the others name the VM whose bundle
    // has the file.
    DiskLayerRef own;
    own.fileName = "own.asif";
    DiskLayerRef fromTemplate;
    fromTemplate.vmID = golden.config.id;
    fromTemplate.fileName = "disk.img";
    const auto goneID = *UUID::parse("ABCDEF12-0000-4000-8000-000000000000");
    DiskLayerRef fromGone;
    fromGone.vmID = goneID;
    fromGone.fileName = "disk.img";
    DiskLayerRef missingInOwner = fromTemplate;
    missingInOwner.fileName = "none.asif";
    // Issues come in the order of the layers. The second layer has none: its owner is in the
    // library and disk.img exists there.
    stack.bases = {own, fromTemplate, fromGone, missingInOwner};
    vm_.config.bootDiskLayers = stack;
    // Without the overlay the boot disk itself would be reported as missing.
    touch(vm_.bundle / "overlay.asif");
    library_ = {golden, vm_};
    EXPECT_EQ(issues(), (std::vector<std::string>{
                            "The base disk \"own.asif\" is missing from the VM's bundle.",
                            "This linked clone reads a disk from VM ABCDEF12, which no longer exists.",
                            "The shared base disk \"none.asif\" in \"Golden\" is missing.",
                        }));

    struct Case {
        double modifiedOffset;
        std::int64_t sizeOffset;
        bool passes;
    };
    // The modification time may differ by less than 2 either way: 1.5 and -1.9 pass, 2.0 doesn't.
    // The size has no slack: the file has 1 byte, and a seal of 2 fails.
    for (const auto& c : std::vector<Case>{{0, 0, true}, {1.5, 0, true}, {-1.9, 0, true}, {2.0, 0, false},
                                           {0, 1, false}}) {
        SCOPED_TRACE(std::to_string(c.modifiedOffset) + " " + std::to_string(c.sizeOffset));
        auto layer = fromTemplate;
        layer.seal = LayerSeal{static_cast<std::uint64_t>(static_cast<std::int64_t>(sealNow.bytes) + c.sizeOffset),
                               sealNow.modified - c.modifiedOffset};
        const auto issue = StartPreflight::checkLinkedCloneBases(layer, golden);
        if (c.passes) {
            EXPECT_EQ(issue, std::nullopt);
        } else {
            EXPECT_EQ(issue, "The shared base disk \"disk.img\" in \"Golden\" has changed since this linked clone "
                             "was made. This VM's disk reads through it and would see changed data, so it can't be "
                             "started.");
        }
    }
    // Without a seal nothing is reported as changed.
    EXPECT_EQ(StartPreflight::checkLinkedCloneBases(fromTemplate, golden), std::nullopt);

    // An ordinary owner writing the file again.
    auto source = golden;
    // Same file, same layer and same name as in the check before, so the missing template mark
    // alone brings the refusal.
    source.config.isTemplate = false;
    EXPECT_EQ(StartPreflight::checkLinkedCloneBases(fromTemplate, source),
              "The shared base disk \"disk.img\" in \"Golden\" isn't read-only any more: \"Golden\" writes to it "
              "again, as its linked clones were deleted while this one was away. This VM's disk reads through it and "
              "would see changed data, so it can't be started.");
}

}  // namespace
}  // namespace corvane::service
