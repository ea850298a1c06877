// A Linux VM whose guest profile names the QEMU engine, through the service
// and the built runner of the installed tree: the test guest boots for real,
// the real agent answers from inside it, and nothing outlives the runner.
// Skipped, saying why, where qemu-system-aarch64 or the test guest is missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/control_server.h"
#include "service/core/request_origin.h"
#include "service/core/runner_client.h"
#include "service/core/rotating_file_log.h"
#include "service/core/runner_registry.h"
#include "service/dispatch/control_handlers.h"
#include "service/dispatch/dispatch_table.h"
#include "service/main/test_support.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = RequestKind;

fs::path testGuest() { return testing::builtAppBundle() / "Contents/Helpers/CorvaneVMRunner.app/Contents/SharedSupport/CorvaneTestGuest"; }

// The runner's children (qemu among them), from the kernel's table.
std::vector<pid_t> childrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
        auto text = platform::tryReadFile(task.path() / "children", 1 << 16);
        if (!text) continue;
        std::size_t at = 0;
        while (at < text->size()) {
            std::size_t end = text->find(' ', at);
            if (end == std::string::npos) end = text->size();
            if (end > at) children.push_back(static_cast<pid_t>(std::stol(text->substr(at, end - at))));
            at = end + 1;
        }
    }
    return children;
}

bool isQemu(pid_t pid)
{
    std::error_code error;
    return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error).filename().string().rfind("qemu-system", 0) == 0;
}

// Gone, or a zombie nobody waits for any more.
bool ended(pid_t pid)
{
    auto status = platform::tryReadFile(fs::path("/proc") / std::to_string(pid) / "stat", 4096);
    if (!status) return true;
    const auto close = status->rfind(')');
    return close != std::string::npos && close + 2 < status->size() && (*status)[close + 2] == 'Z';
}

class QEMUGuestEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/qemu-system-aarch64", X_OK) != 0) {
            GTEST_SKIP() << "qemu-system-aarch64 isn't installed (scripts/install-deps.sh installs qemu-system-arm)";
        }
        if (!fs::exists(testGuest() / "initramfs.cpio.gz")) {
            GTEST_SKIP() << "the Linux test guest isn't assembled in the installed tree (the corvane_test_guest target builds it)";
        }
        release_ = platform::tryReadFile(testGuest() / "release", 256).value_or("");
        while (!release_.empty() && release_.back() == '\n') release_.pop_back();
        platform::setToolOverride("/usr/bin/open", testing::builtAppBundle() / "Contents/Resources/platform-tools/open");
        vm_.config.id = UUID::random();
        vm_.config.name = "realguest";
        vm_.config.cpuCount = 2;
        vm_.config.memoryMB = 512;
        vm_.config.macAddress = "02:00:00:00:00:51";
        vm_.config.serialConsole = true;
        vm_.bundle = home_.home() / "VMs/realguest.corvane";
        fs::create_directories(vm_.bundle);
        platform::writeFileAtomically(vm_.bundle / "config.json", writeVMConfigJSON(vm_.config));
        std::ofstream(vm_.bundle / "disk.img", std::ios::binary) << std::string(1 << 20, '\0');
        // The guest profile the runner reads: the QEMU engine with the
        // installed tree's test guest.
        const fs::path guests = platform::systemPath("/var/db/corvane-vz/guests");
        fs::create_directories(guests);
        platform::writeFileAtomically(guests / (id() + ".json"), R"({"engine": "qemu"})");

        ControlServerSeams seams = ControlServerSeams::standard();
        seams.scanLibrary = [this] { return std::optional(std::vector<LibraryItem>{vm_}); };
        seams.scheduleSSHConfigRefresh = nullptr;
        seams.exitProcess = [](int) {};
        seams.startupSequence = [](const fs::path&) {};
        seams.ensureNetworkHost = [](const fs::path&) {};
        DispatchTable* table = &table_;
        seams.dispatchCase = [table](ControlServer& server, CorvaneRequest request) {
            return table->dispatch(server, std::move(request));
        };
        server_ = std::make_unique<ControlServer>(std::move(seams));
        server_->startServing();
        installDispatchHandlers(table_);
        installControlHandlers(table_, std::make_shared<ControlStates>([] { return testing::builtAppBundle() / "Contents/Helpers"; }));
    }
    void TearDown() override {
        if (!server_) return;
        if (const auto record = RunnerRegistry().record(id())) {
            try {
                (void)RunnerClient(record->socketPath).send("powerOff", {}, 5);
            } catch (const std::exception&) {
            }
        }
        EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return !server_->hasRunnerProcess(id()); }, 30s));
        server_->stopServing();
        server_.reset();
        platform::setToolOverride("/usr/bin/open", {});
    }

    std::string id() const { return vm_.config.id.string(); }
    CorvaneResponse run(CorvaneRequest request, std::chrono::seconds limit = 90s) {
        return main_testing::runRequest(*server_, std::move(request), TaskOrigin::cli, limit);
    }
    static std::string stateOf(const CorvaneResponse& response) {
        if (!response.ok || !response.resultData) return "(failed: " + response.error.value_or("") + ")";
        return parseJSON(response.resultData->data).value("state", "");
    }
    // The guest's information once the runner's agent client reaches the agent.
    std::string guestInfo() {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::string last;
        while (std::chrono::steady_clock::now() < deadline) {
            auto response = run(CorvaneRequest::make<K::guestInfo>({"realguest"}), 30s);
            if (response.ok && response.resultData) {
                last = response.resultData->data;
                if (last.find(release_) != std::string::npos) return last;
            } else {
                last = response.error.value_or("");
            }
            dispatch::runMainLoopUntil([] { return false; }, 500ms);
        }
        return last;
    }
    std::string logs() const {
        return "Runner log:\n" + platform::tryReadFile(home_.supportDirectory() / "logs" / (id() + "-runner.log")).value_or("") +
               "\nService log:\n" + platform::tryReadFile(serviceLog().fileURL()).value_or("");
    }

    testing::TempHome home_;
    LibraryItem vm_;
    DispatchTable table_;
    std::unique_ptr<ControlServer> server_;
    std::string release_;
};

TEST_F(QEMUGuestEndToEnd, TheTestGuestBootsAnswersSuspendsRestoresAndEndsWithItsRunner) {
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(stateOf(run(CorvaneRequest::make<K::start>({"realguest", true, false}))), "running") << logs();
    const std::string info = guestInfo();
    EXPECT_NE(info.find(release_), std::string::npos) << "guestInfo: " << info << "\n" << logs();
    const std::string console = platform::tryReadFile(vm_.bundle / "console.log", 1 << 22).value_or("");
    EXPECT_NE(console.find("Booting Linux"), std::string::npos) << "the console log holds the kernel's boot lines";

    EXPECT_EQ(stateOf(run(CorvaneRequest::make<K::pause>({"realguest"}))), "paused") << logs();
    EXPECT_EQ(stateOf(run(CorvaneRequest::make<K::resume>({"realguest"}))), "running") << logs();
    EXPECT_EQ(stateOf(run(CorvaneRequest::make<K::suspend>({"realguest"}))), "suspended") << logs();
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return !server_->hasRunnerProcess(id()); }, 60s));
    // A later start restores the saved state, and the agent answers again.
    EXPECT_EQ(stateOf(run(CorvaneRequest::make<K::resume>({"realguest"}))), "running") << logs();
    EXPECT_NE(guestInfo().find(release_), std::string::npos) << logs();

    // The power button ends the guest, and the VM reads stopped.
    run(CorvaneRequest::make<K::stop>({"realguest"}));
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return !server_->hasRunnerProcess(id()); }, 60s)) << logs();
    EXPECT_EQ(stateOf(run(CorvaneRequest::make<K::show>({"realguest"}))), "stopped") << logs();

    // kill -9 of the runner ends its qemu too.
    ASSERT_EQ(stateOf(run(CorvaneRequest::make<K::start>({"realguest", true, false}))), "running") << logs();
    const auto runner = RunnerRegistry::bundleLockHolder(vm_.bundle);
    ASSERT_TRUE(runner);
    std::vector<pid_t> qemus;
    for (pid_t child : childrenOf(*runner)) {
        if (isQemu(child)) qemus.push_back(child);
    }
    ASSERT_EQ(qemus.size(), 1u);
    ASSERT_EQ(::kill(*runner, SIGKILL), 0);
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return ended(qemus.front()); }, 30s)) << "qemu outlived its runner";
    // Orphans come to this test program where it reaps for its children.
    ::waitpid(qemus.front(), nullptr, WNOHANG);
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return !server_->hasRunnerProcess(id()); }, 30s));
    std::cout << "the whole test took " << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() << " s\n";
}

}  // namespace
}  // namespace corvane::service
