/*
 * Runs makePlan and perform on real files below a per-test folder in HOME, while the system's side
 * of the work (agent, helper, links, defaults, Trash) is played by lambdas. Those lambdas belong
 * to a fixture and write into its call list, so a test can check the order of the steps as well as
 * their effect. A typical test lays out files, makes the plan, compares it, performs it, then
 * looks at the disk and the notes. Plan and performance usually get separate environments from one
 * fixture and still share its state.
 */
#include "app/shell/uninstaller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "app/foundation/cli_installer.h"

namespace corvane::app::Uninstaller {
namespace {

namespace fs = std::filesystem;

// The test main gives each program a fresh HOME after static initialisation,
// so it is read when a test runs.
fs::path home() { return std::getenv("HOME"); }

// Makes the missing parent folders too, so touching "x.corvane/config.json" is enough to create a
// VM bundle. The content is a bare "x", not JSON: the scan has to recognise a bundle by the file
// being there, not by what it says.
void touch(const fs::path& file)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
}

// Folder listings come in no fixed order, so results that stem from a scan are sorted before they
// are compared with a literal list.
std::vector<fs::path> sorted(std::vector<fs::path> paths)
{
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The initialisers run in declaration order, and support is built from root, so root has to stay
// first. Root carries the running test's name: tests don't meet on disk, but two fixtures within
// one test share the same folder unless it is reassigned.
struct Fixture {
    fs::path root = home() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::path support = root / "support";
    std::vector<fs::path> locations;
    std::vector<std::string> calls;
    std::vector<std::string> links;
    // When set, removeLinks throws this and the links stay as they were.
    std::optional<CLIInstaller::InstallError> linkFailure;

    // The lambdas capture this fixture by pointer, so it must outlive every environment made from
    // it. bundleID stays unset, which gives the product's own identifier in the paths; dataFolder
    // and stopNetworkHost stay unset as well, and the tests that need them set them on the
    // returned object.
    Environment environment()
    {
        Environment e;
        e.home = root;
        e.supportFolder = support;
        e.storageLocations = [this] { return locations; };
        e.agentInstalled = [] { return true; };
        e.unregisterAgent = [this] {
            calls.push_back("unregisterAgent");
            return true;
        };
        e.helperStatus = [] { return launchd::ServiceStatus::enabled; };
        // Records which form of the clean-up was asked for, and calls done before returning, so
        // the performance has nothing to wait for.
        e.helperCleanup = [this](bool removeLinks, std::function<void()> done) {
            calls.push_back(removeLinks ? "helper: firewall, links, resolver" : "helper: firewall, resolver");
            done();
        };
        e.clearFirewallAppliedAt = [this] { calls.push_back("appliedAt"); };
        e.unregisterHelper = [this] { calls.push_back("unregisterHelper"); };
        e.ownedLinks = [this] { return links; };
        // Leaves no entry in calls; this step shows only in the notes and in links being emptied.
        e.removeLinks = [this] {
            if (linkFailure) throw *linkFailure;
            links.clear();
        };
        e.stopApplicationWriters = [this] { calls.push_back("stopWriters"); };
        e.removeDefaultsDomain = [this] { calls.push_back("defaults"); };
        e.mainBundle = [] { return std::optional<fs::path>("/opt/Corvane.app"); };
        e.trash = [this](const fs::path& item) { calls.push_back("trash " + item.string()); };
        return e;
    }
};

// The expected list is compared in order, and none of the paths under "/h" exists: the function
// names candidates without looking at the disk.
TEST(Uninstaller, PathsFromTheBundleIDAndRefusedIdentifiers)
{
    const auto paths = removalPaths("/h", usableBundleID(std::nullopt));
    EXPECT_EQ(paths, (std::vector<fs::path>{"/h/Library/Preferences/com.halvorn.corvane.plist",
                                            "/h/Library/Caches/com.halvorn.corvane",
                                            "/h/Library/HTTPStorages/com.halvorn.corvane",
                                            "/h/Library/Saved Application State/com.halvorn.corvane.savedState",
                                            "/h/.corvane"}));
    EXPECT_EQ(usableBundleID(std::string("com.example.x")), "com.example.x");
    // "a..b" is no parent reference as a path, yet it is refused too, since ".." counts anywhere
    // in the identifier. Each refused value becomes nullopt, which leaves "~/.corvane" as the
    // single path.
    for (const char* bad : {"", "..", "../..", "com/x", "a..b"}) {
        EXPECT_FALSE(usableBundleID(std::string(bad))) << bad;
        EXPECT_EQ(removalPaths("/h", usableBundleID(std::string(bad))), std::vector<fs::path>{"/h/.corvane"});
    }
}

TEST(Uninstaller, StillRunningTexts)
{
    // Number changes three words at once: machine/machines, is/are and it/them.
    EXPECT_EQ(stillRunningText(1), "1 virtual machine is still running. Shut it down, then try again.");
    EXPECT_EQ(stillRunningText(2), "2 virtual machines are still running. Shut them down, then try again.");
}

TEST(Uninstaller, BundlesAtAnyDepthHiddenOnesToo)
{
    Fixture f;
    touch(f.support / "a/b/c/dev.corvane/config.json");
    touch(f.support / ".hidden/deep/web.corvane/config.json");
    touch(f.support / "logs/CorvaneGUI.log");
    const auto found = vmBundles(f.support);
    EXPECT_EQ(sorted(found.bundles), (std::vector<fs::path>{f.support / ".hidden/deep/web.corvane",
                                                            f.support / "a/b/c/dev.corvane"}));
    EXPECT_FALSE(found.unreadable);
    // The scanned path may itself be a bundle; it is then reported as its own single result. A
    // path that doesn't exist yields no bundles and no exception.
    touch(f.support / "x.corvane/config.json");
    EXPECT_EQ(vmBundles(f.support / "x.corvane").bundles, std::vector<fs::path>{f.support / "x.corvane"});
    EXPECT_TRUE(vmBundles(f.support / "absent").bundles.empty());
}

TEST(Uninstaller, AFolderThatCannotBeReadIsKept)
{
    // Permission bits don't stop root, so the folder below would be readable and the expectations
    // would not hold.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    Fixture f;
    touch(f.support / "locked/inner/file");
    // Only the inner folder is closed. Listing "locked" still works, so the flag has to travel up
    // from the level below.
    fs::permissions(f.support / "locked/inner", fs::perms::none);
    EXPECT_TRUE(vmBundles(f.support / "locked").unreadable);
    const auto plan = makePlan(f.environment());
    // Both the entry and the support folder above it must be absent from the plan, because
    // deleting the parent would take the unread part along.
    EXPECT_EQ(std::count(plan.removals.begin(), plan.removals.end(), f.support / "locked"), 0);
    EXPECT_EQ(std::count(plan.removals.begin(), plan.removals.end(), f.support), 0);
    // Opens the folder again so that it can be listed and deleted later. The checks above are
    // EXPECTs, which carry on after a mismatch, so this line is reached either way.
    fs::permissions(f.support / "locked/inner", fs::perms::owner_all);
}

TEST(Uninstaller, PlanKeepsTheEntryWithABundleAndEverythingElseGoes)
{
    Fixture f;
    touch(f.support / "vms/a/b/dev.corvane/config.json");
    touch(f.support / "logs/CorvaneGUI.log");
    touch(f.support / "locations.json");
    touch(f.root / "Library/Preferences/com.halvorn.corvane.plist");
    touch(f.root / ".corvane/ssh/id_ed25519");
    touch(f.root / ".corvane/config");
    // "More" is never created on disk, yet it is expected in the plan and in the confirmation: the
    // locations are passed on as the environment gives them.
    f.locations = {f.root / "VMs", f.root / "More"};
    touch(f.root / "VMs/web.corvane/config.json");
    f.links = {"/usr/local/bin/corvane", "/usr/local/bin/tarn"};
    const auto plan = makePlan(f.environment());
    // "vms" is left out whole because a bundle lies three levels down, and with it the support
    // folder. Of ".corvane" only "config" goes: its "ssh" stays for the remaining VMs, so the
    // folder can't be removed as one item.
    EXPECT_EQ(sorted(plan.removals),
              sorted({f.support / "logs", f.support / "locations.json",
                      f.root / "Library/Preferences/com.halvorn.corvane.plist", f.root / ".corvane/config"}));
    // Counts only bundles inside the support folder; web.corvane lies in a storage location and is
    // not listed here.
    EXPECT_EQ(plan.preservedBundles, std::vector<fs::path>{f.support / "vms/a/b/dev.corvane"});
    EXPECT_EQ(plan.storageLocations, f.locations);
    EXPECT_TRUE(plan.willUnregisterLaunchAgent);
    EXPECT_TRUE(plan.willUnregisterAdminHelper);
    EXPECT_EQ(plan.appBundleToTrash, fs::path("/opt/Corvane.app"));
    EXPECT_EQ(confirmationText(plan),
              "Uninstalling removes Corvane's settings, logs and caches, and its background service.\n\n"
              "Your virtual machines and templates are NOT removed. They stay where they are:\n"
              "  \xE2\x80\xA2 " + (f.root / "VMs").string() + "\n  \xE2\x80\xA2 " + (f.root / "More").string() +
              "\n\n1 VM bundle(s) inside Corvane's support folder will also be kept.\n\n"
              "Corvane.app will be moved to the Trash and the app will quit.");

    // A second environment from the same fixture: its lambdas append to the same calls and see the
    // same links.
    const auto result = perform(plan, f.environment());
    EXPECT_TRUE(result.failures.empty());
    // The logs folder, locations.json, the preferences file and ".corvane/config" make four. The
    // application bundle goes to the Trash and is not counted among them.
    EXPECT_EQ(result.removed.size(), 4u);
    EXPECT_TRUE(fs::exists(f.support / "vms/a/b/dev.corvane/config.json"));
    EXPECT_TRUE(fs::exists(f.root / "VMs/web.corvane/config.json"));
    EXPECT_TRUE(fs::exists(f.root / ".corvane/ssh/id_ed25519"));
    EXPECT_FALSE(fs::exists(f.support / "logs"));
    // The application's writers stop before anything else, and the Trash comes last. The helper is
    // asked for "links" because the fixture owns two, and its clean-up has to precede its
    // unregistration, while it can still do the work.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"stopWriters", "unregisterAgent", "helper: firewall, links, resolver", "appliedAt",
                                                 "unregisterHelper", "defaults", "trash /opt/Corvane.app"}));
    // The whole list is compared, so an extra note fails the test just as a missing or misplaced
    // one does.
    EXPECT_EQ(result.notes,
              (std::vector<std::string>{
                  "Unregistered the CorvaneService background item.",
                  "Removed the network helper and its firewall rules.",
                  "Removed /usr/local/bin/corvane and /usr/local/bin/tarn.",
                  "Kept " + (f.root / ".corvane/ssh").string() +
                      " \xE2\x80\x94 the virtual machines that stay are reached with its keys.",
                  "Cleared Corvane's settings, including license-agreement acceptance.",
                  "Kept 1 virtual machine bundle(s) found inside the support folder.",
                  "Moved Corvane.app to the Trash."}));
    // "Removed 4 items." has 16 characters; the 17th is the line break that sets the count apart
    // from the notes.
    EXPECT_EQ(resultText(result).substr(0, 17), "Removed 4 items.\n");
}

TEST(Uninstaller, WithoutBundlesTheSupportFolderGoesAfterItsEntriesAndSSHToo)
{
    Fixture f;
    touch(f.support / "logs/a.log");
    touch(f.root / ".corvane/ssh/id_ed25519");
    auto environment = f.environment();
    // A bundle in a build folder, unlike "/opt/Corvane.app", must not be moved to the Trash; the
    // plan then names none and the confirmation loses its Trash sentence.
    environment.mainBundle = [] { return std::optional<fs::path>("/x/Build/Products/Debug/Corvane.app"); };
    const auto plan = makePlan(environment);
    // With no VM left anywhere, ".corvane" goes as one item, keys included. The support folder
    // follows its own entry, so its contents are dealt with one by one before the folder itself.
    EXPECT_EQ(plan.removals, (std::vector<fs::path>{f.root / ".corvane", f.support / "logs", f.support}));
    EXPECT_FALSE(plan.appBundleToTrash);
    EXPECT_EQ(confirmationText(plan).find("Trash"), std::string::npos);
    const auto result = perform(plan, environment);
    EXPECT_EQ(result.removed.size(), 3u);
    EXPECT_FALSE(fs::exists(f.support));
    EXPECT_FALSE(fs::exists(f.root / ".corvane"));
}

TEST(Uninstaller, TheMenuEntryAndItsIconsGoAndNothingElseOfTheDataFolder)
{
    Fixture f;
    const fs::path data = f.root / "data";
    touch(data / "applications/com.halvorn.corvane.desktop");
    touch(data / "icons/hicolor/48x48/apps/com.halvorn.corvane.png");
    touch(data / "icons/hicolor/scalable/apps/com.halvorn.corvane.svg");
    touch(data / "applications/other.desktop");
    touch(data / "icons/hicolor/48x48/apps/other.png");
    auto environment = f.environment();
    environment.dataFolder = data;
    const auto plan = makePlan(environment);
    // The support folder was never created here, so the plan holds just these three. Files are
    // picked by the bundle identifier in their name, across the icon sizes, and their neighbours
    // named "other" are not touched.
    EXPECT_EQ(plan.removals, (std::vector<fs::path>{data / "applications/com.halvorn.corvane.desktop",
                                                    data / "icons/hicolor/48x48/apps/com.halvorn.corvane.png",
                                                    data / "icons/hicolor/scalable/apps/com.halvorn.corvane.svg"}));
    const auto result = perform(plan, environment);
    EXPECT_TRUE(result.failures.empty());
    EXPECT_FALSE(fs::exists(data / "applications/com.halvorn.corvane.desktop"));
    EXPECT_FALSE(fs::exists(data / "icons/hicolor/48x48/apps/com.halvorn.corvane.png"));
    EXPECT_TRUE(fs::exists(data / "applications/other.desktop"));
    EXPECT_TRUE(fs::exists(data / "icons/hicolor/48x48/apps/other.png"));
    // The icon folders are shared with other applications, so they stay even after the product's
    // icon has left them.
    EXPECT_TRUE(fs::is_directory(data / "icons/hicolor/48x48/apps"));
}

TEST(Uninstaller, ABundleThatAppearedSinceThePlanKeepsItsFolder)
{
    Fixture f;
    touch(f.support / "cache/x");
    // At this moment "cache" holds no bundle and is planned for removal. The bundle made on the
    // next line can be saved only if perform scans each folder again right before deleting it.
    const auto plan = makePlan(f.environment());
    touch(f.support / "cache/late.corvane/config.json");
    const auto result = perform(plan, f.environment());
    EXPECT_TRUE(fs::exists(f.support / "cache/late.corvane/config.json"));
    EXPECT_NE(std::find(result.notes.begin(), result.notes.end(),
                        "Kept cache \xE2\x80\x94 it contains virtual machines."),
              result.notes.end());
    // Separate check of the singular form; without notes or failures the text ends after the
    // count, with no line break.
    Result one;
    one.removed = {"/a"};
    EXPECT_EQ(resultText(one), "Removed 1 item.");
}

TEST(Uninstaller, TheFoldersNamedAfterTheBundleIDGoForTheyHoldNoVM)
{
    // Their names end in ".corvane" as a bundle's does, but a bundle is a
    // folder holding a VM's config.json.
    Fixture f;
    // This folder and the next end in ".corvane" but hold no config.json, as does "old.corvane" in
    // the support folder. Judging by the name alone would keep all three.
    touch(f.root / "Library/Caches/com.halvorn.corvane/Cache.db");
    touch(f.root / "Library/HTTPStorages/com.halvorn.corvane/httpstorages.sqlite");
    touch(f.support / "old.corvane/notes.txt");
    touch(f.support / "web.corvane/config.json");
    const auto plan = makePlan(f.environment());
    EXPECT_EQ(plan.preservedBundles, std::vector<fs::path>{f.support / "web.corvane"});
    EXPECT_NE(std::find(plan.removals.begin(), plan.removals.end(), f.root / "Library/Caches/com.halvorn.corvane"),
              plan.removals.end());
    EXPECT_NE(std::find(plan.removals.begin(), plan.removals.end(),
                        f.root / "Library/HTTPStorages/com.halvorn.corvane"),
              plan.removals.end());
    EXPECT_NE(std::find(plan.removals.begin(), plan.removals.end(), f.support / "old.corvane"), plan.removals.end());

    const auto result = perform(plan, f.environment());
    EXPECT_TRUE(result.failures.empty());
    EXPECT_FALSE(fs::exists(f.root / "Library/Caches/com.halvorn.corvane"));
    EXPECT_FALSE(fs::exists(f.root / "Library/HTTPStorages/com.halvorn.corvane"));
    EXPECT_FALSE(fs::exists(f.support / "old.corvane"));
    EXPECT_TRUE(fs::exists(f.support / "web.corvane/config.json"));
    // perform scans again before it deletes, so the same distinction has to hold there; a folder
    // mistaken for a bundle would show up as such a note.
    for (const auto& note : result.notes) EXPECT_EQ(note.find("it contains virtual machines"), std::string::npos) << note;
}

TEST(Uninstaller, TheLogsGoLastOnceNothingWritesThemAnyMore)
{
    // The application logs until it is told to stop, the service until it
    // is unregistered (which stops it): each line brings the logs folder
    // back if it is gone already.
    Fixture f;
    touch(f.support / "logs/CorvaneGUI.log");
    touch(f.support / "locations.json");
    // Sorts after "logs", so a plan ordered merely by name would not put the logs last.
    touch(f.support / "zz-cache/x");
    touch(f.root / "Library/Preferences/com.halvorn.corvane.plist");
    bool applicationWrites = true;
    bool serviceWrites = true;
    // touch makes the logs folder anew if it is gone, so one write by a party still running after
    // the deletion leaves a folder behind, which the last checks would find.
    auto writeLines = [&] {
        if (applicationWrites) touch(f.support / "logs/CorvaneGUI.log");
        if (serviceWrites) touch(f.support / "logs/CorvaneService.log");
    };
    auto environment = f.environment();
    environment.stopApplicationWriters = [&] { applicationWrites = false; };
    // Writes first and clears the flag afterwards: the service may log right up to the end of its
    // unregistration.
    environment.unregisterAgent = [&] {
        writeLines();
        serviceWrites = false;
        return true;
    };
    // This hook and the two below try to write as well. By then both flags should be false, which
    // makes the call do nothing.
    environment.helperCleanup = [&](bool, std::function<void()> done) {
        writeLines();
        done();
    };
    environment.removeDefaultsDomain = [&] { writeLines(); };
    environment.trash = [&](const fs::path&) { writeLines(); };
    const auto plan = makePlan(environment);
    // An ASSERT, because size() - 2 on a shorter list would wrap around and index out of range.
    ASSERT_GE(plan.removals.size(), 2u);
    EXPECT_EQ(plan.removals[plan.removals.size() - 2], f.support / "logs");
    EXPECT_EQ(plan.removals.back(), f.support);

    const auto result = perform(plan, environment);
    EXPECT_TRUE(result.failures.empty());
    EXPECT_FALSE(applicationWrites);
    EXPECT_FALSE(fs::exists(f.support / "logs"));
    EXPECT_FALSE(fs::exists(f.support));
}

// A network host left running writes its log into the support folder
// again once the logs are gone (and takes the bundle's removal for an
// update): it is stopped once the service is gone, before any file goes. One
// that won't stop is named in the result.
TEST(Uninstaller, TheNetworkHostStopsOnceTheServiceIsGoneAndBeforeAnyFile)
{
    // Both rounds use the same folder, since the test name is the same. The support folder is gone
    // at the end of the first, so the second starts with newly made files.
    for (const bool stops : {true, false}) {
        SCOPED_TRACE(stops ? "it stops" : "it won't stop");
        Fixture f;
        touch(f.support / "logs/CorvaneNetworkHost.log");
        touch(f.support / "networks.json");
        auto environment = f.environment();
        bool filesThereWhenStopped = false;
        environment.stopNetworkHost = [&] {
            f.calls.push_back("stopNetworkHost");
            // Looks at the disk at the moment of the call; after perform returns, the files are
            // gone and could no longer tell whether the host was stopped before them.
            filesThereWhenStopped = fs::exists(f.support / "logs/CorvaneNetworkHost.log") &&
                                    fs::exists(f.support / "networks.json");
            return stops;
        };
        const auto result = perform(makePlan(environment), environment);
        // Gives the position of a call, or calls.size() when it was never made. A missing
        // stopNetworkHost would thus still pass as "after unregisterAgent", which is why its
        // presence is asserted first.
        const auto at = [&](const char* call) {
            return std::find(f.calls.begin(), f.calls.end(), call) - f.calls.begin();
        };
        ASSERT_NE(at("stopNetworkHost"), static_cast<std::ptrdiff_t>(f.calls.size()));
        EXPECT_LT(at("unregisterAgent"), at("stopNetworkHost"));
        EXPECT_LT(at("stopNetworkHost"), at("unregisterHelper"));
        EXPECT_TRUE(filesThereWhenStopped);
        // Holds in both rounds: a host that won't stop leads to a note and does not hold up the
        // removal.
        EXPECT_FALSE(fs::exists(f.support));
        const bool named = std::find(result.notes.begin(), result.notes.end(),
                                     "Could not stop CorvaneNetworkHost \xE2\x80\x94 restart your computer, then "
                                     "remove Corvane's support folder if it is back.") != result.notes.end();
        EXPECT_EQ(named, !stops);
    }
}

TEST(Uninstaller, TheSSHKeysKeptForTheVMsThatStayAreNamed)
{
    Fixture f;
    // The only VM lies outside the support folder, and that is enough to keep the keys.
    // known_hosts beside them still goes.
    f.locations = {f.root / "VMs"};
    touch(f.root / "VMs/web.corvane/config.json");
    touch(f.root / ".corvane/ssh/id_ed25519");
    touch(f.root / ".corvane/known_hosts");
    const auto plan = makePlan(f.environment());
    const auto result = perform(plan, f.environment());
    EXPECT_TRUE(fs::exists(f.root / ".corvane/ssh/id_ed25519"));
    EXPECT_FALSE(fs::exists(f.root / ".corvane/known_hosts"));
    const std::string line = "Kept " + (f.root / ".corvane/ssh").string() +
                             " \xE2\x80\x94 the virtual machines that stay are reached with its keys.";
    EXPECT_EQ(std::count(result.notes.begin(), result.notes.end(), line), 1) << resultText(result);
    EXPECT_NE(resultText(result).find(line), std::string::npos);

    // Without VMs left the keys go, and no line speaks of them.
    Fixture g;
    // The new fixture starts with the same root as f, where a VM and its keys still lie. Support
    // was already derived from that root, so it has to be set again as well.
    g.root = f.root / "alone";
    g.support = g.root / "support";
    touch(g.root / ".corvane/ssh/id_ed25519");
    const auto alone = perform(makePlan(g.environment()), g.environment());
    EXPECT_FALSE(fs::exists(g.root / ".corvane"));
    EXPECT_EQ(resultText(alone).find("ssh"), std::string::npos);
}

TEST(Uninstaller, CancelledAuthorizationLeavesTheLinks)
{
    Fixture f;
    f.links = {"/usr/local/bin/corvane", "/usr/local/bin/tarn"};
    // A cancelled authorization is expected to end as a note that names the links left behind, not
    // as an exception out of perform.
    f.linkFailure = CLIInstaller::InstallError::userCancelled();
    const auto plan = makePlan(f.environment());
    const auto result = perform(plan, f.environment());
    EXPECT_NE(std::find(result.notes.begin(), result.notes.end(),
                        "Left /usr/local/bin/corvane and /usr/local/bin/tarn in place (authorization cancelled)."),
              result.notes.end());
}

TEST(Uninstaller, NoStorageLocationsStillSaysWhereVMsStay)
{
    Fixture f;
    auto environment = f.environment();
    // Without a bundle there is no Trash paragraph, and without locations or kept bundles the text
    // ends right after the colon. The comparison covers the full string, so a stray blank line
    // would fail it.
    environment.mainBundle = [] { return std::optional<fs::path>(); };
    const auto plan = makePlan(environment);
    EXPECT_EQ(confirmationText(plan),
              "Uninstalling removes Corvane's settings, logs and caches, and its background service.\n\n"
              "Your virtual machines and templates are NOT removed. They stay where they are:");
}

}  // namespace
}  // namespace corvane::app::Uninstaller
