// A VM made from a cloud image, through the built service and runner (a copy
// of the installed tree, a home and system root of the test's own, no guest
// profile: the VM runs in QEMU as a user's does): the service pulls the image
// that a signed catalogue names from a loopback HTTPS server, checks it
// against the checksum list published beside it and makes a template of it;
// a VM made from that template with an account and an SSH key boots through
// the firmware, cloud-init provisions it from the runner's seed disc and
// starts the agent from the tools disc, and `ssh` logs in through the VM's
// tunnel socket with the key.
//
// The image is the Debian arm64 cloud image that scripts/cloud-image.sh
// builds (the corvane_cloud_image target). Booting it takes minutes under
// emulation, so those tests run only with CORVANE_SLOW_TESTS=1 (ctest -L
// cloud); a damaged download needs no guest and always runs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/json_coding.h"
#include "base/uuid.h"
#include "platform/foundation/files.h"
#include "platform/foundation/process_run.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/requests/corvane_request.h"
#include "service/core/rotating_file_log.h"
#include "service/core/runner_registry.h"
#include "service/main/test_support.h"
// After the fixtures above, whose "testing" is corvane::testing.
#include "service/images/testing/disk_images.h"
#include "service/images/testing/image_test_files.h"
#include "service/images/testing/local_catalogue.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace main_testing;
using K = RequestKind;
using Clock = std::chrono::steady_clock;

using image_testing::LocalCatalogue;
constexpr const char* kImageName = image_testing::kLocalImageName;
constexpr const char* kCatalogueID = image_testing::kLocalCatalogueID;

fs::path builtCloudImage() {
    if (const char* path = std::getenv("CORVANE_CLOUD_IMAGE"); path && *path) return path;
    return fs::path(CORVANE_CLOUD_IMAGE_DIR) / kImageName;
}

// The installed tree at `to`: folders made again, files linked (copied where
// a link can't be made), symbolic links as they were.
void copyInstalledTree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (auto entry = fs::recursive_directory_iterator(from); entry != fs::recursive_directory_iterator(); ++entry) {
        // Lexically: fs::relative resolves links, and would copy the tool's
        // link tarn over the tool itself.
        const fs::path target = to / entry->path().lexically_relative(from);
        if (entry->is_symlink()) {
            fs::create_symlink(fs::read_symlink(entry->path()), target);
        } else if (entry->is_directory()) {
            fs::create_directories(target);
        } else {
            std::error_code error;
            fs::create_hard_link(entry->path(), target, error);
            if (error) fs::copy_file(entry->path(), target);
        }
    }
}

Json replyOf(const platform::ProcessResult& result) {
    try {
        return parseJSON(result.standardOutput);
    } catch (const std::exception&) {
        return Json();
    }
}

double secondsSince(Clock::time_point began) { return std::chrono::duration<double>(Clock::now() - began).count(); }

// The built service from a copy of the installed tree, with the catalogue.
class CloudImageService : public ::testing::Test {
protected:
    void SetUp() override { copyInstalledTree(corvane::testing::builtAppBundle(), tree_.path() / "Corvane.app"); }
    void TearDown() override {
        if (!service_) return;
        for (const auto& [name, vmID] : made_) {
            if (RunnerRegistry().record(vmID)) {
                (void)driver_.send(CorvaneRequest::make<K::powerOff>({name}), 60);
                EXPECT_TRUE(waitUntil([&, id = vmID] { return !RunnerRegistry().record(id); }, 60s)) << logs(vmID);
            }
        }
        service_.reset();
    }
    fs::path contents() const { return tree_.path() / "Corvane.app/Contents"; }
    void serve() {
        service_ = std::make_unique<ServingProcess>(contents() / "Helpers/CorvaneService");
        awaitServing(driver_);
    }
    // The request's reply, or a failure carrying the driver's output and the logs.
    Json send(const CorvaneRequest& request, int timeoutSeconds = 120) {
        const platform::ProcessResult result = driver_.send(request, timeoutSeconds);
        Json reply = replyOf(result);
        if (result.exitStatus != 0 || !reply.is_object() || !reply.contains("result")) {
            ADD_FAILURE() << "the service answered " << request.caseName() << " with exit status " << result.exitStatus
                          << ": " << result.standardOutput << result.standardError << "\n" << logs();
            return Json::object();
        }
        return reply["result"];
    }
    std::string logs(const std::string& vmID = "") const {
        std::string text;
        for (const auto& [name, id] : made_) {
            if (!vmID.empty() && id != vmID) continue;
            text += "Runner log of " + name + ":\n" +
                    platform::tryReadFile(home_.supportDirectory() / "logs" / (id + "-runner.log")).value_or("") + "\n";
        }
        return text + "Service log:\n" + platform::tryReadFile(serviceLog().fileURL()).value_or("");
    }
    fs::path templates() const { return home_.home() / "VMs/Templates"; }
    // The template bundles in the default location's Templates folder.
    std::vector<fs::path> templateBundles() const {
        std::vector<fs::path> found;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(templates(), error))
            if (entry.path().extension() == ".corvane") found.push_back(entry.path());
        return found;
    }

    corvane::testing::TempHome home_;
    corvane::testing::TempDir tree_;
    DriverTree driver_;
    std::unique_ptr<ServingProcess> service_;
    std::vector<std::pair<std::string, std::string>> made_;
};

// A download whose bytes differ by one from what the vendor's checksum list
// names fails with the checksum's sentence, and nothing of it is kept: no
// template, no partial download.
TEST_F(CloudImageService, ADamagedDownloadFailsOnTheVendorsChecksumAndLeavesNoTemplate) {
    // A small qcow2 stands for the image: the checksum is judged before the
    // conversion would read it.
    const fs::path scratch = home_.home() / "scratch";
    std::string raw(2 << 20, '\0');
    raw.replace(512, 8, "EFI PART");
    image_testing::writeFile(scratch / "disk.raw", raw);
    image_testing::qemuImg({"convert", "-f", "raw", "-O", "qcow2", (scratch / "disk.raw").string(),
                            (scratch / kImageName).string()});
    const std::string image = image_testing::readWholeFile(scratch / kImageName);
    std::string damaged = image;
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x01);
    LocalCatalogue catalogue(contents(), home_.systemRoot(), image, damaged);
    serve();

    const platform::ProcessResult result =
        driver_.send(CorvaneRequest::make<K::pullCloudImage>({kCatalogueID, std::nullopt}), 120);
    const std::string said = result.standardOutput + result.standardError;
    EXPECT_NE(said.find(std::string(kImageName) +
                        " doesn't match the checksum its vendor published. It may be corrupt or tampered with; nothing "
                        "was kept."),
              std::string::npos)
        << said << "\n" << logs();
    EXPECT_GE(catalogue.imageRequests(), 1u);
    EXPECT_TRUE(templateBundles().empty());
    // Nothing of the download is left in the Templates folder either.
    std::vector<std::string> left;
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(templates(), error); entry != fs::recursive_directory_iterator();
         entry.increment(error))
        if (entry->is_regular_file()) left.push_back(entry->path().string());
    EXPECT_TRUE(left.empty()) << left.front();
}

// The sheet's list of images is the service's cloudImages: the local
// catalogue's entry is there as a vendor's would be, from the verified
// ("bundled") catalogue.
TEST_F(CloudImageService, TheLocalCatalogueEntryIsListedAsAnyEntry) {
    LocalCatalogue catalogue(contents(), home_.systemRoot(), "image", "image");
    serve();
    const Json listed = send(CorvaneRequest::make<K::cloudImages>({}));
    EXPECT_EQ(listed.value("catalogSource", std::string()), "bundled") << listed.dump();
    ASSERT_EQ(listed.value("catalog", Json::array()).size(), 1u) << listed.dump();
    const Json entry = listed["catalog"][0];
    EXPECT_EQ(entry.value("id", std::string()), kCatalogueID);
    EXPECT_EQ(entry.value("name", std::string()), "Debian 12 (this machine)");
    EXPECT_NE(entry.value("checksumURL", std::string()).find("https://127.0.0.1:"), std::string::npos) << entry.dump();
    EXPECT_EQ(catalogue.imageRequests(), 0u) << "listing downloads nothing";
}

// ssh finds the home folder, and the files "~/" names in its configuration,
// by the user's entry in the password file, not by HOME. A program run
// through this runs in a mount namespace of its own in which /etc/passwd
// gives this user the test's home, so ssh reads and writes nothing of the
// real home.
class OwnPasswordFile {
public:
    explicit OwnPasswordFile(const fs::path& home) : file_(folder_.path() / "passwd") {
        std::istringstream system(platform::tryReadFile("/etc/passwd").value_or(""));
        std::string text;
        bool found = false;
        for (std::string line; std::getline(system, line);) {
            std::vector<std::string> fields;
            std::istringstream parts(line);
            for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
            if (fields.size() == 7 && fields[2] == std::to_string(::getuid())) {
                fields[5] = home.string();
                line = fields[0];
                for (std::size_t i = 1; i < fields.size(); ++i) line += ":" + fields[i];
                found = true;
            }
            text += line + "\n";
        }
        if (!found)
            text += "tester:x:" + std::to_string(::getuid()) + ":" + std::to_string(::getgid()) + "::" + home.string() +
                    ":/bin/sh\n";
        platform::writeFileAtomically(file_, text);
        fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
    }
    platform::ProcessOutcome run(const fs::path& program, const std::vector<std::string>& arguments,
                                 std::chrono::seconds limit) const {
        std::vector<std::string> words{"--mount", "--", "/bin/sh", "-c", "mount --bind \"$0\" /etc/passwd && exec \"$@\"",
                                       file_.string(), program.string()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        platform::ProcessOptions options;
        options.timeout = limit;
        return platform::runProcess("/usr/bin/unshare", words, options);
    }
    // Why the namespace can't be made here, or nothing.
    std::optional<std::string> unavailable() const {
        if (::access("/usr/bin/unshare", X_OK) != 0) return "unshare isn't installed (util-linux)";
        const auto probe = run("/bin/true", {}, std::chrono::seconds(20));
        if (probe.exitStatus != 0) return "a mount namespace of the test's own can't be made here: " + probe.standardError;
        return std::nullopt;
    }

private:
    corvane::testing::TempDir folder_;
    fs::path file_;
};

// The guest's side of an SSH session: ssh through the runner's tunnel socket
// (the line "CONNECT 22" first, then the stream), with the key, trusting
// only the host key the VM's bundle holds.
struct SSHResult {
    int status = -1;
    std::string output;
};

// One ssh login through the VM's tunnel socket as a user's ssh makes it:
// the installed tool's `_proxy` carries the stream, and a refusal of the
// runner or the agent is the tool's sentence and its exit, which ends ssh at
// once. `keys` holds the private key "id" and the known_hosts file naming
// `hostAlias`.
SSHResult sshThroughTunnel(const fs::path& tool, const std::string& vmID, const fs::path& keys,
                           const std::string& hostAlias, const std::string& command,
                           std::chrono::seconds connectTimeout = 60s) {
    const std::string proxy = "'" + tool.string() + "' _proxy " + vmID + " %p";
    const auto result = platform::runProcess(
        "/usr/bin/timeout",
        {"120", "/usr/bin/ssh", "-F", "/dev/null", "-i", (keys / "id").string(), "-o", "IdentitiesOnly=yes", "-o",
         "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + (keys / "known_hosts").string(),
         "-o", "HostKeyAlias=" + hostAlias, "-o", "ProxyCommand=" + proxy, "-o",
         "ConnectTimeout=" + std::to_string(connectTimeout.count()), "alice@" + hostAlias, command});
    return {result.exitStatus, result.standardOutput + result.standardError};
}

// A tunnel socket of the test's own that refuses every request as the
// runner does: reads the request line, answers one ERROR line and closes.
class RefusingTunnelSocket {
public:
    RefusingTunnelSocket(const std::string& vmID, std::string refusal) : refusal_(std::move(refusal)) {
        const fs::path folder = platform::runSocketDirectory();
        fs::create_directories(folder);
        path_ = folder / (vmID + ".sock");
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.c_str(), path_.string().size());
        EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        thread_ = std::thread([this] {
            for (;;) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) return;
                char c = 0;
                while (::recv(client, &c, 1, 0) == 1 && c != '\n') {
                }
                (void)::send(client, refusal_.data(), refusal_.size(), MSG_NOSIGNAL);
                ::close(client);
            }
        });
    }
    ~RefusingTunnelSocket() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        ::unlink(path_.c_str());
    }

private:
    std::string refusal_;
    fs::path path_;
    int listener_ = -1;
    std::thread thread_;
};

// While the guest boots, the first-login loop's attempts are refused: by the
// runner before the agent is up, by the agent while nothing listens on port
// 22. Each refusal must end ssh at once with the tool's sentence; ssh held
// until its ConnectTimeout ("Connection timed out during banner exchange")
// cost the loop a whole timeout per refused attempt, and the first login
// came a minute after the guest's SSH server was up.
TEST(CloudGuestLogin, ARefusedTunnelEndsTheLoginAttemptWithTheToolsSentence) {
    if (::access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "/usr/bin/ssh isn't installed (scripts/install-deps.sh installs it)";
    const corvane::testing::TempHome home;
    const fs::path keys = home.home() / "keys";
    fs::create_directories(keys);
    const auto made = platform::runProcess("/usr/bin/ssh-keygen",
                                           {"-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", (keys / "id").string()});
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
    platform::writeFileAtomically(keys / "known_hosts", "");
    const fs::path tool = corvane::testing::builtAppBundle() / "Contents/Helpers/corvane";
    struct Case {
        std::string refusal;
        std::string sentence;
    };
    const Case cases[] = {
        {"ERROR The guest agent isn't up yet, so port 22 in the guest can't be reached. Wait for the VM to finish "
         "starting, then try again.\n",
         "isn't answering yet; wait for the VM to finish starting, then connect again."},
        {"ERROR Tunnel dial failed: ERROR Connection to localhost:22 failed\n",
         "listens on port 22 yet; wait for its SSH server to start in the guest, then connect again."},
    };
    for (const auto& each : cases) {
        const std::string vmID = UUID::random().lowercaseString();
        const RefusingTunnelSocket socket(vmID, each.refusal);
        const SSHResult result = sshThroughTunnel(tool, vmID, keys, "cloudguest", "id -un", 20s);
        EXPECT_EQ(result.status, 255) << result.output;
        EXPECT_NE(result.output.find(each.sentence), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("timed out"), std::string::npos) << result.output;
    }
}

class CloudGuestEndToEnd : public CloudImageService {
protected:
    void SetUp() override {
        const char* slow = std::getenv("CORVANE_SLOW_TESTS");
        if (!slow || std::string(slow) != "1")
            GTEST_SKIP() << "a cloud image's first boot takes minutes under emulation: set CORVANE_SLOW_TESTS=1 to "
                            "run it (ctest -L cloud)";
        if (::access("/usr/bin/qemu-system-aarch64", X_OK) != 0)
            GTEST_SKIP() << "qemu-system-aarch64 isn't installed (scripts/install-deps.sh installs qemu-system-arm)";
        if (::access("/usr/share/AAVMF/AAVMF_CODE.fd", R_OK) != 0)
            GTEST_SKIP() << "the arm64 EFI firmware isn't installed (scripts/install-deps.sh installs qemu-efi-aarch64)";
        for (const char* tool : {"/usr/bin/ssh", "/usr/bin/ssh-keygen", "/usr/bin/socat"})
            if (::access(tool, X_OK) != 0)
                GTEST_SKIP() << tool << " isn't installed (scripts/install-deps.sh installs it)";
        if (!fs::exists(builtCloudImage()))
            GTEST_SKIP() << "the cloud image isn't built (" << builtCloudImage()
                         << "): build the corvane_cloud_image target, or run scripts/cloud-image.sh";
        CloudImageService::SetUp();
        // No guest profile at all: the VM runs as every Linux VM of a user does.
        fs::remove(home_.systemRoot() / "var/db/corvane-vz/guests/default.json");
        const std::string image = image_testing::readWholeFile(builtCloudImage());
        catalogue_ = std::make_unique<LocalCatalogue>(contents(), home_.systemRoot(), image, image);
        keys_ = home_.home() / "keys";
        fs::create_directories(keys_);
        const auto made = platform::runProcess("/usr/bin/ssh-keygen",
                                               {"-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", (keys_ / "id").string()});
        ASSERT_EQ(made.exitStatus, 0) << made.standardError;
        publicKey_ = platform::tryReadFile(keys_ / "id.pub", 4096).value_or("");
        while (!publicKey_.empty() && publicKey_.back() == '\n') publicKey_.pop_back();
        serve();
    }

    // pullCloudImage of the catalogue entry: the template's name.
    std::string pull() {
        const auto began = Clock::now();
        const Json pulled = send(CorvaneRequest::make<K::pullCloudImage>({kCatalogueID, std::nullopt}), 900);
        std::cout << "pull and conversion " << secondsSince(began) << " s\n";
        EXPECT_EQ(templateBundles().size(), 1u) << pulled.dump();
        EXPECT_EQ(pulled["source"].value("catalogID", std::string()), kCatalogueID) << pulled.dump();
        EXPECT_EQ(pulled["source"].value("vendorDigest", std::string()), "sha256:" + catalogue_->digest()) << pulled.dump();
        return pulled.value("name", std::string());
    }
    // createVMFromCloudImage as the sheet's cloud-image form sends it, with
    // the serial console on (VM Settings) so the console log is kept.
    std::string create(const std::string& image, const std::string& name, std::optional<std::string> userData = {}) {
        CloudImageVMRequest request;
        request.image = image;
        request.name = name;
        request.cpuCount = 2;
        request.memoryMB = 1024;
        request.diskSizeGB = 4;
        request.username = "alice";
        request.sshAuthorizedKeys = {publicKey_};
        request.userData = std::move(userData);
        request.installGuestAgent = true;
        const Json created = send(CorvaneRequest::make<K::createVMFromCloudImage>({request}));
        const std::string vmID = created.value("vmID", std::string());
        EXPECT_FALSE(vmID.empty()) << created.dump();
        made_.emplace_back(name, vmID);
        bundles_[name] = created.value("bundlePath", std::string());
        Json config = parseJSON(platform::tryReadFile(bundles_[name] / "config.json").value_or("{}"));
        config["serialConsole"] = true;
        (void)send(CorvaneRequest::make<K::updateConfig>({vmID, Bytes(config.dump())}));
        return vmID;
    }
    // The provisioning the service last heard of from the VM's agent, once
    // its state is one of `states` (polled every second, the deadline a last
    // guard); the last one read otherwise.
    Json provisioningOnce(const std::string& name, std::initializer_list<std::string> states,
                          std::chrono::seconds limit) {
        Json last;
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            const platform::ProcessResult result = driver_.send(CorvaneRequest::make<K::show>({name}), 60);
            const Json reply = replyOf(result);
            if (reply.is_object() && reply.contains("result") && reply["result"].contains("provisioning")) {
                last = reply["result"]["provisioning"];
                const std::string state = last.value("state", std::string());
                for (const auto& wanted : states)
                    if (state == wanted) return last;
            }
            std::this_thread::sleep_for(1s);
        }
        return last;
    }
    SSHResult ssh(const std::string& name, const std::string& vmID, const std::string& command) {
        // The host key cloud-init installed is the one the bundle holds.
        const std::string hostKey = platform::tryReadFile(bundles_[name] / "ssh_host_ed25519_key.pub", 4096).value_or("");
        platform::writeFileAtomically(keys_ / "known_hosts", name + " " + hostKey);
        return sshThroughTunnel(contents() / "Helpers/corvane", UUID::parse(vmID).value().lowercaseString(), keys_, name,
                                command);
    }
    std::string consoleLog(const std::string& name) {
        return platform::tryReadFile(bundles_[name] / "console.log", 1 << 24).value_or("");
    }

    std::unique_ptr<LocalCatalogue> catalogue_;
    fs::path keys_;
    std::string publicKey_;
    std::map<std::string, fs::path> bundles_;
};

// The whole road: pulled, converted and templated; the VM created with an
// account and a key starts; cloud-init provisions it and the agent from the
// tools disc reports provisioning finished; ssh through the tunnel logs in
// as the account, which may use sudo without a password; the host name is
// the VM's; the console log holds cloud-init's final line.
TEST_F(CloudGuestEndToEnd, AVMFromTheCloudImageProvisionsAndTakesSSHThroughItsTunnel) {
    const OwnPasswordFile asTheTestsUser(home_.home());
    if (const auto why = asTheTestsUser.unavailable()) GTEST_SKIP() << *why;
    const std::string image = pull();
    ASSERT_FALSE(image.empty());
    const std::string vmID = create(image, "cloudguest");
    const auto began = Clock::now();
    ASSERT_EQ(send(CorvaneRequest::make<K::start>({"cloudguest", true, false}), 300).value("state", std::string()),
              "running");
    std::cout << "start to running " << secondsSince(began) << " s\n";

    // The first login as soon as one is taken (the account and its key are
    // there before cloud-init's last stage ends), tried again a second after
    // each refusal.
    // An attempt that takes long is shown with what ssh said: a refusal
    // comes at once, so a slow one points at the step that held it.
    SSHResult first;
    const auto firstDeadline = Clock::now() + 900s;
    for (;;) {
        const auto attempt = Clock::now();
        first = ssh("cloudguest", vmID, "id -un");
        if (Clock::now() - attempt > 10s)
            std::cout << "a login attempt at " << secondsSince(began) << " s took " << secondsSince(attempt)
                      << " s: " << first.output << "\n";
        if (first.status == 0 || Clock::now() >= firstDeadline) break;
        std::this_thread::sleep_for(1s);
    }
    std::cout << "start to the first ssh login " << secondsSince(began) << " s\n";
    EXPECT_EQ(first.output, "alice\n") << first.output << logs(vmID);

    const Json provisioning = provisioningOnce("cloudguest", {"done", "error"}, 900s);
    std::cout << "start to provisioning " << provisioning.value("state", std::string("(none)")) << " "
              << secondsSince(began) << " s\n";
    ASSERT_EQ(provisioning.value("state", std::string()), "done") << provisioning.dump() << "\n"
                                                                  << consoleLog("cloudguest") << logs(vmID);

    const SSHResult session = ssh("cloudguest", vmID, "id -un; sudo -n true && echo sudo-ok; hostname");
    std::cout << "start to ssh " << secondsSince(began) << " s\n";
    EXPECT_EQ(session.status, 0) << session.output << logs(vmID);
    EXPECT_EQ(session.output, "alice\nsudo-ok\ncloudguest\n");

    // As a user types it: ssh with the configuration the service wrote
    // (the tool's proxy, the host key the bundle holds pinned), and the
    // tool's own shell. The kernel's release is the one the session above
    // reads in the guest; the account is the seed's, the first one made.
    const SSHResult release = ssh("cloudguest", vmID, "uname -r");
    ASSERT_EQ(release.status, 0) << release.output;
    EXPECT_NE(release.output.find("-cloud-arm64\n"), std::string::npos) << release.output;
    // The user's own key where ssh looks for it, as the VM was made with it.
    fs::create_directories(home_.home() / ".ssh");
    fs::copy_file(keys_ / "id", home_.home() / ".ssh/id_ed25519", fs::copy_options::overwrite_existing);
    fs::permissions(home_.home() / ".ssh/id_ed25519", fs::perms::owner_read | fs::perms::owner_write);
    const fs::path sshConfig = home_.home() / ".corvane/ssh/config";
    EXPECT_NE(platform::tryReadFile(sshConfig).value_or("").find("Host cloudguest.corvane "), std::string::npos)
        << platform::tryReadFile(sshConfig).value_or("(no configuration)");
    const auto typed = asTheTestsUser.run(
        "/usr/bin/ssh", {"-F", sshConfig.string(), "-o", "BatchMode=yes", "cloudguest.corvane", "uname", "-r"}, 120s);
    EXPECT_EQ(typed.exitStatus, 0) << typed.standardError << logs(vmID);
    EXPECT_EQ(typed.standardOutput, release.output) << typed.standardError;
    const auto shell = asTheTestsUser.run(contents() / "Helpers/corvane", {"shell", "cloudguest", "--", "id"}, 120s);
    std::cout << "start to the tool's shell " << secondsSince(began) << " s\n";
    EXPECT_EQ(shell.exitStatus, 0) << shell.standardError;
    EXPECT_EQ(shell.standardOutput.rfind("uid=1000(alice) gid=1000(alice) groups=1000(alice)", 0), 0u)
        << shell.standardOutput << shell.standardError;
    EXPECT_TRUE(shell.standardOutput.ends_with("\n")) << shell.standardOutput;

    // The address the agent reports: user networking's DHCP gave the
    // guest's interface one, by the MAC the seed's network config names.
    const Json info = send(CorvaneRequest::make<K::guestInfo>({"cloudguest"}), 60);
    std::vector<std::string> addresses;
    for (const auto& nic : info.value("nics", info.value("environment", Json::object()).value("nics", Json::array())))
        for (const auto& address : nic.value("ipv4", Json::array()))
            addresses.push_back(address.value("address", std::string()));
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "10.0.2.15"), addresses.end()) << info.dump();

    const std::string console = consoleLog("cloudguest");
    EXPECT_NE(console.find("Cloud-init v. "), std::string::npos) << console;
    EXPECT_NE(console.find(" finished at "), std::string::npos) << console;
    // cloud-init's final line, with the guest's uptime at its end: the bare
    // boot's benchmark measures to the same line.
    if (const std::size_t finished = console.find(" finished at "); finished != std::string::npos) {
        const std::size_t before = console.rfind('\n', finished);
        const std::size_t from = before == std::string::npos ? 0 : before + 1;
        const std::size_t to = std::min(console.find('\n', finished), console.size());
        std::cout << "cloud-init's final line: " << console.substr(from, to - from) << "\n";
    }
}

// User data that isn't YAML: the VM boots all the same, and the provisioning
// status carries cloud-init's error instead of waiting for ever.
TEST_F(CloudGuestEndToEnd, UserDataThatIsNotYAMLEndsInCloudInitsErrorNotAHang) {
    const std::string image = pull();
    ASSERT_FALSE(image.empty());
    const std::string vmID = create(image, "badyaml", "#cloud-config\nruncmd: [unclosed\n  - : : {\n");
    const auto began = Clock::now();
    ASSERT_EQ(send(CorvaneRequest::make<K::start>({"badyaml", true, false}), 300).value("state", std::string()),
              "running");
    const Json provisioning = provisioningOnce("badyaml", {"done", "error"}, 900s);
    std::cout << "start to provisioning " << provisioning.value("state", std::string("(none)")) << " "
              << secondsSince(began) << " s\n";
    EXPECT_EQ(provisioning.value("state", std::string()), "error") << provisioning.dump() << "\n" << logs(vmID);
    EXPECT_FALSE(provisioning.value("errors", Json::array()).empty()) << provisioning.dump();
    // The guest is up: the account exists and takes the key.
    const SSHResult session = ssh("badyaml", vmID, "id -un");
    EXPECT_EQ(session.status, 0) << session.output;
    EXPECT_EQ(session.output, "alice\n");
    EXPECT_EQ(send(CorvaneRequest::make<K::show>({"badyaml"})).value("state", std::string()), "running");
}

}  // namespace
}  // namespace corvane::service
