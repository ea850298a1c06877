/*
 * Runs the cloud-image handler against the fixture's library and reads back what it left: the
 * saved config, the bundle's files, the log lines and the task history. Templates are written as
 * bundles first, and requests then name them, because pulls and imports are replaced by callbacks
 * that throw. Some tests call the overlay and host-key functions directly, to reach layer shapes
 * and failures that a plain request doesn't produce. The caching object may still work in the
 * background after a request returns, so the fixture waits for it before its log and history go
 * away.
 */
#include "service/library/image_vms.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

#include "models/disks/disk_image_service.h"
#include "platform/foundation/files.h"
#include "runner/provisioning/cloudinit/ssh_host_key.h"
#include "service/dispatch/operation_updates.h"
#include "service/images/image_import_error.h"
#include "service/images/runtime_bundle.h"
#include "service/library/library_test_fixture.h"
#include "service/library/overlay_bundle.h"
#include "service/library/runtime_caching.h"

namespace corvane::service {
namespace {

using namespace library_testing;
namespace fs = std::filesystem;

// Virtual sizes and disk files are given in bytes, while diskSizeGB in requests and configs counts
// units of this size.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

class ImageVMTest : public LibraryTest {
protected:
    // updates_ has to exist before caching_, which is given a copy of the pointer. The log
    // callback captures this and writes through context_, and the last callback only answers with
    // a fixed path, so it downloads nothing itself.
    ImageVMTest() {
        updates_ = std::make_shared<OperationUpdates>(operations_);
        caching_ = std::make_shared<ContainerRuntimeCaching>(
            updates_, [this](std::string_view line) { context_.writeLog(line); },
            [](const auto&) { return fs::path("/nowhere"); });
    }
    // A runtime fetch a test started records into this fixture's log and task
    // history: it must end before they go.
    ~ImageVMTest() override {
        // Polls every 5 ms and gives up after 30 seconds, so a fetch that never ends delays the
        // teardown but can't hang the test run.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (caching_->isCaching() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // A cloud-image template in the location's Templates folder with a 1 GiB disk.
    VMItem putTemplate(const std::string& name, std::optional<std::string> catalogID, std::string sourceFile,
                       std::uint64_t virtualSize = kGiB, std::optional<std::string> guestOS = {},
                       std::optional<std::string> icon = {}) {
        // virtualSize is only what the config claims; the disk file stays at 1 GiB whatever is
        // passed. A test can thus have an image of 20.5 GiB without making a disk of that size.
        // The item is looked up again by name, so it is the library's own view of the bundle just
        // written.
        VMConfig config = configNamed(name);
        config.isTemplate = true;
        config.diskFormat = DiskFormat::asif;
        config.iconName = icon;
        CloudImageSource source;
        source.digest = std::string(64, 'a');
        source.catalogID = catalogID;
        source.sourceFileName = std::move(sourceFile);
        source.virtualSize = virtualSize;
        source.guestOS = guestOS;
        config.cloudImage = source;
        const fs::path bundle = putVM(config, {}, root_ / "Templates");
        DiskImageService::createImage(bundle / "disk.asif", kGiB, DiskFormat::asif);
        return context_.resolve(name);
    }

    // Made anew for each call and bound to the fixture's context_ by reference. templateInLocation
    // hands the item back unchanged, so a template is used where it lies. The throwing callbacks
    // turn a request that misses its template into a failure with a clear text instead of network
    // traffic.
    ImageVMContext imageContext() {
        ImageVMContext context{context_};
        context.updates = updates_;
        context.cloudImages.templateInLocation = [](const VMItem& item, const fs::path&) { return item; };
        context.cloudImages.runCloudImagePull = [](const platform::URL&, const auto&, bool, const fs::path&) -> VMItem {
            throw ServiceError::usage("no pulls here");
        };
        context.cloudImages.templateFromImageFile = [](const fs::path&, const fs::path&, const auto&) -> VMItem {
            throw ServiceError::usage("no imports here");
        };
        context.runtimeCaching = caching_;
        // Fixed, so that the saved config doesn't depend on the machine the tests run on.
        context.nestedVirtualizationSupported = [] { return false; };
        return context;
    }

    // A small request meant to succeed, which tests then change field by field. The network is
    // "nat" because a request without one could make the default network as a side effect.
    CloudImageVMRequest requestFor(const std::string& image, const std::string& name = "Dev") {
        CloudImageVMRequest request;
        request.image = image;
        request.name = name;
        request.cpuCount = 2;
        request.memoryMB = 2048;
        request.diskSizeGB = 8;
        request.username = "dev";
        request.network = "nat";
        return request;
    }

    // Returns the config as saved in the bundle, not as the handler held it in memory, so a
    // setting lost while writing shows up. value() throws when the reply names no bundle.
    VMConfig create(const CloudImageVMRequest& request) {
        const VMMutationPayload reply = handleCreateVMFromCloudImage(imageContext(), request);
        EXPECT_EQ(reply.state, "created");
        return configAt(reply.bundlePath.value());
    }

    // Compares whole lines, so the exact wording of the log is part of what the tests hold fixed.
    bool logged(const std::string& line) {
        const auto lines = logLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    std::shared_ptr<OperationUpdates> updates_;
    std::shared_ptr<ContainerRuntimeCaching> caching_;
};

// Uses awkward input on purpose: blanks and a newline around the name, 0 CPUs and 256 MB. One
// request thus covers trimming, the hostname and the minimums along with the layout of the bundle.
TEST_F(ImageVMTest, ANewVMIsAnOverlayBundleOnItsTemplateReadyToBoot) {
    const VMItem cloudTemplate = putTemplate("ubuntu-24.04", "ubuntu-24.04", "noble.img");
    CloudImageVMRequest request = requestFor("ubuntu-24.04", "  Dev_Box 2 \n");
    request.cpuCount = 0;
    request.memoryMB = 256;
    const VMMutationPayload reply = handleCreateVMFromCloudImage(imageContext(), request);
    const fs::path bundle = reply.bundlePath.value();
    const VMConfig config = configAt(bundle);

    EXPECT_EQ(config.name, "Dev_Box 2");
    EXPECT_EQ(bundle.filename(), config.bundleName());
    EXPECT_EQ(config.cloudInit->hostname, "dev-box-2");
    EXPECT_EQ(config.cpuCount, 1);
    EXPECT_EQ(config.memoryMB, 512u);
    // The record of the image source stays with the template. The new VM points back to it through
    // parentVMID and its base layer instead.
    EXPECT_FALSE(config.cloudImage);
    EXPECT_TRUE(config.hasBootedOnce);
    EXPECT_EQ(config.os, OSKind::linux);
    EXPECT_EQ(config.diskFormat, DiskFormat::asif);
    EXPECT_EQ(config.displayHeight, 1080);
    EXPECT_TRUE(config.memoryBallooning);
    EXPECT_EQ(config.primaryNetworkMode, NICConfig::Mode::nat);
    EXPECT_FALSE(config.primaryNetworkID);
    EXPECT_FALSE(config.installerPath);
    // Two characters for the prefix and 32 hex digits.
    EXPECT_EQ(config.cloudInit->instanceID.size(), 34u);
    EXPECT_EQ(config.cloudInit->instanceID.rfind("i-", 0), 0u);

    ASSERT_TRUE(config.bootDiskLayers);
    const DiskLayerStack& stack = *config.bootDiskLayers;
    EXPECT_EQ(stack.parentVMID, cloudTemplate.config.id);
    ASSERT_EQ(stack.bases.size(), 1u);
    EXPECT_EQ(stack.bases[0].fileName, "disk.asif");
    EXPECT_EQ(stack.bases[0].vmID, cloudTemplate.config.id);
    EXPECT_TRUE(stack.bases[0].seal);

    // An exact set, so a leftover or an extra file, such as a copied base disk, fails the test as
    // surely as a missing one.
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(bundle)) files.insert(entry.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"config.json", stack.overlayFileName, "ssh_host_ed25519_key",
                                            "ssh_host_ed25519_key.pub"}));
    // Only the length can be checked, because the eight characters after "overlay-" differ from VM
    // to VM.
    EXPECT_EQ(stack.overlayFileName.size(), std::string("overlay-12345678.asif").size());
    struct stat st {};
    ASSERT_EQ(::stat(bundle.c_str(), &st), 0);
    // The mask removes the file type bits. The bundle holds a private host key, so group and
    // others get no access at all.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const std::string publicKey = platform::readFile(bundle / "ssh_host_ed25519_key.pub");
    // The key's comment carries the sanitized hostname, not the name as typed.
    EXPECT_NE(publicKey.find("corvane-host-key@dev-box-2"), std::string::npos);

    const auto history = records();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back().title, "Created \"Dev_Box 2\"");
    EXPECT_EQ(history.back().detail, "From ubuntu-24.04");
    EXPECT_TRUE(logged("createVMFromCloudImage: \"Dev_Box 2\" from template \"ubuntu-24.04\", 8 GiB, network NAT."));
    // The bundle is put together under this temporary name, which must be gone once the VM is
    // made.
    EXPECT_FALSE(fs::exists(root_ / "Dev_Box 2.corvane.tmp"));
}

// The image claims 20.5 GiB, which counts as 21. A request for 10 is raised to that, one for 64 is
// kept, and 20000 stays the larger value and so reaches the range check.
TEST_F(ImageVMTest, TheDiskIsAtLeastTheImageInWholeGiB) {
    putTemplate("debian-12", "debian-12", "debian.qcow2", 20 * kGiB + kGiB / 2);
    struct Case {
        std::uint64_t requested, expected;
    } cases[] = {{10, 21}, {64, 64}};
    for (const Case& c : cases) {
        // The requested size is part of the name, so the two VMs are called D10 and D64 and don't
        // compete for one bundle name.
        CloudImageVMRequest request = requestFor("debian-12", "D" + std::to_string(c.requested));
        request.diskSizeGB = c.requested;
        EXPECT_EQ(create(request).diskSizeGB, c.expected);
    }
    CloudImageVMRequest tooBig = requestFor("debian-12", "Big");
    tooBig.diskSizeGB = 20000;
    EXPECT_EQ(errorOf([&] { create(tooBig); }), "A disk can be 1 to 16384 GB.");
}

// The expected texts are written out in full because the list of choices changes with the image:
// alpine-3.20 still offers docker, oraclelinux-8 offers podman instead.
TEST_F(ImageVMTest, RuntimesTheImageCannotRunAreRefusedWordForWord) {
    putTemplate("alpine-3.20", "alpine-3.20", "alpine.qcow2");
    putTemplate("oraclelinux-8", "oraclelinux-8", "ol8.qcow2");
    putTemplate("oraclelinux-9", "oraclelinux-9", "ol9.qcow2");
    struct Case {
        std::string image;
        ContainerRuntime runtime;
        std::string error;
    } cases[] = {
        {"alpine-3.20", ContainerRuntime::podman, "Podman isn't offered on alpine-3.20. Choose containerd, docker or none."},
        {"alpine-3.20", ContainerRuntime::k3s,
         "k3s (Kubernetes) isn't offered on alpine-3.20. Choose containerd, docker or none."},
        {"oraclelinux-8", ContainerRuntime::docker,
         "Docker Engine isn't offered on oraclelinux-8. Choose containerd, podman or none."},
        {"oraclelinux-8", ContainerRuntime::k3s,
         "k3s (Kubernetes) isn't offered on oraclelinux-8. Choose containerd, podman or none."},
        {"oraclelinux-9", ContainerRuntime::k3s,
         "k3s (Kubernetes) isn't offered on oraclelinux-9. Choose containerd, docker, podman or none."},
    };
    // Numbers the VMs R0, R1 and so on, so the check for a leftover bundle can look for a known
    // name.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image + " " + c.error);
        CloudImageVMRequest request = requestFor(c.image, "R" + std::to_string(n++));
        request.installGuestAgent = true;
        request.containerRuntime = c.runtime;
        request.network = std::nullopt;  // a refusal must not make the default network
        EXPECT_EQ(errorOf([&] { create(request); }), c.error);
    }
    // Nothing of a refused request is left: no runtime cache, no default network, no bundle.
    EXPECT_FALSE(fs::exists(home_.supportDirectory() / "RuntimeCache"));
    EXPECT_FALSE(fs::exists(home_.supportDirectory() / "networks.json"));
    EXPECT_FALSE(fs::exists(root_ / "R0.corvane"));

    // The counterpart to the refusals: the image that turned down k3s takes docker, so it is the
    // pair of image and runtime that counts.
    CloudImageVMRequest accepted = requestFor("oraclelinux-9", "Docker");
    accepted.installGuestAgent = true;
    accepted.containerRuntime = ContainerRuntime::docker;
    EXPECT_EQ(create(accepted).cloudInit->containerRuntime, ContainerRuntime::docker);
}

// The request doesn't set installGuestAgent, which is what brings the log line. It asks for no
// home or project folder either, so the cache is the only share expected.
TEST_F(ImageVMTest, ContainerdWithoutTheAgentIsLoggedAndCachesTheRuntime) {
    putTemplate("ubuntu-24.04", "ubuntu-24.04", "noble.img");
    CloudImageVMRequest request = requestFor("ubuntu-24.04");
    request.containerRuntime = ContainerRuntime::containerd;
    const VMConfig config = create(request);
    EXPECT_TRUE(logged("createVMFromCloudImage: \"Dev\" gets a container runtime without the agent (no port "
                       "forwarding or mounts)."));
    ASSERT_EQ(config.sharedFolders.size(), 1u);
    EXPECT_EQ(config.sharedFolders[0].tag, "corvane-cache");
    EXPECT_EQ(config.sharedFolders[0].hostPath, runtimeCacheDirectory().string());
    EXPECT_FALSE(config.sharedFolders[0].readOnly);
    EXPECT_FALSE(config.sharedFolders[0].guestPath);
}

// By the time the template is known, the list holds the home share and the containerd cache. An
// empty result shows that both were dropped, while the runtime itself isn't refused on this image.
TEST_F(ImageVMTest, AnOracleLinuxTemplateKeepsNoShare) {
    putTemplate("oraclelinux-9", "oraclelinux-9", "ol9.qcow2");
    CloudImageVMRequest request = requestFor("oraclelinux-9");
    request.mountHome = true;
    request.installGuestAgent = true;
    request.containerRuntime = ContainerRuntime::containerd;
    EXPECT_TRUE(create(request).sharedFolders.empty());
    EXPECT_TRUE(logged("createVMFromCloudImage: \"Dev\": no shared folders — oraclelinux-9's kernel has no virtiofs."));
}

// The request turns on the features a FreeBSD guest loses, so the false and empty values below
// can't be mere defaults. The guest tools aren't in the request, but the shared settings start
// with them on.
TEST_F(ImageVMTest, AFreeBSDTemplateGivesAnSSHOnlyVM) {
    putTemplate("freebsd-14", "freebsd-14", "freebsd.raw", kGiB, "freebsd");
    CloudImageVMRequest request = requestFor("freebsd-14");
    request.mountHome = true;
    request.installGuestAgent = true;
    request.rosetta = true;
    request.autoForwardPorts = true;
    request.containerRuntime = ContainerRuntime::docker;
    const VMConfig config = create(request);
    EXPECT_TRUE(config.sharedFolders.empty());
    EXPECT_FALSE(config.rosettaShare);
    EXPECT_FALSE(config.cloudInit->installGuestAgent);
    EXPECT_FALSE(config.cloudInit->containerRuntime);
    EXPECT_EQ(config.cloudInit->guestOS, "freebsd");
    EXPECT_FALSE(config.guestTools.enabled);
    EXPECT_FALSE(config.guestTools.attachInstallerOnBoot);
    EXPECT_FALSE(config.autoForwardPorts);
    EXPECT_TRUE(logged("createVMFromCloudImage: \"Dev\" is a FreeBSD guest — SSH only (no agent, container runtime, "
                       "shared folders or Rosetta)."));
}

// The order matters. A and B are made while the marker file is missing, so A gets no Rosetta and B
// has it only because the request says so. C is made after the marker appears and follows it.
TEST_F(ImageVMTest, RosettaFollowsTheRuntimeUnlessTheRequestSays) {
    putTemplate("ubuntu-24.04", "ubuntu-24.04", "noble.img");
    EXPECT_FALSE(create(requestFor("ubuntu-24.04", "A")).rosettaShare);
    CloudImageVMRequest forced = requestFor("ubuntu-24.04", "B");
    forced.rosetta = true;
    EXPECT_TRUE(create(forced).rosettaShare);
    fs::create_directories(rosettaRuntimeMarker().parent_path());
    // An empty file is enough, since only its existence is checked.
    std::ofstream(rosettaRuntimeMarker()) << "";
    // The path lies under the fixture's system root, so a Rosetta installed on the host has no
    // influence on the test.
    EXPECT_EQ(rosettaRuntimeMarker(), home_.systemRoot() / "Library/Apple/usr/libexec/oah/libRosettaRuntime");
    EXPECT_TRUE(create(requestFor("ubuntu-24.04", "C")).rosettaShare);
}

TEST_F(ImageVMTest, NATInAnyCaseAndSharesOfHomeAndProject) {
    putTemplate("ubuntu-24.04", "ubuntu-24.04", "noble.img");
    const fs::path project = home_.home() / "src";
    fs::create_directories(project);
    CloudImageVMRequest request = requestFor("ubuntu-24.04");
    request.network = "NAT";
    request.mountHome = true;
    // The blanks test the trimming and the tilde its expansion; the share must hold the absolute
    // path on both sides.
    request.projectDirectory = "  ~/src ";
    const VMConfig config = create(request);
    EXPECT_EQ(config.primaryNetworkMode, NICConfig::Mode::nat);
    EXPECT_FALSE(config.primaryNetworkID);
    // Shares keep the order in which the handler adds them: home first, then the project.
    ASSERT_EQ(config.sharedFolders.size(), 2u);
    EXPECT_EQ(config.sharedFolders[0].tag, "corvane-home");
    EXPECT_TRUE(config.sharedFolders[0].readOnly);
    EXPECT_EQ(config.sharedFolders[1].tag, "corvane-project");
    EXPECT_EQ(config.sharedFolders[1].hostPath, project.string());
    EXPECT_EQ(config.sharedFolders[1].guestPath, project.string());

    CloudImageVMRequest missing = requestFor("ubuntu-24.04", "M");
    missing.projectDirectory = "~/nope";
    // The message names the expanded path, so the user sees where the folder was looked for.
    EXPECT_EQ(errorOf([&] { create(missing); }),
              "The project folder " + (home_.home() / "nope").string() + " doesn't exist.");
}

// Covers the three sources in order of rank. "Home Made" has no catalogue id, and its file name
// "disk.img" gives no family, so the template's own icon is left. For ubuntu-24.04 the family wins
// although that template has an icon too.
TEST_F(ImageVMTest, TheIconComesFromTheRequestTheFamilyOrTheTemplate) {
    putTemplate("ubuntu-24.04", "ubuntu-24.04", "noble.img", kGiB, {}, "penguin");
    putTemplate("Home Made", std::nullopt, "disk.img", kGiB, {}, "penguin");
    CloudImageVMRequest chosen = requestFor("ubuntu-24.04", "A");
    chosen.iconName = "star";
    EXPECT_EQ(create(chosen).iconName, "star");
    EXPECT_EQ(create(requestFor("ubuntu-24.04", "B")).iconName, "ubuntu");
    EXPECT_EQ(create(requestFor("Home Made", "C")).iconName, "penguin");
}

TEST_F(ImageVMTest, BadRequestsAreRefusedAndLeaveNothing) {
    putTemplate("ubuntu-24.04", "ubuntu-24.04", "noble.img");
    EXPECT_EQ(errorOf([&] { create(requestFor("ubuntu-24.04", " \n ")); }), "A name is required.");
    CloudImageVMRequest badKey = requestFor("ubuntu-24.04");
    badKey.sshAuthorizedKeys = {"not a key at all, certainly not"};
    // The message quotes only the first 24 characters of the key and then an ellipsis, so a long
    // key can't flood it.
    EXPECT_EQ(errorOf([&] { create(badKey); }), "\"not a key at all, certai…\" isn't an OpenSSH public key.");
    VMConfig plain = configNamed("Plain");
    plain.isTemplate = true;
    putVM(plain, {}, root_ / "Templates");
    ImageVMContext context = imageContext();
    context.cloudImages.templateInLocation = [](const VMItem& item, const fs::path&) { return item; };
    // A template of no cloud image is passed over by the look-up and then
    // isn't anything else either.
    EXPECT_EQ(errorOf([&] { handleCreateVMFromCloudImage(context, requestFor("Plain")); }),
              ImageImportError::unknownImage("Plain").localizedDescription());
    // "Dev" is the default name in requestFor, so both the request with the bad key and the one
    // for "Plain" would have left this bundle.
    EXPECT_FALSE(fs::exists(root_ / "Dev.corvane"));
}

// Covers three shapes of template: a single ASIF disk, a raw disk and a template that is itself an
// overlay. In the stack, bases run from the bottom up, and the new VM's overlay goes on top of the
// last one.
TEST_F(ImageVMTest, OverlayStacksFollowTheTemplatesLayers) {
    const VMItem single = putTemplate("single", "ubuntu-24.04", "a.img");
    DiskLayerStack stack = overlayStackOn(single);
    ASSERT_EQ(stack.bases.size(), 1u);
    EXPECT_EQ(stack.bases[0].fileName, "disk.asif");

    VMConfig raw = configNamed("raw");
    raw.isTemplate = true;
    raw.diskFormat = DiskFormat::raw;
    const fs::path rawBundle = putVM(raw, {"disk.img"}, root_ / "Templates");
    stack = overlayStackOn(context_.resolve("raw"));
    ASSERT_EQ(stack.bases.size(), 1u);
    EXPECT_EQ(stack.bases[0].fileName, "disk.img");
    EXPECT_EQ(stack.bases[0].vmID, raw.id);

    VMConfig layered = configNamed("layered");
    layered.isTemplate = true;
    layered.diskFormat = DiskFormat::asif;
    // This template's own stack: the disk of "single" at the bottom and its own overlay above it.
    DiskLayerStack own;
    DiskLayerRef lower;
    lower.vmID = single.config.id;
    lower.fileName = "disk.asif";
    own.bases = {lower};
    own.overlayFileName = "overlay-aaaaaaaa.asif";
    own.parentVMID = single.config.id;
    layered.bootDiskLayers = own;
    const fs::path layeredBundle = putVM(layered, {}, root_ / "Templates");
    // The config alone isn't enough for the build further down, which needs the overlay file to
    // exist on top of its base.
    DiskImageService::createOverlay(layeredBundle / "overlay-aaaaaaaa.asif", {single.bundleURL / "disk.asif"});
    const VMItem layeredItem = context_.resolve("layered");
    stack = overlayStackOn(layeredItem);
    // The template's bases come first and in their order, then its own overlay as one more base.
    // The parent is the template directly below, not "single" at the bottom.
    ASSERT_EQ(stack.bases.size(), 2u);
    EXPECT_EQ(stack.bases[0].identity(), lower.identity());
    EXPECT_EQ(stack.bases[1].fileName, "overlay-aaaaaaaa.asif");
    EXPECT_EQ(stack.bases[1].vmID, layered.id);
    EXPECT_EQ(stack.parentVMID, layered.id);

    // Built on the layered template, the overlay reads both of its layers.
    VMConfig config = configNamed("On Layers");
    config.diskSizeGB = 4;
    // The empty last argument means there is no step to run on the work folder.
    const fs::path bundle = makeOverlayBundle(context_, config, layeredItem, 4, root_, {});
    EXPECT_TRUE(fs::exists(bundle / configAt(bundle).bootDiskLayers->overlayFileName));

    // A raw template's disk is the read-only bottom of the new VM's stack.
    std::ofstream(rawBundle / "disk.img", std::ios::binary) << std::string(1 << 20, 'r');
    VMConfig onRaw = configNamed("On Raw");
    const fs::path rawVM = makeOverlayBundle(context_, onRaw, context_.resolve("raw"), 1, root_, {});
    const VMConfig rawConfig = configAt(rawVM);
    // The format describes the new overlay, so it is ASIF even on a raw base.
    EXPECT_EQ(rawConfig.diskFormat, DiskFormat::asif);
    EXPECT_TRUE(fs::exists(rawVM / rawConfig.bootDiskLayers->overlayFileName));
    // Still the 1 MiB written above, although the VM asked for 1 GiB: only the overlay may take on
    // the new size, never the template's disk.
    EXPECT_EQ(fs::file_size(rawBundle / "disk.img"), std::uintmax_t{1} << 20);
}

// Lets the build fail at two points: in the callback, and after it while config.json is written.
// Both must clean up the work folder and leave no bundle under the final name.
TEST_F(ImageVMTest, AFailingStepLeavesNoBundleAndNoWorkFolder) {
    const VMItem cloudTemplate = putTemplate("ubuntu-24.04", "ubuntu-24.04", "a.img");
    VMConfig config = configNamed("Broken");
    EXPECT_EQ(errorOf([&] {
                  makeOverlayBundle(context_, config, cloudTemplate, 4, root_,
                                    [](const fs::path&) { throw ServiceError::usage("prepare failed"); });
              }),
              "prepare failed");
    // A folder in the place of config.json makes its write fail.
    EXPECT_NE(errorOf([&] {
                  makeOverlayBundle(context_, config, cloudTemplate, 4, root_,
                                    [](const fs::path& work) { fs::create_directories(work / "config.json" / "x"); });
              }),
              "");
    EXPECT_FALSE(fs::exists(root_ / "Broken.corvane"));
    EXPECT_FALSE(fs::exists(root_ / "Broken.corvane.tmp"));
    // The template is only a base for reading, so cleaning up must leave its disk alone.
    EXPECT_TRUE(fs::exists(cloudTemplate.bundleURL / "disk.asif"));
}

// A name already in use isn't refused: the second bundle gets "-2" in its folder name. The overlay
// names differ as well, so a layer can be told apart by its file name.
TEST_F(ImageVMTest, TwoVMsOfOneTemplateGetTwoOverlaysAndTwoBundles) {
    putTemplate("ubuntu-24.04", "ubuntu-24.04", "a.img");
    const VMConfig first = create(requestFor("ubuntu-24.04", "Twin"));
    const VMConfig second = create(requestFor("ubuntu-24.04", "Twin"));
    EXPECT_NE(first.bootDiskLayers->overlayFileName, second.bootDiskLayers->overlayFileName);
    EXPECT_TRUE(fs::exists(root_ / "Twin.corvane"));
    EXPECT_TRUE(fs::exists(root_ / "Twin-2.corvane"));
}

TEST_F(ImageVMTest, AValidHostKeyPairIsKept) {
    const fs::path folder = home_.home() / "keys";
    fs::create_directories(folder);
    CloudInitConfig cloudInit;
    cloudInit.hostname = "box";
    ensureSSHHostKey(folder, cloudInit);
    const std::string before = platform::readFile(folder / "ssh_host_ed25519_key.pub");
    EXPECT_NE(before.find("corvane-host-key@box"), std::string::npos);
    // The hostname goes into the key's comment, so a pair made anew would show "other" here. An
    // unchanged file proves that the second call kept the first pair, which matters because SSH
    // clients remember a host's key.
    cloudInit.hostname = "other";
    ensureSSHHostKey(folder, cloudInit);
    EXPECT_EQ(platform::readFile(folder / "ssh_host_ed25519_key.pub"), before);
}

TEST_F(ImageVMTest, NoDiskDataIsCopied) {
    // A template with a 64 GiB disk full of nothing still makes a VM at once:
    // its bundle holds only a small overlay.
    VMConfig config = configNamed("big");
    config.isTemplate = true;
    config.diskFormat = DiskFormat::asif;
    CloudImageSource source;
    source.digest = std::string(64, 'b');
    source.catalogID = "ubuntu-24.04";
    source.sourceFileName = "big.img";
    source.virtualSize = 64 * kGiB;
    config.cloudImage = source;
    const fs::path templateBundle = putVM(config, {}, root_ / "Templates");
    // putTemplate makes a 1 GiB disk whatever its arguments, so this template is put together by
    // hand.
    DiskImageService::createImage(templateBundle / "disk.asif", 64 * kGiB, DiskFormat::asif);
    const VMConfig made = create(requestFor("big", "Large"));
    // The request asks for 8 GiB, and the image's 64 wins.
    EXPECT_EQ(made.diskSizeGB, 64u);
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "Large.corvane" / made.bootDiskLayers->overlayFileName).c_str(), &st), 0);
    // st_blocks counts 512-byte units that are really allocated, so a sparse file is measured by
    // the space it takes and not by its length. The limit is 64 MiB, a thousandth of the 64 GiB
    // disk, which a copy of real data would soon pass.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, std::uint64_t{64} << 20);
}

}  // namespace
}  // namespace corvane::service
