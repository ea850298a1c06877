#include "service/core/shared_handler_routines.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/foundation/process_info.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;

TEST(SharedHandlerRoutines, NVRAMMarkerFollowsTheSystemVersion) {
    testing::TempHome home;
    platform::process_info_testing::setOperatingSystemVersionOverride("Linux 6.1.0-test");
    EXPECT_EQ(nvramMarkerPath(), home.supportDirectory() / ".nvram-unsupported");
    EXPECT_FALSE(nvramUnsupported());
    markNVRAMUnsupported();
    EXPECT_TRUE(nvramUnsupported());
    std::ofstream(nvramMarkerPath()) << "Linux 6.1.0-test\n";
    EXPECT_FALSE(nvramUnsupported());
    markNVRAMUnsupported();
    platform::process_info_testing::setOperatingSystemVersionOverride("Linux 6.2.0-update");
    EXPECT_FALSE(nvramUnsupported());
    platform::process_info_testing::setOperatingSystemVersionOverride(std::nullopt);
}

TEST(SharedHandlerRoutines, BootDiskFiles) {
    LibraryItem vm;
    vm.config.id = UUID::random();
    vm.bundle = "/lib/A.corvanevm";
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
    EXPECT_THROW(bootDiskURL(vm, ownerBundle), std::runtime_error);
}

TEST(SharedHandlerRoutines, PortForwardsAndProgress) {
    EXPECT_EQ(portForwardsJSON({}), "[]");
    PortForwardConfig forward;
    forward.hostPort = 8080;
    const auto text = portForwardsJSON({forward});
    EXPECT_EQ(text.front(), '[');
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find("\"hostPort\":8080"), std::string::npos);

    std::vector<std::pair<double, double>> seen;
    const ImageProgress whole = [&](const std::string& status, double fraction, double phase) {
        EXPECT_EQ(status, "Downloading");
        seen.emplace_back(fraction, phase);
        return fraction < 0.7;
    };
    EXPECT_TRUE(progressAdapterFrom30(whole)("Downloading", 0.0));
    EXPECT_TRUE(progressAdapterTo60(whole)("Downloading", 1.0));
    EXPECT_FALSE(progressAdapterFrom60(whole)("Downloading", 0.5));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_DOUBLE_EQ(seen[0].first, 0.3);
    EXPECT_DOUBLE_EQ(seen[0].second, 0.3);
    EXPECT_DOUBLE_EQ(seen[1].first, 0.6);
    EXPECT_DOUBLE_EQ(seen[1].second, 0.6);
    EXPECT_DOUBLE_EQ(seen[2].first, 0.8);
    EXPECT_DOUBLE_EQ(seen[2].second, 0.6);
}

TEST(SharedHandlerRoutines, KillNVRAMChild) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    killNVRAMChild(child);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    killNVRAMChild(0);  // never a process group
}

}  // namespace
}  // namespace corvane::service
