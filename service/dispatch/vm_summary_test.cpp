/*
 * Checks the summaries that vmSummary builds for stopped, suspended, installing and running VMs,
 * and how summaryConfigValue hides the set-up password. The fixture makes real bundle folders in a
 * temporary home, because the saved session, the restore failure and the provisioning state are
 * read from files there. Each test fills only the callbacks of sources_ that it needs, and the
 * ones left empty exercise the defaults. Most summaries see a library of just the VM itself.
 */
#include "service/dispatch/vm_summary.h"

#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "models/config/stored_password.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "service/dispatch/testing/stand_in_runner.h"

namespace corvane::service {
namespace {

class VMSummaryTest : public ::testing::Test {
protected:
    // Makes the entry a library scan would give, together with its folder on disk. holdsSavedState
    // isn't set here, so the summary has to look into the bundle for a saved session. The folder
    // is named after the VM, so two items with the same name share one bundle.
    VMItem item(VMConfig config, Json document = Json::object())
    {
        VMItem vm;
        vm.bundleURL = home_.home() / (config.name + ".corvane");
        std::filesystem::create_directories(vm.bundleURL);
        vm.configURL = vm.bundleURL / "config.json";
        // Comes after the folder path is built, since moving the configuration takes its name
        // away.
        vm.config = std::move(config);
        vm.document = std::make_shared<const Json>(std::move(document));
        return vm;
    }
    static VMConfig config(std::string name)
    {
        VMConfig c;
        c.id = UUID::random();
        c.name = std::move(name);
        c.cpuCount = 4;
        c.memoryMB = 8192;
        c.diskSizeGB = 64;
        return c;
    }
    // Says by default that all storage is in sight, so no scan is needed; passing no value makes
    // the summary work that out through sources_.scanAll.
    VMSummaryPayload summary(const VMItem& vm, std::optional<bool> incomplete = false)
    {
        return vmSummary(vm, {vm}, incomplete, sources_);
    }

    testing::TempHome home_;
    VMSummarySources sources_;
};

TEST_F(VMSummaryTest, AStoppedVMCopiesItsConfiguration)
{
    auto c = config("Build");
    // Above the largest size a summary reports, so 16384 is expected below in place of 20000.
    c.diskSizeGB = 20000;
    // The "future" key is unknown to the service. It must come through in the summary, which shows
    // that the entry is copied from the document as stored.
    const Json document = {{"portForwards", Json::array({{{"hostPort", 2222}, {"guestPort", 22}, {"future", "x"}}})}};
    const auto s = summary(item(c, document));
    EXPECT_EQ(s.id, c.id.string());
    EXPECT_EQ(s.name, "Build");
    EXPECT_EQ(s.os, "linux");
    EXPECT_EQ(s.state, "stopped");
    EXPECT_EQ(s.cpuCount, 4);
    EXPECT_EQ(s.memoryMB, 8192);
    EXPECT_EQ(s.diskSizeGB, 16384);
    EXPECT_EQ(s.isTemplate, false);
    EXPECT_FALSE(s.runner);
    // The configuration and the snapshots are left for callers to add.
    EXPECT_FALSE(s.config);
    EXPECT_FALSE(s.snapshots);
    EXPECT_FALSE(s.isCloudImage) << "absent, not false";
    EXPECT_FALSE(s.diskLayers);
    ASSERT_EQ(s.portForwards.size(), 1U);
    EXPECT_EQ(s.portForwards[0].toJSON(), document["portForwards"][0]);
}

TEST_F(VMSummaryTest, ASuspendedVMShowsItsRestoreFailure)
{
    const auto vm = item(config("Paused"));
    // A folder is enough here: what counts is that something of this name exists in the bundle.
    // Without a failure record the state is "suspended" and restoreFailure stays absent.
    std::filesystem::create_directories(vm.bundleURL / "state.vzsave");
    EXPECT_EQ(summary(vm).state, "suspended");
    EXPECT_FALSE(summary(vm).restoreFailure);
    RestoreFailurePayload failure;
    failure.at = Date::now();
    failure.reason = "The saved state no longer fits this Mac.";
    failure.attempts = 2;
    platform::writeFileAtomically(vm.bundleURL / "state.restore-failed.json", encodeRestoreFailure(failure), 0644);
    const auto s = summary(vm);
    ASSERT_TRUE(s.restoreFailure);
    EXPECT_EQ(s.restoreFailure->reason, failure.reason);
    EXPECT_EQ(s.restoreFailure->attempts, 2);
}

TEST_F(VMSummaryTest, AnInstallationWinsOverEverythingElse)
{
    auto c = config("Mac");
    c.os = OSKind::macOS;
    const auto vm = item(c);
    // Without the installation this saved session would make the state "suspended", so the test
    // shows which of the two wins.
    std::filesystem::create_directories(vm.bundleURL / "state.vzsave");
    sources_.installInProgress = [&](const std::string& id) { return id == c.id.string(); };
    const auto s = summary(vm);
    EXPECT_EQ(s.state, "installing");
    EXPECT_EQ(s.os, "macOS");
}

TEST_F(VMSummaryTest, CloudImagesProvisioningAndLayers)
{
    auto c = config("Dev");
    const auto plain = item(c);
    // The file stays for the second half of the test: the later item has the same name and so the
    // same bundle. There the added cloudInit is what makes the summary read it.
    platform::writeFileAtomically(plain.bundleURL / "provisioning.json", R"({"state":"done"})", 0644);
    EXPECT_FALSE(summary(plain).provisioning) << "no cloud-init, no provisioning";

    c.cloudInit = CloudInitConfig{};
    c.cloudImage = CloudImageSource{};
    c.bootDiskLayers = DiskLayerStack{};
    // Both owners are random ids, so neither base belongs to this VM. The two bases and the
    // overlay give the 3 expected below, and with no layer of its own there is no reclaimable
    // size.
    c.bootDiskLayers->bases = {DiskLayerRef{UUID::random(), "base-a.asif", std::nullopt},
                               DiskLayerRef{UUID::random(), "base-b.asif", std::nullopt}};
    c.bootDiskLayers->overlayFileName = "overlay.asif";
    const auto s = summary(item(c));
    EXPECT_EQ(s.isCloudImage, true);
    ASSERT_TRUE(s.provisioning);
    EXPECT_EQ(s.provisioning->state, "done");
    EXPECT_EQ(s.diskLayers, 3);
    EXPECT_FALSE(s.reclaimableLayerBytes) << "foreign bases only";
}

TEST_F(VMSummaryTest, ReclaimableBytesNeedTheWholeLibraryInSight)
{
    auto c = config("Base");
    c.isTemplate = true;
    c.bootDiskLayers = DiskLayerStack{};
    // A base without an owner id counts as the VM's own, which is what makes a reclaimable size
    // possible here.
    c.bootDiskLayers->bases = {DiskLayerRef{std::nullopt, "base.asif", std::nullopt}};
    c.bootDiskLayers->overlayFileName = "overlay.asif";
    const auto vm = item(c);
    // Filled with 64 KiB of real data, so the layer takes up space on disk and the size can be
    // more than zero.
    platform::writeFileAtomically(vm.bundleURL / "base.asif", std::string(64 * 1024, 'x'), 0644);

    const auto visible = summary(vm, false);
    ASSERT_TRUE(visible.reclaimableLayerBytes);
    EXPECT_GT(*visible.reclaimableLayerBytes, 0U);
    // The same VM and files as before; only the hidden storage differs. A reader that can't be
    // seen might still need the layer, so no size is given.
    EXPECT_FALSE(summary(vm, true).reclaimableLayerBytes);
    // Left to the summary: a library that can't be scanned is not in sight.
    EXPECT_FALSE(summary(vm, std::nullopt).reclaimableLayerBytes);
    // An empty scan without issues means that nothing is out of sight, so the size appears again.
    sources_.scanAll = [] { return std::optional(LibraryScanResult{}); };
    EXPECT_TRUE(summary(vm, std::nullopt).reclaimableLayerBytes);
}

TEST_F(VMSummaryTest, ARunningVMShowsItsRunnersStateAndForwards)
{
    const auto c = config("Live");
    const auto vm = item(c);
    // The saved session and the failure record exist from the start, so their absence from the
    // first summary is due to the runner alone.
    std::filesystem::create_directories(vm.bundleURL / "state.vzsave");
    RestoreFailurePayload failure;
    failure.at = Date::now();
    failure.reason = "Old failure.";
    platform::writeFileAtomically(vm.bundleURL / "state.restore-failed.json", encodeRestoreFailure(failure), 0644);
    testing::TempDir folder;
    // Registers a live runner record for the VM, which the summary finds through the registry. It
    // has to stay alive while the running state is checked.
    dispatch_testing::StandInRunner runner(folder.path(), c);

    sources_.effectiveRunnerState = [](const RunnerRecord&) { return std::string("paused"); };
    const std::vector<AutoPortForward> forwards{AutoPortForward{8080, 18080, std::string("node")}};
    // Answers only for this VM's id, so the summary must ask with the right one.
    sources_.autoForwards = [&](const std::string& id) {
        return id == c.id.string() ? std::optional(forwards) : std::nullopt;
    };
    const auto s = summary(vm);
    EXPECT_EQ(s.state, "paused");
    ASSERT_TRUE(s.runner);
    EXPECT_EQ(s.runner->pid, runner.record().pid);
    EXPECT_EQ(s.autoForwards, forwards);
    EXPECT_FALSE(s.restoreFailure) << "only while no runner runs";

    // Without a runner the forwards go too.
    std::filesystem::remove(RunnerRegistry::recordPath(c.id.string()));
    // Nothing in the bundle has changed. With the record gone, the state comes from the saved
    // session again and the restore failure is shown.
    const auto stopped = summary(vm);
    EXPECT_EQ(stopped.state, "suspended");
    EXPECT_FALSE(stopped.autoForwards);
    EXPECT_TRUE(stopped.restoreFailure);
}

TEST(VMSummaryConfig, TheSetupPasswordNeverLeaves)
{
    const Json document = {{"name", "Mac"},
                           {"unknownKey", 1},
                           {"macProvisioning", {{"username", "dev"}, {"password", "hunter2"}}}};
    const Json value = summaryConfigValue(document).toJSON();
    EXPECT_EQ(value["unknownKey"], 1);
    EXPECT_EQ(value["macProvisioning"]["username"], "dev");
    // The stand-in in its place: the key stays for the decoder, and the
    // application knows a password is stored without seeing it.
    EXPECT_EQ(value["macProvisioning"]["password"], std::string(kStoredPasswordStandIn));
    // Searches the whole text, so the password would be found under any key and not only in its
    // usual place.
    EXPECT_EQ(value.dump().find("hunter2"), std::string::npos);
    // A document that is no object has no place for a password and must come back unchanged.
    EXPECT_EQ(summaryConfigValue(Json::array({1})).toJSON(), Json::array({1}));
    // A document without a password, or with the empty one, goes as it is.
    const Json without = {{"macProvisioning", {{"username", "dev"}}}};
    EXPECT_EQ(summaryConfigValue(without).toJSON(), without);
}

}  // namespace
}  // namespace corvane::service
