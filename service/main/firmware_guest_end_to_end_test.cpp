// A Linux VM made with createVM, as the New Virtual Machine sheet makes one,
// whose disk holds the test guest (Debian's kernel behind systemd-boot, as
// Demo's does), through the built service and runner (a copy of the installed
// tree, a home and system root of the test's own, no guest profile): the
// runner's machine boots the firmware in QEMU, which boots the VM's own disk.
// Skipped, saying why, without qemu, the firmware or the test guest's disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/diskimages/disk_image.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/foundation/process_run.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/unique_fd.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/rotating_file_log.h"
#include "service/core/runner_registry.h"
#include "service/main/test_support.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace main_testing;
using K = RequestKind;
using Clock = std::chrono::steady_clock;

// A variable of the guest's own in the firmware, under a vendor GUID of the test's.
constexpr const char* kVariable = "/sys/firmware/efi/efivars/CorvaneTest-5e1b0a4c-7f3d-4e9a-9c61-2f0b6d8e4a17";

fs::path builtTestGuest() {
    return testing::builtAppBundle() / "Contents/Helpers/CorvaneVMRunner.app/Contents/SharedSupport/CorvaneTestGuest";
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

platform::UniqueFd connectTo(const fs::path& path) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (!fd || text.size() >= sizeof address.sun_path) return {};
    std::copy(text.begin(), text.end(), address.sun_path);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

bool retryUntil(const std::function<bool()>& attempt, std::chrono::milliseconds limit,
                std::chrono::milliseconds pause = 300ms) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (attempt()) return true;
        if (Clock::now() + pause >= deadline) return false;
        std::this_thread::sleep_for(pause);
    }
}

// The runner's console socket as a person at it.
class Console {
public:
    explicit Console(platform::UniqueFd fd) : fd_(std::move(fd)) {
        if (!fd_) return;
        reader_ = std::thread([this] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                std::lock_guard lock(mutex_);
                seen_.append(buffer, static_cast<std::size_t>(n));
                arrived_.notify_all();
            }
        });
    }
    ~Console() {
        if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
    }
    bool connected() const { return static_cast<bool>(fd_); }
    void type(std::string_view line) { (void)::send(fd_.get(), line.data(), line.size(), MSG_NOSIGNAL); }
    bool waitFor(const std::string& text, std::chrono::seconds limit = 60s) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return seen_.find(text) != std::string::npos; });
    }
    std::string seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    platform::UniqueFd fd_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::string seen_;
};

Json replyOf(const platform::ProcessResult& result) {
    try {
        return parseJSON(result.standardOutput);
    } catch (const std::exception&) {
        return Json();
    }
}

std::string utf16(const std::string& text) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

class FirmwareGuestEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/qemu-system-aarch64", X_OK) != 0)
            GTEST_SKIP() << "qemu-system-aarch64 isn't installed (scripts/install-deps.sh installs qemu-system-arm)";
        if (::access("/usr/share/AAVMF/AAVMF_CODE.fd", R_OK) != 0)
            GTEST_SKIP() << "the arm64 EFI firmware isn't installed (scripts/install-deps.sh installs qemu-efi-aarch64)";
        if (!fs::exists(builtTestGuest() / "disk.img"))
            GTEST_SKIP() << "the test guest's bootable disk isn't assembled in the installed tree (the corvane_test_guest target builds it)";
        release_ = platform::tryReadFile(builtTestGuest() / "release", 256).value_or("");
        while (!release_.empty() && release_.back() == '\n') release_.pop_back();
        copyInstalledTree(testing::builtAppBundle(), tree_.path() / "Corvane.app");
        // No guest profile at all: the VM runs as every Linux VM of a user does.
        fs::remove(home_.systemRoot() / "var/db/corvane-vz/guests/default.json");
        service_ = std::make_unique<ServingProcess>(tree_.path() / "Corvane.app/Contents/Helpers/CorvaneService");
        awaitServing(driver_);
    }
    void TearDown() override {
        if (!service_) return;
        for (const auto& made : made_) {
            const std::string vmID = made.second;
            if (RunnerRegistry().record(vmID)) {
                (void)driver_.send(CorvaneRequest::make<K::powerOff>({made.first}), 30);
                EXPECT_TRUE(waitUntil([&] { return !RunnerRegistry().record(vmID); }, 30s)) << logs(vmID);
            }
        }
        service_.reset();
    }

    // createVM as the sheet sends it, then the test guest's disk (a sparse
    // image of ours) in place of the new VM's empty one, as scripts/run.sh
    // gives Demo its disk.
    fs::path create(const std::string& name, bool secureBoot = false) {
        VMConfig config;
        config.secureBoot = secureBoot;
        config.id = UUID::random();
        config.name = name;
        config.os = OSKind::linux;
        config.cpuCount = 2;
        config.memoryMB = 512;
        config.diskSizeGB = 1;
        config.macAddress = "02:00:00:00:00:61";
        config.serialConsole = true;
        const Json created = send(CorvaneRequest::make<K::createVM>({Bytes(writeVMConfigJSON(config)), std::nullopt}));
        const fs::path bundle = created.value("bundlePath", std::string());
        EXPECT_TRUE(fs::exists(bundle / "disk.asif")) << created.dump();
        platform::convertImageToASIF(builtTestGuest() / "disk.img", bundle / ".guest.asif");
        fs::rename(bundle / ".guest.asif", bundle / "disk.asif");
        made_.emplace_back(name, config.id.string());
        ids_[name] = config.id;
        return bundle;
    }

    Json send(const CorvaneRequest& request, int timeoutSeconds = 120) {
        const platform::ProcessResult result = driver_.send(request, timeoutSeconds);
        Json reply = replyOf(result);
        if (result.exitStatus != 0 || !reply.is_object() || !reply.contains("result")) {
            ADD_FAILURE() << "the service answered " << request.caseName() << " with exit status " << result.exitStatus << ": "
                          << result.standardOutput << result.standardError << "\n" << logs();
            return Json::object();
        }
        return reply["result"];
    }
    std::string start(const std::string& name) {
        return send(CorvaneRequest::make<K::start>({name, true, false})).value("state", std::string("(none)"));
    }
    // The guest's information once the runner's agent client reaches the agent.
    std::string guestInfo(const std::string& name) {
        std::string last;
        retryUntil(
            [&] {
                const platform::ProcessResult result = driver_.send(CorvaneRequest::make<K::guestInfo>({name}), 30);
                last = result.standardOutput + result.standardError;
                return result.exitStatus == 0 && last.find(release_) != std::string::npos;
            },
            90s, 500ms);
        return last;
    }
    // The power button; the runner ends with the guest.
    void powerOff(const std::string& name) {
        const std::string vmID = ids_[name].string();
        (void)send(CorvaneRequest::make<K::stop>({name}));
        EXPECT_TRUE(waitUntil([&] { return !RunnerRegistry().record(vmID); }, 60s)) << logs(vmID);
    }
    Console console(const std::string& name) {
        return Console(connectTo(platform::runSocketDirectory() / (ids_[name].lowercaseString() + ".tty")));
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
    static double secondsSince(Clock::time_point began) { return std::chrono::duration<double>(Clock::now() - began).count(); }

    testing::TempHome home_;
    testing::TempDir tree_;
    DriverTree driver_;
    std::unique_ptr<ServingProcess> service_;
    std::string release_;
    std::vector<std::pair<std::string, std::string>> made_;
    std::map<std::string, UUID> ids_;
};

// Running as soon as qemu runs; the agent answers with the booted kernel's
// release after the firmware booted the VM's disk; the console log holds the
// firmware's and the kernel's lines; a variable the guest writes is in
// efi-vars.bin after the power button and read back at the next start.
TEST_F(FirmwareGuestEndToEnd, ACreatedVMBootsItsOwnDiskAndKeepsItsVariables) {
    const fs::path bundle = create("firmware");
    const auto began = Clock::now();
    ASSERT_EQ(start("firmware"), "running");
    const double running = secondsSince(began);
    const std::string info = guestInfo("firmware");
    ASSERT_NE(info.find(release_), std::string::npos) << "guestInfo: " << info << "\n" << logs();
    std::cout << "start to running " << running << " s, to the agent's answer " << secondsSince(began) << " s\n";
    const std::string consoleLog = platform::tryReadFile(bundle / "console.log", 1 << 22).value_or("");
    EXPECT_NE(consoleLog.find("UEFI firmware"), std::string::npos) << "the firmware's lines: " << consoleLog.substr(0, 4000);
    EXPECT_NE(consoleLog.find("EFI stub: Booting Linux Kernel"), std::string::npos) << "the loader started the kernel";
    EXPECT_NE(consoleLog.find("Booting Linux"), std::string::npos) << "the kernel's lines";
    {
        auto tty = console("firmware");
        ASSERT_TRUE(tty.connected());
        tty.type(std::string("printf '\\007\\000\\000\\000corvane-%s' $((40+2)) > ") + kVariable + "; echo \"WROTE=$?\"\n");
        ASSERT_TRUE(tty.waitFor("WROTE=0")) << tty.seen();
    }
    powerOff("firmware");
    const std::string store = platform::tryReadFile(bundle / "efi-vars.bin", 64 << 20).value_or("");
    EXPECT_EQ(store.substr(0, 8), "CVZEFIV2");
    EXPECT_NE(store.find(utf16("CorvaneTest")), std::string::npos) << "the guest's variable is in efi-vars.bin";

    ASSERT_EQ(start("firmware"), "running");
    ASSERT_NE(guestInfo("firmware").find(release_), std::string::npos) << logs();
    {
        auto tty = console("firmware");
        ASSERT_TRUE(tty.connected());
        tty.type(std::string("echo \"READ=$(tail -c 10 ") + kVariable + ")\"\n");
        EXPECT_TRUE(tty.waitFor("READ=corvane-42")) << tty.seen();
    }
    powerOff("firmware");
    std::cout << "the whole test took " << secondsSince(began) << " s\n";
}

// Suspend saves the running guest; a later start restores it, what it held
// in memory still there, its agent answering again.
TEST_F(FirmwareGuestEndToEnd, ASuspendedVMResumesWhereItWas) {
    const fs::path bundle = create("suspended");
    const auto began = Clock::now();
    ASSERT_EQ(start("suspended"), "running");
    ASSERT_NE(guestInfo("suspended").find(release_), std::string::npos) << logs();
    {
        auto tty = console("suspended");
        ASSERT_TRUE(tty.connected());
        tty.type("echo kept-in-memory > /tmp/marker; echo \"MARKED=$((1+2))\"\n");
        ASSERT_TRUE(tty.waitFor("MARKED=3")) << tty.seen();
    }
    EXPECT_EQ(send(CorvaneRequest::make<K::suspend>({"suspended"})).value("state", std::string()), "suspended");
    EXPECT_TRUE(waitUntil([&] { return !RunnerRegistry().record(ids_["suspended"].string()); }, 60s)) << logs();
    std::error_code error;
    EXPECT_GT(fs::file_size(bundle / "state.vzsave", error), 1u << 20) << "the saved state " << error.message();
    ASSERT_EQ(start("suspended"), "running");
    EXPECT_NE(guestInfo("suspended").find(release_), std::string::npos) << logs();
    {
        auto tty = console("suspended");
        ASSERT_TRUE(tty.connected());
        tty.type("echo \"RESTORED=$(cat /tmp/marker)\"\n");
        EXPECT_TRUE(tty.waitFor("RESTORED=kept-in-memory")) << tty.seen();
    }
    powerOff("suspended");
    std::cout << "the whole test took " << secondsSince(began) << " s\n";
}

// A clone carries the VM's variable store and boots from its own copy of
// the disk, the guest's variable in its firmware.
TEST_F(FirmwareGuestEndToEnd, ACloneBootsWithTheVariablesItWasCopiedWith) {
    create("original");
    const auto began = Clock::now();
    ASSERT_EQ(start("original"), "running");
    ASSERT_NE(guestInfo("original").find(release_), std::string::npos) << logs();
    {
        auto tty = console("original");
        ASSERT_TRUE(tty.connected());
        tty.type(std::string("printf '\\007\\000\\000\\000corvane-%s' $((40+3)) > ") + kVariable + "; echo \"WROTE=$?\"\n");
        ASSERT_TRUE(tty.waitFor("WROTE=0")) << tty.seen() << logs();
    }
    powerOff("original");
    const Json cloned = send(CorvaneRequest::make<K::cloneVM>({"original", "copy", std::nullopt, std::nullopt, std::nullopt}));
    const std::string copyID = cloned.value("vmID", std::string());
    ASSERT_FALSE(copyID.empty()) << cloned.dump();
    made_.emplace_back("copy", copyID);
    ids_["copy"] = *UUID::parse(copyID);
    ASSERT_EQ(start("copy"), "running");
    ASSERT_NE(guestInfo("copy").find(release_), std::string::npos) << logs();
    {
        auto tty = console("copy");
        ASSERT_TRUE(tty.connected());
        tty.type(std::string("echo \"READ=$(tail -c 10 ") + kVariable + ")\"\n");
        EXPECT_TRUE(tty.waitFor("READ=corvane-43")) << tty.seen();
    }
    powerOff("copy");
    std::cout << "the whole test took " << secondsSince(began) << " s\n";
}

// A snapshot of the stopped VM, a disk that then lost everything, and the
// revert: the VM boots from its disk again.
TEST_F(FirmwareGuestEndToEnd, AVMRevertedToASnapshotBootsAgain) {
    const fs::path bundle = create("reverted");
    const Json taken = send(CorvaneRequest::make<K::takeSnapshot>({"reverted", "installed", "", SnapshotCaptureMode::diskOnly, std::nullopt}));
    const std::string snapshot = taken.value("snapshotID", std::string());
    ASSERT_FALSE(snapshot.empty()) << taken.dump();
    // Everything on the disk gone: a blank image of ours in its place.
    fs::remove(bundle / "disk.asif");
    platform::DiskImage::create(bundle / "disk.asif", (1ull << 30) / 4096, 4096);
    (void)send(CorvaneRequest::make<K::revertSnapshot>({"reverted", snapshot, false}));
    const auto began = Clock::now();
    ASSERT_EQ(start("reverted"), "running");
    EXPECT_NE(guestInfo("reverted").find(release_), std::string::npos) << "the reverted disk boots\n" << logs();
    powerOff("reverted");
    std::cout << "the boot took " << secondsSince(began) << " s\n";
}

// Every regular file of a bundle, by its path inside it.
std::map<std::string, std::string> bundleFiles(const fs::path& bundle) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        if (entry.is_regular_file()) files[fs::relative(entry.path(), bundle).string()] = entry.path().string();
    }
    return files;
}

// Whether qemu runs with a file of `bundle` among its arguments, or
// anywhere in the test's home.
bool qemuRunsFor(const fs::path& home) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto line = platform::tryReadFile(entry.path() / "cmdline", 1 << 16);
        const auto environment = platform::tryReadFile(entry.path() / "environ", 1 << 20);
        if (!line || line->find("qemu-system") == std::string::npos) continue;
        if (environment && environment->find("HOME=" + home.string() + std::string(1, '\0')) != std::string::npos) return true;
    }
    return false;
}

// A VM's disk.asif damaged three ways (its header's checksum, its magic, cut
// to half its length and 7 bytes): each start is refused with the sentence
// that says the image is damaged and what to do, the runner ends, no qemu
// ever ran with the image, and the bundle is byte for byte as it was
// (`cmp`, file by file).
TEST_F(FirmwareGuestEndToEnd, ADamagedDiskImageIsRefusedAndTheBundleLeftAsItWas) {
    if (::access("/usr/bin/cmp", X_OK) != 0) GTEST_SKIP() << "cmp isn't installed (Debian's diffutils)";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        std::string what;
    };
    const auto overwrite = [](const fs::path& disk, std::size_t at, const std::string& bytes) {
        platform::UniqueFd fd(::open(disk.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    };
    const std::vector<Case> cases = {
        {"checksum", [&](const fs::path& disk) { overwrite(disk, 8, std::string(4088, '\x77')); }, "its header checksum doesn't match"},
        {"magic", [&](const fs::path& disk) { overwrite(disk, 0, "XXXX"); }, "it doesn't begin with a Corvane disk image's header"},
        {"truncated", [](const fs::path& disk) { fs::resize_file(disk, fs::file_size(disk) / 2 + 7); },
         "the file ends before blocks its map names (it was cut short)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bundle = create(c.name);
        c.damage(bundle / "disk.asif");
        // The bundle as the user left it, copied aside.
        const fs::path kept = tree_.path() / (std::string("kept-") + c.name);
        fs::copy(bundle, kept, fs::copy_options::recursive);
        const auto before = bundleFiles(kept);

        const platform::ProcessResult result = driver_.send(CorvaneRequest::make<K::start>({c.name, true, false}), 120);
        const Json reply = replyOf(result);
        // The service's start refusal, then where the runner's log is.
        const std::string sentence = std::string("Couldn't start \u201c") + c.name + "\u201d: The disk image \"disk.asif\" is damaged: " +
                                     c.what + ". Revert the virtual machine to a snapshot, or restore the disk image from a copy, "
                                     "then start it again.\n";
        EXPECT_TRUE(reply.value("error", std::string()).starts_with(sentence))
            << reply.dump() << "\n" << result.standardOutput << result.standardError << "\n" << logs(ids_[c.name].string());
        EXPECT_TRUE(waitUntil([&] { return !RunnerRegistry().record(ids_[c.name].string()); }, 30s)) << logs();
        EXPECT_FALSE(qemuRunsFor(home_.home()));
        const std::string runnerLog =
            platform::tryReadFile(home_.supportDirectory() / "logs" / (ids_[c.name].string() + "-runner.log")).value_or("");
        EXPECT_EQ(runnerLog.find("qemu-system-aarch64 -M"), std::string::npos) << "qemu never started: " << runnerLog;

        const auto after = bundleFiles(bundle);
        std::vector<std::string> namesBefore, namesAfter;
        for (const auto& [name, path] : before) namesBefore.push_back(name);
        for (const auto& [name, path] : after) namesAfter.push_back(name);
        EXPECT_EQ(namesAfter, namesBefore) << "no file came or went";
        for (const auto& [name, path] : before) {
            if (!after.count(name)) continue;
            const auto compared = platform::runProcess("/usr/bin/cmp", {path, after.at(name)});
            EXPECT_EQ(compared.exitStatus, 0) << name << ": " << compared.standardOutput << compared.standardError;
        }
    }
}

// The processor time (user and system) of the qemu that runs with this
// test's home; none while there is none.
std::optional<std::chrono::milliseconds> qemuProcessorTime(const fs::path& home) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto line = platform::tryReadFile(entry.path() / "cmdline", 1 << 16);
        const auto environment = platform::tryReadFile(entry.path() / "environ", 1 << 20);
        if (!line || line->find("qemu-system") == std::string::npos || !environment ||
            environment->find("HOME=" + home.string() + std::string(1, '\0')) == std::string::npos)
            continue;
        const auto stat = platform::tryReadFile(entry.path() / "stat", 4096);
        if (!stat) continue;
        const auto close = stat->rfind(')');
        if (close == std::string::npos) continue;
        // After the name: state, then fields 4 to 13, then utime and stime.
        std::istringstream fields(stat->substr(close + 2));
        std::string skipped;
        for (int field = 3; field <= 13; ++field) fields >> skipped;
        unsigned long long user = 0, system = 0;
        if (!(fields >> user >> system)) continue;
        const long ticks = ::sysconf(_SC_CLK_TCK);
        return std::chrono::milliseconds((user + system) * 1000 / static_cast<unsigned long long>(ticks > 0 ? ticks : 100));
    }
    return std::nullopt;
}

// Secure Boot on: the firmware refuses the test guest's loader, which no key
// signed, and runs on. The start answers "running" as soon as qemu runs (it
// doesn't wait for the firmware); once the firmware refused, the VM's record
// in the service (what the library, and so the VM page, reads) carries why
// the guest didn't boot and what to do, and it goes with the VM's stop.
TEST_F(FirmwareGuestEndToEnd, SecureBootRefusingTheLoaderIsInTheVMsRecordWhileItRuns) {
    create("secure", true);
    const std::string vmID = ids_["secure"].string();
    ASSERT_EQ(start("secure"), "running");
    const auto noteOf = [&] {
        const Json listed = send(CorvaneRequest::make<K::list>({}));
        for (const auto& vm : listed.value("vms", Json::array()))
            if (vm.value("name", std::string()) == "secure" && vm.contains("runner"))
                return std::optional<std::string>(vm["runner"].value("bootNote", std::string()));
        return std::optional<std::string>();
    };
    // The firmware's way to the loader is paid in qemu's processor time (a
    // second or two of it): on a busy machine it comes later, not after
    // more work. The wall-clock guard keeps a stalled qemu from holding the
    // program past its limit.
    constexpr auto kBudget = std::chrono::milliseconds(20s);
    const auto guard = Clock::now() + 75s;
    std::string note;
    std::chrono::milliseconds used{0};
    for (;;) {
        note = noteOf().value_or("");
        if (!note.empty()) break;
        used = qemuProcessorTime(home_.home()).value_or(used);
        if (used > kBudget || Clock::now() > guard) break;
        std::this_thread::sleep_for(300ms);
    }
    std::cout << "the refusal was in the record after " << used.count() << " ms of qemu's processor time\n";
    const std::string says = "The guest didn't boot: Secure Boot refused its boot loader (\"";
    const std::string todo = "\"), which no key the firmware trusts has signed. Turn Secure Boot off in the virtual "
                             "machine's settings, or install a boot loader signed for Secure Boot, then start it again.";
    EXPECT_TRUE(note.starts_with(says) && note.ends_with(todo)) << "the record's note: " << note << "\n" << logs(vmID);
    // The runner's log says it once, with what to do.
    const std::string runnerLog =
        platform::tryReadFile(home_.supportDirectory() / "logs" / (vmID + "-runner.log")).value_or("");
    std::size_t count = 0;
    if (!note.empty())
        for (auto at = runnerLog.find(note); at != std::string::npos; at = runnerLog.find(note, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << runnerLog;

    // The firmware ignores the power button: the VM is forced off.
    (void)send(CorvaneRequest::make<K::powerOff>({"secure"}), 60);
    EXPECT_TRUE(waitUntil([&] { return !RunnerRegistry().record(vmID); }, 60s)) << logs(vmID);
    EXPECT_FALSE(noteOf()) << "a stopped VM has no runner, and no note";
}


// Secure Boot on, through the built service and the command-line tool: the
// start answers as soon as qemu runs (it doesn't wait for the firmware), its
// reply's runner saying the firmware has yet to decide on the guest's loader;
// the start's task stays open until the firmware refused the loader and then
// ends failed with why the guest didn't boot and what to do. `corvane start`
// of such a VM waits for that decision and prints the sentence (status 1), after
// the reply's note on the VM's network.
TEST_F(FirmwareGuestEndToEnd, SecureBootRefusingTheLoaderFailsTheStartsTaskAndTheToolSaysWhy) {
    create("secure", true);
    const std::string vmID = ids_["secure"].string();
    const std::string says = "The guest didn't boot: Secure Boot refused its boot loader (\"";
    const std::string todo = "\"), which no key the firmware trusts has signed. Turn Secure Boot off in the virtual "
                             "machine's settings, or install a boot loader signed for Secure Boot, then start it again.";
    const auto isTheSentence = [&](const std::string& text) { return text.starts_with(says) && text.ends_with(todo); };

    const auto asked = Clock::now();
    const Json started = send(CorvaneRequest::make<K::start>({"secure", true, false}));
    std::cout << "the start answered in " << secondsSince(asked) << " s\n";
    ASSERT_EQ(started.value("state", std::string()), "running") << started.dump();
    const Json runner = started.value("runner", Json::object());
    // The firmware needs a second or more of qemu's time: the reply came
    // before it decided, or (on a machine that ran qemu first) says why.
    EXPECT_TRUE(runner.value("bootPending", false) || isTheSentence(runner.value("bootNote", std::string())))
        << started.dump();

    // The start's task: open while the firmware decides, then failed with
    // the sentence. Paid in qemu's processor time, as the firmware's work is.
    const auto startTask = [&]() -> Json {
        const Json history = send(CorvaneRequest::make<K::activityHistory>({}), 30);
        for (const auto& task : history.value("tasks", Json::array()))
            if (task.value("vmID", std::string()) == vmID && task.value("kind", std::string()) == "lifecycle" &&
                task.value("title", std::string()).starts_with("Started"))
                return task;
        return Json();
    };
    constexpr auto kBudget = std::chrono::milliseconds(20s);
    const auto guard = Clock::now() + 75s;
    Json task;
    std::chrono::milliseconds used{0};
    for (;;) {
        task = startTask();
        if (!task.is_null()) break;
        used = qemuProcessorTime(home_.home()).value_or(used);
        if (used > kBudget || Clock::now() > guard) break;
        std::this_thread::sleep_for(300ms);
    }
    std::cout << "the start's task ended after " << used.count() << " ms of qemu's processor time\n";
    EXPECT_EQ(task.value("state", std::string()), "failed") << task.dump() << "\n" << logs(vmID);
    EXPECT_TRUE(isTheSentence(task.value("errorMessage", std::string()))) << task.dump();

    // The firmware ignores the power button: the VM is forced off. Another
    // VM of the same making is started with the tool, which waits for the
    // firmware's word.
    (void)send(CorvaneRequest::make<K::powerOff>({"secure"}), 60);
    ASSERT_TRUE(waitUntil([&] { return !RunnerRegistry().record(vmID); }, 60s)) << logs(vmID);
    const fs::path other = create("secure-tool", true);
    const std::string otherID = ids_["secure-tool"].string();
    platform::ProcessOptions options;
    options.timeout = 150s;
    const auto tool =
        platform::runProcess(tree_.path() / "Corvane.app/Contents/Helpers/corvane", {"start", "secure-tool"}, options);
    EXPECT_EQ(tool.standardOutput, "secure-tool: running\n") << tool.standardError;
    EXPECT_NE(tool.standardError.find(says), std::string::npos)
        << tool.standardError << "\n" << logs(otherID) << "\nThe console:\n"
        << platform::tryReadFile(other / "console.log").value_or("");
    EXPECT_NE(tool.standardError.find(todo + "\n"), std::string::npos) << tool.standardError;
    EXPECT_EQ(tool.exitStatus, 1) << tool.standardError;
    // The reply's note on the VM's network (no fabric here) is said too.
    EXPECT_EQ(tool.standardError.rfind("This VM has no network beyond Corvane's tunnels: ", 0), 0u) << tool.standardError;
}

}  // namespace
}  // namespace corvane::service
