/*
 * Checks the shared routines directly, without a running service. The marker test works in a
 * temporary home with a faked system version; the disk tests use made-up bundle paths, since the
 * routines only build paths and never open the files. The last test forks a real child to see the
 * signal arrive.
 */
#include "service/core/shared_handler_routines.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/foundation/process_info.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/service_error.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

TEST(SharedHandlerRoutines, NVRAMMarkerFollowsTheSystemVersion) {
    testing::TempHome home;
    // The override outlives this test unless it is cleared, which the last line does.
    platform::process_info_testing::setOperatingSystemVersionOverride("Linux 6.1.0-test");
    EXPECT_EQ(nvramMarkerPath(), home.supportDirectory() / ".nvram-unsupported");
    EXPECT_FALSE(nvramUnsupported());
    markNVRAMUnsupported();
    EXPECT_TRUE(nvramUnsupported());
    // A single added line end must make the marker count as foreign, because the comparison is
    // exact.
    std::ofstream(nvramMarkerPath()) << "Linux 6.1.0-test\n";
    EXPECT_FALSE(nvramUnsupported());
    markNVRAMUnsupported();
    platform::process_info_testing::setOperatingSystemVersionOverride("Linux 6.2.0-update");
    // The file is unchanged here; only the version moved on, and that alone turns NVRAM editing
    // back on.
    EXPECT_FALSE(nvramUnsupported());
    platform::process_info_testing::setOperatingSystemVersionOverride(std::nullopt);
}

TEST(SharedHandlerRoutines, BootDiskFiles) {
    LibraryItem vm;
    vm.config.id = UUID::random();
    vm.bundle = "/lib/A.corvanevm";
    // An empty function is passed on purpose: calling it would throw, so this also shows that a
    // flat disk needs no owner lookup.
    EXPECT_EQ(bootDiskURL(vm, {}), std::vector<fs::path>{"/lib/A.corvanevm/disk.img"});
    vm.config.diskFormat = DiskFormat::asif;
    EXPECT_EQ(bootDiskURL(vm, {}), std::vector<fs::path>{"/lib/A.corvanevm/disk.asif"});
    const auto owner = UUID::random();
    DiskLayerStack stack;
    DiskLayerRef bottom;
    bottom.vmID = owner;
    bottom.fileName = "base.asif";
    DiskLayerRef mine;
    mine.vmID = vm.config.id;
    mine.fileName = "mine.asif";
    // One base belongs to another VM and one names this VM as its owner, so both ways of finding a
    // bundle are taken, and the result must keep the order of the stack.
    stack.bases = {bottom, mine};
    stack.overlayFileName = "overlay-1.asif";
    vm.config.bootDiskLayers = stack;
    const auto ownerBundle = [&](const UUID& id) -> fs::path {
        if (id != owner) throw std::runtime_error("gone");
        return "/lib/Golden.corvanevm";
    };
    EXPECT_EQ(bootDiskURL(vm, ownerBundle),
              (std::vector<fs::path>{"/lib/Golden.corvanevm/base.asif", "/lib/A.corvanevm/mine.asif",
                                     "/lib/A.corvanevm/overlay-1.asif"}));
    vm.config.bootDiskLayers->bases[0].vmID = UUID::random();
    // The lookup's own exception must come through unchanged, not turned into a ServiceError.
    EXPECT_THROW(bootDiskURL(vm, ownerBundle), std::runtime_error);
}

TEST(SharedHandlerRoutines, LayerFilesAreFoundInTheirOwnersBundles) {
    LibraryItem clone;
    clone.config.id = UUID::random();
    clone.config.name = "Clone";
    clone.bundle = "/lib/Clone.corvanevm";
    LibraryItem golden;
    golden.config.id = UUID::random();
    golden.config.name = "Golden";
    golden.bundle = "/lib/Golden.corvanevm";
    // Counts the scans, to show that a layer in the VM's own bundle is resolved without reading
    // the library.
    int scans = 0;
    const LibraryScan scan = [&]() -> std::optional<std::vector<LibraryItem>> {
        ++scans;
        return std::vector<LibraryItem>{golden, clone};
    };

    DiskLayerRef own;
    own.fileName = "base.asif";
    EXPECT_EQ(layerFileURL(own, clone, scan), "/lib/Clone.corvanevm/base.asif");
    own.vmID = clone.config.id;
    EXPECT_EQ(layerFileURL(own, clone, scan), "/lib/Clone.corvanevm/base.asif");
    // Covers both forms of an own layer: no owner named, and the VM's own id.
    EXPECT_EQ(scans, 0);

    DiskLayerRef theirs;
    theirs.vmID = golden.config.id;
    theirs.fileName = "disk.asif";
    EXPECT_EQ(layerFileURL(theirs, clone, scan), "/lib/Golden.corvanevm/disk.asif");
    EXPECT_EQ(scans, 1);

    // Returns the error text for comparison, or a fixed text no error has, so a missing failure
    // shows up as a mismatch.
    const auto failure = [&](const DiskLayerRef& layer, const LibraryScan& with) {
        try {
            layerFileURL(layer, clone, with);
        } catch (const ServiceError& error) {
            EXPECT_EQ(error.code(), static_cast<long>(ServiceErrorCode::notFound));
            return std::string(error.what());
        }
        return std::string("(no failure)");
    };
    DiskLayerRef deleted;
    // A fixed id, so that the shortened form in the message, its first 8 characters, can be
    // written out below.
    deleted.vmID = UUID::parse("1A2B3C4D-0000-4000-8000-000000000001");
    deleted.fileName = "disk.asif";
    EXPECT_EQ(failure(deleted, scan), "\"Clone\" reads a disk layer from VM 1A2B3C4D, which is missing.");
    // The owner exists, but the scan gives no list at all; the message is the same as for a
    // deleted VM.
    EXPECT_EQ(failure(theirs, [] { return std::nullopt; }),
              "\"Clone\" reads a disk layer from VM " + golden.config.id.string().substr(0, 8) + ", which is missing.");
    // Covers a climb out of the bundle, the parent folder itself, a subfolder and an empty name.
    for (const char* name : {"../../secret", "..", "a/b", ""}) {
        DiskLayerRef outside;
        outside.fileName = name;
        EXPECT_EQ(failure(outside, scan), "\"Clone\" names a disk layer outside its bundle.") << name;
        DiskLayerStack stack;
        stack.bases = {outside};
        stack.overlayFileName = "overlay.asif";
        clone.config.bootDiskLayers = stack;
        // The same name must also be refused when it arrives through a whole stack, by either of
        // the two listing routines.
        EXPECT_THROW(bootDiskURL(clone, [](const UUID&) { return fs::path("/lib/x"); }), ServiceError);
        EXPECT_THROW(bootDiskLayerURLs(clone, scan), ServiceError);
    }
    DiskLayerStack stack;
    stack.bases = {theirs};
    stack.overlayFileName = "overlay.asif";
    clone.config.bootDiskLayers = stack;
    EXPECT_EQ(bootDiskLayerURLs(clone, scan),
              (std::vector<fs::path>{"/lib/Golden.corvanevm/disk.asif", "/lib/Clone.corvanevm/overlay.asif"}));
    // The bases are still good here, so the failure can come only from the overlay's name.
    clone.config.bootDiskLayers->overlayFileName = "../overlay.asif";
    EXPECT_THROW(bootDiskLayerURLs(clone, scan), ServiceError);
}

TEST(SharedHandlerRoutines, AFlattenedDiskIsRecorded) {
    Json document = {{"bootDiskLayers", {{"overlayFileName", "o.asif"}}}, {"diskFormat", "raw"}, {"name", "A"},
                     {"diskSizeGB", 10}};
    // 68719476736 is 64 times 2^30. The name key must survive while the layers go and the other
    // two values are replaced.
    markBootDiskFlattened(document, 68719476736);
    EXPECT_EQ(document, (Json{{"diskFormat", "asif"}, {"diskSizeGB", 64}, {"name", "A"}}));
    // Also a second call on a document that has no layers left: erasing a missing key does no
    // harm.
    markBootDiskFlattened(document, (std::uint64_t{1} << 30) - 1);
    EXPECT_EQ(document["diskSizeGB"], 0);
    EXPECT_FALSE(document.contains("bootDiskLayers"));
}

TEST(SharedHandlerRoutines, PortForwardsAndProgress) {
    EXPECT_EQ(portForwardsJSON({}), "[]");
    PortForwardConfig forward;
    forward.hostPort = 8080;
    const auto text = portForwardsJSON({forward});
    EXPECT_EQ(text.front(), '[');
    // The text must stay on one line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find("\"hostPort\":8080"), std::string::npos);

    std::vector<std::pair<double, double>> seen;
    const ImageProgress whole = [&](const std::string& status, double fraction, double phase) {
        EXPECT_EQ(status, "Downloading");
        seen.emplace_back(fraction, phase);
        // Says stop from 0.7 on. The three calls report 0.3, 0.6 and 0.8, so only the last is
        // refused, which shows that each adapter hands the answer back.
        return fraction < 0.7;
    };
    EXPECT_TRUE(progressAdapterFrom30(whole)("Downloading", 0.0));
    EXPECT_TRUE(progressAdapterTo60(whole)("Downloading", 1.0));
    EXPECT_FALSE(progressAdapterFrom60(whole)("Downloading", 0.5));
    ASSERT_EQ(seen.size(), 3u);
    // Compared with a tolerance, since sums such as 0.6 + 0.4 * 0.5 needn't be exact in binary.
    EXPECT_DOUBLE_EQ(seen[0].first, 0.3);
    EXPECT_DOUBLE_EQ(seen[0].second, 0.3);
    EXPECT_DOUBLE_EQ(seen[1].first, 0.6);
    EXPECT_DOUBLE_EQ(seen[1].second, 0.6);
    EXPECT_DOUBLE_EQ(seen[2].first, 0.8);
    EXPECT_DOUBLE_EQ(seen[2].second, 0.6);
}

TEST(SharedHandlerRoutines, KillNVRAMChild) {
    // The child only sleeps, so nothing but the signal ends it. SIGKILL works whether or not the
    // child has reached pause() yet.
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    killNVRAMChild(child);
    int status = 0;
    // Reaps the child as well, and the blocking wait makes sure the status below is final.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    killNVRAMChild(0);  // never a process group
}

}  // namespace
}  // namespace corvane::service
