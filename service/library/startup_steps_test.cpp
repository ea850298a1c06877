// The start-up steps the library owns, each over a real temporary home, and
// the lines the steps of later subsystems leave in the log.
#include <sys/stat.h>
#include <unistd.h>

#include "models/networks/custom_network_config.h"
#include "models/networks/custom_network_library.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/error.h"
#include "service/core/control_server.h"
#include "service/library/library_test_fixture.h"
#include "service/library/startup_housekeeping.h"

namespace corvane::service {
namespace {

using namespace library_testing;

// lstat reads the entry itself and doesn't follow a symbolic link. The mask keeps the setuid,
// setgid and sticky bits beside the permission bits, so a mode such as 02750 compares in full.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class DefaultNetworkStepTest : public LibraryTest {
protected:
    // An empty file whose presence alone tells later starts that the step has already succeeded.
    fs::path marker() const { return home_.supportDirectory() / ".default-network-created"; }
};

TEST_F(DefaultNetworkStepTest, TheFirstRunAddsTheNetworkWritesTheMarkerAndLaterRunsDoNothing) {
    createDefaultNetworkOnFirstRun(context_);
    const auto networks = CustomNetworkLibrary::loadNetworks();
    ASSERT_EQ(networks.size(), 1u);
    EXPECT_EQ(networks[0].id, *UUID::parse("D3E7A11C-0DE5-4A7E-9C1D-000000000D01"));
    EXPECT_EQ(networks[0].name, "Default Corvane Network");
    EXPECT_TRUE(fs::is_regular_file(marker()));
    EXPECT_EQ(fs::file_size(marker()), 0u);
    EXPECT_EQ(logLines(), (std::vector<std::string>{"Created the Default Corvane Network (first run)."}));

    // The user deleted the default network: it stays deleted.
    fs::remove(CustomNetworkLibrary::fileURL());
    // With the library file gone, this start looks like a first run except for the marker, so the
    // marker alone has to hold the step back.
    createDefaultNetworkOnFirstRun(context_);
    EXPECT_FALSE(fs::exists(CustomNetworkLibrary::fileURL()));
    EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(DefaultNetworkStepTest, ARenamedDefaultNetworkCountsAndNothingIsLogged) {
    CustomNetworkConfig renamed = CustomNetworkConfig::defaultNetwork();
    renamed.name = "Office";
    CustomNetworkConfig other = CustomNetworkConfig::defaultNetwork();
    // A new id makes this an unrelated network. It goes first in the list so that the checks below
    // also show that the order is untouched.
    other.id = UUID::random();
    other.name = "Lab";
    CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) { networks = {other, renamed}; });

    createDefaultNetworkOnFirstRun(context_);
    const auto networks = CustomNetworkLibrary::loadNetworks();
    ASSERT_EQ(networks.size(), 2u);
    EXPECT_EQ(networks[0].name, "Lab");
    EXPECT_EQ(networks[1].name, "Office");
    // The marker is written even though nothing was added, so deleting "Office" later isn't
    // answered with a new default network.
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_TRUE(logLines().empty());
}

TEST_F(DefaultNetworkStepTest, AFailureLeavesNoMarkerAndTheNextStartTriesAgain) {
    fs::create_directories(CustomNetworkLibrary::fileURL().parent_path());
    platform::writeFileAtomically(CustomNetworkLibrary::fileURL(), "{ not json");
    std::string failure;
    try {
        // An empty mutation still has to load the broken file, so it fails with the same error the
        // step will meet. Its text is captured here because the log line below has to end with it,
        // whatever the parser's wording.
        CustomNetworkLibrary::mutate([](std::vector<CustomNetworkConfig>&) {});
    } catch (const platform::Error& error) {
        failure = error.localizedDescription();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    ASSERT_FALSE(failure.empty());

    createDefaultNetworkOnFirstRun(context_);
    EXPECT_FALSE(fs::exists(marker()));
    // The unreadable file isn't replaced by a fresh list, which would lose whatever the user had
    // in it.
    EXPECT_EQ(platform::readFile(CustomNetworkLibrary::fileURL()), "{ not json");
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{"Couldn't create the Default Corvane Network on first run: " + failure}));

    fs::remove(CustomNetworkLibrary::fileURL());
    createDefaultNetworkOnFirstRun(context_);
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_EQ(CustomNetworkLibrary::loadNetworks().size(), 1u);
    EXPECT_EQ(logLines().back(), "Created the Default Corvane Network (first run).");
}

class TemplatesStepTest : public LibraryTest {
protected:
    VMConfig templateNamed(const std::string& name) {
        VMConfig config = configNamed(name);
        config.isTemplate = true;
        return config;
    }
    fs::path templates() const { return root_ / "Templates"; }
};

// Two of the six bundles move: "Loose", and the second "Base", which becomes "Base-2" because its
// name is taken in the target folder. "Placed" and the first "Base" are already there, "Held" is
// running and "Plain" is no template, so the logged count is 2.
TEST_F(TemplatesStepTest, TemplatesOutsideTheirFolderMoveInAndOnlyMovesAreCounted) {
    putVM(templateNamed("Loose"));
    putVM(templateNamed("Placed"), {}, templates());
    putVM(templateNamed("Base"), {}, templates());
    putVM(templateNamed("Base"), {}, root_, "Base.corvane");  // the same name, another VM
    const VMConfig held = templateNamed("Held");
    putVM(held);
    running_.insert(held.id.string());
    putVM(configNamed("Plain"));

    moveTemplatesIntoTemplatesFolder(context_);
    EXPECT_TRUE(fs::exists(templates() / "Loose.corvane" / "config.json"));
    EXPECT_TRUE(fs::exists(templates() / "Placed.corvane" / "config.json"));
    EXPECT_TRUE(fs::exists(templates() / "Base.corvane" / "config.json"));
    EXPECT_TRUE(fs::exists(templates() / "Base-2.corvane" / "config.json"));
    EXPECT_TRUE(fs::exists(root_ / "Held.corvane" / "config.json"));
    EXPECT_TRUE(fs::exists(root_ / "Plain.corvane" / "config.json"));
    EXPECT_FALSE(fs::exists(root_ / "Loose.corvane"));
    EXPECT_FALSE(fs::exists(root_ / "Base.corvane"));
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "Moved 2 template bundle(s) into their storage location's Templates folder."}));

    // Nothing left to move: no line, not one with the count 0.
    moveTemplatesIntoTemplatesFolder(context_);
    EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(TemplatesStepTest, AScanThatFailsSkipsTheStepWithoutALine) {
    putVM(templateNamed("Loose"));
    // The step swallows this failure: it doesn't throw to its caller, and the bundle stays where
    // it was.
    context_.scan = [](const std::vector<fs::path>&) -> LibraryScanResult {
        throw ServiceError::usage("Corvane couldn't read its library.");
    };
    moveTemplatesIntoTemplatesFolder(context_);
    EXPECT_TRUE(fs::exists(root_ / "Loose.corvane"));
    EXPECT_TRUE(logLines().empty());
}

class PermissionsStepTest : public LibraryTest {};

TEST_F(PermissionsStepTest, BundlesOthersCanReachAreClosedAndTheRestKeepTheirModes) {
    // A mode is narrowed when group or others hold any bit. 0755 & 077 is 055, so that bundle
    // becomes 0700; 0500 & 077 is 0, so the owner's missing write bit stays missing. A narrowed
    // mode is exactly 0700, which drops setgid from 02750, while 01700 keeps its sticky bit
    // because nobody else could reach it.
    const struct Case {
        const char* name;
        mode_t before;
        mode_t after;
    } cases[] = {
        {"Open", 0755, 0700},        {"GroupOnly", 0770, 0700}, {"OthersExecute", 0701, 0700},
        {"Setgid", 02750, 0700},     {"Private", 0700, 0700},   {"ReadOnly", 0500, 0500},
        {"StickyPrivate", 01700, 01700},
    };
    std::vector<fs::path> bundles;
    for (const Case& c : cases) {
        const fs::path bundle = putVM(configNamed(c.name));
        // The file inside gets a mode of its own, readable by others, to show that only the bundle
        // folder is closed and its contents aren't touched.
        std::ofstream(bundle / "disk.img") << "";
        ::chmod((bundle / "disk.img").c_str(), 0644);
        // This comes after the file is written because a 0500 folder takes no new entries from an
        // ordinary user. chmod also sets the exact bits, where a mode given at creation would pass
        // through the umask.
        ASSERT_EQ(::chmod(bundle.c_str(), c.before), 0);
        bundles.push_back(bundle);
    }
    // A storage location whose volume isn't there stops nothing.
    StorageLocation offline;
    offline.id = UUID::random();
    offline.name = "Offline";
    offline.url = home_.home() / "Unmounted";
    StorageLocationStore::mutate([&](StorageLocationRegistry& registry) { registry.locations.push_back(offline); });

    restrictLibraryBundlePermissions(context_);
    // Each bundle is set to 0700 again after its checks, so that the contents of the 0500 one can
    // be deleted afterwards.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(modeOf(bundles[i]), cases[i].after);
        EXPECT_EQ(modeOf(bundles[i] / "disk.img"), 0644u);
        ::chmod(bundles[i].c_str(), 0700);
    }
    EXPECT_TRUE(logLines().empty());
}

TEST_F(PermissionsStepTest, LinksAndOtherUsersFoldersAreLeftAlone) {
    const fs::path target = home_.home() / "Elsewhere" / "Linked.corvane";
    // The real bundle lies outside the library folder, which reaches it only through the link made
    // below.
    putVM(configNamed("Linked"), {}, target.parent_path());
    ::chmod(target.c_str(), 0755);
    fs::create_directory_symlink(target, root_ / "Linked.corvane");
    const fs::path foreign = putVM(configNamed("Foreign"));
    ::chmod(foreign.c_str(), 0755);
    // Only root can hand a folder to another user; elsewhere the link is the case.
    const bool handedOver = ::geteuid() == 0 && ::chown(foreign.c_str(), 4321, 4321) == 0;

    restrictLibraryBundlePermissions(context_);
    // The target is checked rather than the link, since a chmod through the link would change the
    // target's mode.
    EXPECT_EQ(modeOf(target), 0755u);
    // Without the hand-over the folder still belongs to the current user and the step closes it
    // like the others, so there is nothing to assert.
    if (handedOver) {
        EXPECT_EQ(modeOf(foreign), 0755u);
    }
}

// The steps as the service's assembly gets them: the library's own do their
// work, and each step of a later subsystem leaves its one line.
class FilledStartupStepsTest : public LibraryTest {};

TEST_F(FilledStartupStepsTest, EveryStepIsFilledAndTheWaitingOnesSaySo) {
    StartupStepSeams steps;
    fillLibraryStartupSteps(steps, context_, home_.supportDirectory() / "logs");
    ControlServerSeams seams = ControlServerSeams::standard();
    seams.exitProcess = [](int) {};
    ControlServer server(seams);
    const fs::path folder = home_.home() / "helpers";
    const VMConfig loose = [] {
        VMConfig config = configNamed("Loose");
        config.isTemplate = true;
        return config;
    }();
    const fs::path open = putVM(configNamed("Open"));
    ::chmod(open.c_str(), 0755);
    putVM(loose);

    // The order here fixes the order of the log lines compared below. Eight steps leave six lines,
    // because the log clean-up and the permissions step write none.
    for (const StartupStep* step :
         {&steps.startNetworkHostHealthTimer, &steps.createDefaultNetworkOnFirstRun, &steps.connectFirewallEvents,
          &steps.startFirewall, &steps.moveTemplatesIntoTemplatesFolder, &steps.collectLayersAtStartup,
          &steps.cleanUpLogs, &steps.restrictLibraryBundlePermissions}) {
        ASSERT_TRUE(*step);
        (*step)(server, folder);
    }
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{
                  "Start-up step startNetworkHostHealthTimer failed: The network host's health check isn't part of "
                  "this build of CorvaneService yet.",
                  "Created the Default Corvane Network (first run).",
                  "Start-up step connectFirewallEvents failed: Publishing the firewall's changes isn't part of this "
                  "build of CorvaneService yet.",
                  "Start-up step startFirewall failed: The firewall isn't part of this build of CorvaneService yet.",
                  "Moved 1 template bundle(s) into their storage location's Templates folder.",
                  "Layer GC: skipped for now: the collection of unused disk layers isn't part of this build of "
                  "CorvaneService yet.",
              }));
    // DNS is the service networking's step.
    EXPECT_FALSE(steps.startDNSResponder);
    // The permissions step logs nothing, and a log line alone doesn't prove a move, so both
    // results are read from disk.
    EXPECT_TRUE(fs::exists(root_ / "Templates" / "Loose.corvane"));
    EXPECT_EQ(modeOf(open), 0700u);
}

}  // namespace
}  // namespace corvane::service
