// CorvaneService as the program runs, driven through its control socket:
// a Linux VM made from a cloud-image template the test lays out, and macOS
// VMs from local restore images.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "models/disks/disk_image_service.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/process_info.h"
#include "protocol/requests/corvane_request.h"
#include "service/main/test_support.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace main_testing;
using K = RequestKind;

// Each test lays its input files into a temporary home, starts the built service there through the
// fixture, sends a request and then checks the JSON reply against what stands on disk. The
// bundle's config.json is read back from the default storage location, so a reply that claims more
// than was written fails the test. The Linux test has to write its template bundle itself, config
// and disk image both, before it asks for a VM by that template's name. The macOS test also
// follows the install record that outlives the reply.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

class ImageVMsProgramTest : public ::testing::Test {
protected:
    // Returns once the log has the housekeeping line, not merely once the socket is there, so a
    // test's requests don't overlap the start-up work. The two waits allow 30 and 60 seconds.
    void serve() {
        service_ = std::make_unique<ServingProcess>();
        ASSERT_TRUE(waitForControlSocket(30s));
        ASSERT_TRUE(waitUntil(
            [] {
                const auto messages = serviceLogMessages();
                return std::find(messages.begin(), messages.end(), "Startup housekeeping finished.") != messages.end();
            },
            60s));
    }
    // Only exit status 2 counts as a failure here. A refused request still comes back as JSON with
    // ok false, which the missing-IPSW case reads; the import crash tests get that 2 when the
    // service ends before it replies.
    Json send(const CorvaneRequest& request) const {
        const auto result = driver_.send(request);
        EXPECT_NE(result.exitStatus, 2) << result.standardError;
        return parseJSON(result.standardOutput);
    }

    // A cloud-image template of `diskGiB` GiB in the default location's Templates folder.
    VMConfig putTemplate(const std::string& name, std::uint64_t diskGiB) {
        VMConfig config;
        config.id = UUID::random();
        config.name = name;
        config.os = OSKind::linux;
        config.cpuCount = 2;
        config.memoryMB = 2048;
        config.diskSizeGB = diskGiB;
        config.macAddress = "52:54:00:00:00:09";
        config.isTemplate = true;
        config.diskFormat = DiskFormat::asif;
        CloudImageSource source;
        source.digest = std::string(64, 'e');
        source.catalogID = "ubuntu-24.04";
        source.sourceFileName = "noble.img";
        // The config, the cloud image source and the disk made below all take their size from
        // diskGiB, so they agree: 64 gives 64 * 2^30 = 68,719,476,736 bytes.
        source.virtualSize = diskGiB * kGiB;
        config.cloudImage = source;
        const fs::path bundle = StorageLocationStore::defaultLocationURL() / "Templates" / config.bundleName();
        fs::create_directories(bundle);
        platform::writeFileAtomically(bundle / "config.json", writeVMConfigJSON(config));
        DiskImageService::createImage(bundle / "disk.asif", diskGiB * kGiB, DiskFormat::asif);
        return config;
    }

    // Members are destroyed in reverse order, so the service handle goes first and the home last.
    // Keep home_ at the top, or the folder would go while the service still uses it.
    corvane::testing::TempHome home_;
    ToolStandIns tools_;
    DriverTree driver_;
    // Null until serve(), which leaves a test free to put files in place before the service
    // starts.
    std::unique_ptr<ServingProcess> service_;
};

TEST_F(ImageVMsProgramTest, ALinuxVMIsAnOverlayOnItsTemplateWithoutCopyingTheDisk) {
    const VMConfig cloudTemplate = putTemplate("Noble", 64);
    serve();
    CloudImageVMRequest request;
    request.image = "Noble";
    request.name = "Dev Box";
    request.cpuCount = 2;
    request.memoryMB = 2048;
    // Smaller than the template's 64 GiB on purpose of the check below: the VM's config ends up
    // with 64, not 10.
    request.diskSizeGB = 10;
    request.username = "dev";
    request.network = "nat";
    const Json reply = send(CorvaneRequest::make<K::createVMFromCloudImage>({request}));
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    EXPECT_EQ(reply["result"]["state"], "created");
    const fs::path bundle = StorageLocationStore::defaultLocationURL() / "Dev-Box.corvane";
    EXPECT_EQ(reply["result"]["bundlePath"], bundle.string());
    ASSERT_TRUE(fs::exists(bundle / "config.json")) << reply.dump();
    const VMConfig config = readVMConfigJSON(platform::readFile(bundle / "config.json"));
    EXPECT_EQ(config.diskSizeGB, 64u);
    // Must stop the test when unset, since the lines below dereference it.
    ASSERT_TRUE(config.bootDiskLayers);
    EXPECT_EQ(config.bootDiskLayers->parentVMID, cloudTemplate.id);
    EXPECT_EQ(config.cloudInit->hostname, "dev-box");
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(bundle)) files.insert(entry.path().filename().string());
    // Compares the whole set, so a leftover work file in the bundle fails as surely as a missing
    // key.
    EXPECT_EQ(files, (std::set<std::string>{"config.json", config.bootDiskLayers->overlayFileName,
                                            "ssh_host_ed25519_key", "ssh_host_ed25519_key.pub"}));
    // No disk data is copied: the 64 GiB template gives a VM with a small overlay.
    struct stat st {};
    ASSERT_EQ(::stat((bundle / config.bootDiskLayers->overlayFileName).c_str(), &st), 0);
    // st_blocks counts allocated 512-byte units, whereas st_size would give the file's length,
    // holes included. The limit is 64 MiB, or 131,072 blocks.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, std::uint64_t{64} << 20);
    const auto messages = serviceLogMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "createVMFromCloudImage: \"Dev Box\" from template \"Noble\", 64 GiB, network NAT."),
              messages.end());
}

TEST_F(ImageVMsProgramTest, MacOSVMsAreMadeFromALocalRestoreImageAndStartInstalling) {
    serve();
    MacOSVMRequest missing;
    missing.installer = "~/nothing.ipsw";
    missing.name = "Mac";
    Json reply = send(CorvaneRequest::make<K::createMacOSVM>({missing}));
    // The default is true, so a reply without the field fails too; the success checks default to
    // false for the same reason.
    EXPECT_FALSE(reply.value("ok", true));
    EXPECT_EQ(reply.value("error", ""), "No IPSW at " + (home_.home() / "nothing.ipsw").string() + ".");

    // The installation of a local image starts at once; the bundle holds only the disk and config.json.
    const fs::path ipsw = home_.home() / "Broken_Restore.ipsw";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // request goes out.
    std::ofstream(ipsw) << "not a restore image";
    MacOSVMRequest local = missing;
    local.installer = "~/Broken_Restore.ipsw";
    // The outer spaces are dropped for the stored name, and the inner one becomes a hyphen in the
    // folder name: "New Mac" in New-Mac.corvane.
    local.name = " New Mac ";
    reply = send(CorvaneRequest::make<K::createMacOSVM>({local}));
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    EXPECT_EQ(reply["result"]["state"], "installing");
    const fs::path bundle = StorageLocationStore::defaultLocationURL() / "New-Mac.corvane";
    ASSERT_TRUE(fs::exists(bundle / "config.json")) << reply.dump();
    const VMConfig config = readVMConfigJSON(platform::readFile(bundle / "config.json"));
    EXPECT_EQ(reply["result"]["vmID"], config.id.string());
    EXPECT_EQ(config.name, "New Mac");
    EXPECT_EQ(config.os, OSKind::macOS);
    EXPECT_FALSE(config.installerPath);
    EXPECT_TRUE(fs::exists(bundle / "disk.asif"));

    // The installation goes on in a worker of its own after the reply, and
    // this image fails it at once. The test waits for the failure and for
    // the worker to end, so that nothing of it writes into this HOME after
    // the test has removed it.
    const fs::path record = platform::corvaneSupportDirectory() / "installs" / (config.id.string() + ".json");
    std::optional<pid_t> worker;
    EXPECT_TRUE(waitUntil([&] {
        std::error_code error;
        if (!fs::exists(record, error)) return false;
        try {
            const Json state = parseJSON(platform::readFile(record));
            // Taken before the finished check and kept across polls, so a record that already
            // holds the error still yields the PID.
            if (state.contains("workerPID")) worker = state["workerPID"].get<pid_t>();
            return state.contains("errorMessage") || state.value("isComplete", false);
        } catch (const std::exception&) {
            // A read or parse that throws counts as not yet, and the next poll tries again.
            return false;
        }
    }));
    if (worker) {
        // The worker gets 30 seconds to end by itself before it is killed. Only one still running
        // after the second wait fails the test.
        if (!waitUntil([&] { return !platform::processIsRunning(*worker); }, 30s)) ::kill(*worker, SIGKILL);
        EXPECT_TRUE(waitUntil([&] { return !platform::processIsRunning(*worker); }, 30s));
    }
}

}  // namespace
}  // namespace corvane::service
