// The QEMU engine with a real guest: the test guest of the build tree booted
// under TCG. Skipped, saying why, where qemu-system-aarch64 or the assembled
// guest is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/unique_fd.h"
#include "platform/testsupport/temp_home.h"
#include "platform/testsupport/unix_socket.h"
#include "platform/vz/errors.h"
#include "platform/vz/machine.h"
#include "platform/vz/qemu_test_support.h"
#include "platform/vz/view.h"
#include "platform/vz/vz_testing.h"

namespace corvane::vz {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = VirtualMachineState;

using qemu_testing::runOnMain;

class QEMUEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing::reset();
        if (const auto why = qemu_testing::whyTheGuestCantBoot()) GTEST_SKIP() << *why;
        release_ = qemu_testing::readText(qemu_testing::testGuestFolder() / "release");
    }
    void TearDown() override { testing::reset(); }

    GuestProfile profile(Seconds deadline = Seconds(60), std::string readyLine = "Corvane test guest ready")
    {
        GuestProfile guest = qemu_testing::testGuestProfile(deadline);
        guest.qemu->readyLine = std::move(readyLine);
        return guest;
    }

    VirtualMachineConfiguration configuration(std::uint64_t memory = 512ull << 20)
    {
        VirtualMachineConfiguration c;
        c.cpuCount = 2;
        c.memorySize = memory;
        c.label = "QEMU guest";
        c.vmID = "6D1D3F2A-0000-4000-8000-0000000000E1";
        c.bootLoader = BootLoader{};
        c.platform = PlatformConfiguration{GenericPlatformConfiguration{}, std::nullopt};
        c.serialPorts.push_back(console_.serialPort());
        c.socketDevices.push_back({endpoints()});
        GraphicsDeviceConfiguration graphics;
        graphics.kind = GraphicsDeviceConfiguration::Kind::virtio;
        graphics.displays.push_back({1280, 800, 0});
        c.graphicsDevices.push_back(graphics);
        c.networkDevices.push_back({*MACAddress::parse("52:54:00:c0:ff:ee"), NetworkDeviceAttachment::nat()});
        c.memoryBalloonDevices.push_back({});
        // As every machine of the runtime has them.
        c.keyboards.push_back(KeyboardKind::usb);
        c.pointingDevices.push_back(PointingDeviceKind::usbScreenCoordinate);
        return c;
    }

    fs::path endpoints() const { return folder_.path() / "vsock"; }

    // Whether the console printed, after `from`, a line of od's "-tu2 -w24"
    // dump of one input event (twelve 16-bit words: the time, then type,
    // code and the value's two words) with this type, code and value.
    static bool printedInputEvent(const std::string& console, int type, int code, int value, std::size_t from)
    {
        std::size_t at = from;
        while (at < console.size()) {
            std::size_t end = console.find('\n', at);
            if (end == std::string::npos) break;
            // The shell's prompt may come first on the line: the event is
            // its last twelve numbers.
            std::istringstream line(console.substr(at, end - at));
            std::vector<long> words;
            for (std::string word; line >> word;) {
                if (word.find_first_not_of("0123456789") == std::string::npos) words.push_back(std::stol(word));
                else words.clear();
            }
            if (words.size() == 12 && words[8] == type && words[9] == code && words[10] == value) return true;
            at = end + 1;
        }
        return false;
    }

    bool waitForInputEvent(int type, int code, int value, std::size_t from, std::chrono::seconds limit = 60s)
    {
        return console_.waitUntil([&](const std::string& console) { return printedInputEvent(console, type, code, value, from); }, limit);
    }

    std::string askAgent(const std::string& path, std::chrono::seconds limit = 60s, const std::string& headers = "")
    {
        return qemu_testing::askAgent(endpoints(), path, limit, headers);
    }

    corvane::testing::TempDir folder_;
    std::string release_;
    qemu_testing::Console console_;
};

TEST_F(QEMUEngineTest, BootsPausesSavesRestoresAndPowersOffARealGuest)
{
    const auto began = std::chrono::steady_clock::now();
    testing::setGuestProfile("", profile());
    const fs::path saved = folder_.path() / "state.vzvmsave";
    // The engine's sockets go to TMPDIR; a running guest leaves none there,
    // so a runner killed now leaves nothing behind.
    const fs::path temporary = folder_.path() / "tmp";
    fs::create_directories(temporary);
    const char* oldTemporary = std::getenv("TMPDIR");
    const std::string keptTemporary = oldTemporary ? oldTemporary : "";
    ::setenv("TMPDIR", temporary.c_str(), 1);
    {
        auto machine = VirtualMachine::make(configuration());
        auto error = runOnMain([&](Completion done) { machine->start(done); });
        if (oldTemporary) ::setenv("TMPDIR", keptTemporary.c_str(), 1); else ::unsetenv("TMPDIR");
        ASSERT_FALSE(error) << error->what() << " " << error->failureReason().value_or("");
        EXPECT_EQ(machine->state(), State::running);
        EXPECT_TRUE(fs::is_empty(temporary)) << "the run folder outlived qemu's start";
        // Running as soon as qemu runs; the ready line says the agent is about to answer.
        qemu_testing::ProcessorBudget budget(*machine, qemu_testing::kDirectBootBudget);
        ASSERT_TRUE(qemu_testing::waitUntilGuestReady(*machine, budget)) << budget.account() << ": " << console_.text();
        std::cout << "the guest booted: " << budget.account() << "\n";
        EXPECT_TRUE(console_.waitFor("Corvane test guest ready: " + release_, 0, 10s));
        EXPECT_NE(console_.text().find("Booting Linux"), std::string::npos) << "the console holds the kernel's boot lines";
        EXPECT_NE(console_.text().find("Corvane test guest ready: " + release_), std::string::npos);
        std::cout << "booted in " << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() << " s\n";

        // The agent answers from inside the guest with the booted kernel.
        const std::string environment = askAgent("/api/v1/environment");
        EXPECT_NE(environment.find("200"), std::string::npos) << environment;
        EXPECT_NE(environment.find(release_), std::string::npos) << environment;

        // The endpoints lead into the guest: another user's process that may
        // override file permissions reaches the socket file in the private
        // endpoint folder, and is closed unanswered, with a line in the log.
        if (const auto why = corvane::testing::whyNoOtherUserPeer()) {
            std::cout << "another user's connection not tried: " << *why << "\n";
        } else {
            std::mutex loggedMutex;
            std::vector<std::string> logged;
            platform::setSystemLogHandler([&](const platform::SystemLogEntry& entry) {
                std::lock_guard lock(loggedMutex);
                logged.push_back(entry.message);
            });
            const auto foreign = corvane::testing::converseAsOtherUser(
                (endpoints() / "1100").string(),
                std::string("\xFF\x01\x02\x03\x04", 5) + "GET /api/v1/environment HTTP/1.1\r\nConnection: close\r\n\r\n");
            platform::setSystemLogHandler({});
            ASSERT_TRUE(foreign) << "the other user's client couldn't connect at all";
            EXPECT_EQ(*foreign, "");
            std::lock_guard lock(loggedMutex);
            EXPECT_NE(std::find(logged.begin(), logged.end(),
                                "Refused a connection to guest port 1100 of \"QEMU guest\" (6D1D3F2A-0000-4000-8000-0000000000E1) "
                                "from user 65534: only this user and root reach the guest."),
                      logged.end());
            // The owner's requests still go through.
            EXPECT_NE(askAgent("/api/v1/environment").find("200"), std::string::npos);
        }

        // A line typed on the console runs in the guest.
        const std::size_t mark = console_.text().size();
        const std::string line = "echo typed-$((6*7)); uname -r\n";
        console_.type(line);
        EXPECT_TRUE(console_.waitFor("typed-42", mark));
        EXPECT_TRUE(console_.waitFor(release_, console_.text().find("typed-42", mark)));

        // Keys and the pointer sent through the view reach the guest's
        // keyboard and tablet: the console dumps what their event devices
        // read (opened before the line is printed, so nothing is missed).
        {
            const std::size_t opened = console_.text().size();
            const std::string dump =
                "for e in /sys/class/input/event*; do case \"$(cat $e/device/name)\" in "
                "*Keyboard*) exec 3< /dev/input/${e##*/};; *Tablet*) exec 4< /dev/input/${e##*/};; esac; done; "
                "od -An -v -tu2 -w24 <&3 & od -An -v -tu2 -w24 <&4 & echo input-open-$((6*7))\n";
            console_.type(dump);
            ASSERT_TRUE(console_.waitFor("input-open-42", opened)) << console_.text().substr(opened);
            VirtualMachineView view;
            view.virtualMachine = machine;
            view.boundsWidth = 640;
            view.boundsHeight = 400;
            bool sent = false;
            dispatch::Queue::main().post([&] {
                view.keyDown("a");
                view.keyUp("a");
                view.pointerMoved(320, 300);
                sent = true;
            });
            dispatch::runMainLoopUntil([&] { return sent; }, 10s);
            // Linux's codes: EV_KEY 1 with KEY_A 30, EV_ABS 3 with ABS_X 0
            // and ABS_Y 1; 320 of 640 and 300 of 400 are 16383 and 24575.
            EXPECT_TRUE(waitForInputEvent(1, 30, 1, opened)) << "the key's press: " << console_.text().substr(opened);
            EXPECT_TRUE(waitForInputEvent(1, 30, 0, opened)) << "the key's release: " << console_.text().substr(opened);
            EXPECT_TRUE(waitForInputEvent(3, 0, 16383, opened)) << "the pointer's x: " << console_.text().substr(opened);
            EXPECT_TRUE(waitForInputEvent(3, 1, 24575, opened)) << "the pointer's y: " << console_.text().substr(opened);
        }

        // The screen is the guest's, not the drawn test picture.
        FrameBuffer screen;
        dispatch::Queue::main().post([&] { screen = machine->frame(); });
        dispatch::runMainLoopUntil([&] { return screen.width > 0; }, 30s);
        EXPECT_EQ(screen.width, 1280);
        EXPECT_EQ(screen.height, 800);
        EXPECT_NE(screen.rgba, renderFrame("QEMU guest", 1280, 800).rgba);

        // A balloon target reaches the guest's driver: qemu's own query reads
        // the memory the guest gave back.
        constexpr std::int64_t target = 256ll << 20;
        dispatch::Queue::main().post([&] { machine->memoryBalloonDevices().front()->setTargetVirtualMachineMemorySize(target); });
        std::int64_t actual = 0;
        for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
            const auto balloon = testing::askMonitor(*machine, "query-balloon");
            actual = balloon ? balloon->value("actual", std::int64_t{0}) : 0;
            if (actual == target) break;
            dispatch::runMainLoopUntil([] { return false; }, 200ms);
        }
        EXPECT_EQ(actual, target) << "qemu's query-balloon";

        EXPECT_FALSE(runOnMain([&](Completion done) { machine->pause(done); }));
        EXPECT_EQ(machine->state(), State::paused);
        EXPECT_FALSE(runOnMain([&](Completion done) { machine->resume(done); }));
        EXPECT_EQ(machine->state(), State::running);

        EXPECT_FALSE(runOnMain([&](Completion done) { machine->pause(done); }));
        error = runOnMain([&](Completion done) { machine->saveState(saved, done); });
        ASSERT_FALSE(error) << error->what();
        EXPECT_EQ(machine->state(), State::paused);
        EXPECT_GT(fs::file_size(saved), 1u << 20);
        // The same paused machine saves again (qemu itself migrates a machine only once).
        const fs::path again = folder_.path() / "again.vzvmsave";
        error = runOnMain([&](Completion done) { machine->saveState(again, done); });
        EXPECT_FALSE(error) << error->what() << " " << error->failureReason().value_or("");
        EXPECT_EQ(machine->state(), State::paused);
        EXPECT_GT(fs::file_size(again), 1u << 20);
        EXPECT_FALSE(runOnMain([&](Completion done) { machine->stop(done); }));
        EXPECT_EQ(machine->state(), State::stopped);
    }
    {
        // A state made from another configuration is refused before qemu runs.
        auto other = VirtualMachine::make(configuration(768ull << 20));
        auto error = runOnMain([&](Completion done) { other->restoreState(saved, done); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), 10002);
        EXPECT_EQ(other->state(), State::stopped);
    }
    auto machine = VirtualMachine::make(configuration());
    auto delegate = std::make_shared<qemu_testing::EndWatcher>();
    machine->setDelegate(delegate);
    auto error = runOnMain([&](Completion done) { machine->restoreState(saved, done); });
    ASSERT_FALSE(error) << error->what() << " " << error->failureReason().value_or("");
    EXPECT_EQ(machine->state(), State::paused);
    EXPECT_FALSE(runOnMain([&](Completion done) { machine->resume(done); }));
    const std::string environment = askAgent("/api/v1/environment");
    EXPECT_NE(environment.find(release_), std::string::npos) << "the agent answers again after the restore: " << environment;

    // The power button ends the guest, and the machine reads stopped.
    dispatch::Queue::main().post([&] { machine->requestStop(); });
    dispatch::runMainLoopUntil([&] { return machine->state() == State::stopped; }, 60s);
    EXPECT_EQ(machine->state(), State::stopped);
    dispatch::runMainLoopUntil([&] { return delegate->stopped.load(); }, 10s);
    EXPECT_TRUE(delegate->stopped);
    EXPECT_FALSE(delegate->failure);
    std::cout << "the whole life took " << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() << " s\n";
}

// The guest agent's secrets share: the agent mounts it as it starts, finds
// its session token there and demands it; a save lets go of the share's
// device first (qemu can't migrate it), and the restored agent still
// demands the token.
TEST_F(QEMUEngineTest, MapsTheSecretsShareSoTheAgentDemandsItsToken)
{
    if (::geteuid() != 0) GTEST_SKIP() << "virtiofsd needs root";
    if (::access("/usr/lib/qemu/virtiofsd", X_OK) != 0) GTEST_SKIP() << "virtiofsd isn't installed (qemu-system-common has it)";
    testing::setGuestProfile("", profile());
    const fs::path secrets = folder_.path() / "bundle" / ".secrets";
    fs::create_directories(secrets);
    const std::string token = "00112233445566778899aabbccddeeff";
    platform::writeFileAtomically(secrets / "token.txt", token + "\n");
    platform::writeFileAtomically(secrets / "session.json", R"({"mounts": [], "rosettaTag": ""})");
    auto settings = configuration();
    DirectorySharingDeviceConfiguration share;
    share.tag = "com.halvorn.corvane.secrets";
    share.share.directory = SharedDirectory{secrets, true};
    settings.directorySharingDevices.push_back(share);
    const std::string bearer = "Authorization: Bearer " + token + "\r\n";
    const fs::path saved = folder_.path() / "state.vzvmsave";
    {
        auto machine = VirtualMachine::make(settings);
        const auto began = std::chrono::steady_clock::now();
        auto error = runOnMain([&](Completion done) { machine->start(done); });
        ASSERT_FALSE(error) << error->what() << " " << error->failureReason().value_or("");
        const auto booted = std::chrono::steady_clock::now();
        const std::string health = askAgent("/api/v1/health", 60s, bearer);
        EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;
        std::cout << "booted in " << std::chrono::duration<double>(booted - began).count() << " s, the agent answered "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - booted).count() << " s later\n";
        const std::string refused = askAgent("/api/v1/health");
        EXPECT_EQ(refused.rfind("HTTP/1.1 401", 0), 0u) << "a request without the token: " << refused;
        // The share is read-only: the guest can't leave anything in the folder.
        const std::size_t mark = console_.text().size();
        const std::string line = "touch /run/corvane/secrets/planted; echo touched-$((6*7))\n";
        console_.type(line);
        EXPECT_TRUE(console_.waitFor("touched-42", mark));
        EXPECT_NE(console_.text().find("Read-only file system", mark), std::string::npos) << console_.text().substr(mark);
        EXPECT_FALSE(fs::exists(secrets / "planted"));

        // Saved at once, while the guest is still letting go of the share.
        EXPECT_FALSE(runOnMain([&](Completion done) { machine->pause(done); }));
        const auto saving = std::chrono::steady_clock::now();
        error = runOnMain([&](Completion done) { machine->saveState(saved, done); });
        ASSERT_FALSE(error) << error->what() << " " << error->failureReason().value_or("");
        std::cout << "saved in " << std::chrono::duration<double>(std::chrono::steady_clock::now() - saving).count() << " s\n";
        EXPECT_EQ(machine->state(), State::paused);
        EXPECT_FALSE(runOnMain([&](Completion done) { machine->stop(done); }));
    }
    auto machine = VirtualMachine::make(settings);
    auto error = runOnMain([&](Completion done) { machine->restoreState(saved, done); });
    ASSERT_FALSE(error) << error->what() << " " << error->failureReason().value_or("");
    EXPECT_FALSE(runOnMain([&](Completion done) { machine->resume(done); }));
    const std::string health = askAgent("/api/v1/health", 60s, bearer);
    EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << "the restored agent: " << health;
    const std::string refused = askAgent("/api/v1/health");
    EXPECT_EQ(refused.rfind("HTTP/1.1 401", 0), 0u) << "the restored agent without the token: " << refused;
    EXPECT_FALSE(runOnMain([&](Completion done) { machine->stop(done); }));
}

// Shared folders of a Linux guest: each is a virtio file system under its
// own tag. The guest agent mounts the one its session file lists; a file
// the host writes while the guest runs is read in the guest, and one the
// guest writes reaches the host. The read-only folder, mounted read-write in
// the guest, still refuses a write. A machine with shared folders can't be
// saved (qemu can't save them): the save says why and the guest runs on.
TEST_F(QEMUEngineTest, MapsSharedFoldersThatTheGuestReadsAndWritesUnlessReadOnly)
{
    if (::geteuid() != 0) GTEST_SKIP() << "virtiofsd needs root";
    if (::access("/usr/lib/qemu/virtiofsd", X_OK) != 0) GTEST_SKIP() << "virtiofsd isn't installed (qemu-system-common has it)";
    testing::setGuestProfile("", profile());
    const fs::path secrets = folder_.path() / "bundle" / ".secrets";
    const fs::path projects = folder_.path() / "projects";
    const fs::path reference = folder_.path() / "reference";
    for (const auto& folder : {secrets, projects, reference}) fs::create_directories(folder);
    const std::string token = "00112233445566778899aabbccddeeff";
    platform::writeFileAtomically(secrets / "token.txt", token);
    platform::writeFileAtomically(secrets / "session.json",
                                  R"({"mounts":[{"path":"/mnt/projects","readOnly":false,"tag":"projects"}],"rosettaTag":""})");
    platform::writeFileAtomically(reference / "manual.txt", "the reference manual\n");
    auto settings = configuration();
    auto share = [](std::string tag, fs::path folder, bool readOnly) {
        DirectorySharingDeviceConfiguration device;
        device.tag = std::move(tag);
        device.share.directory = SharedDirectory{std::move(folder), readOnly};
        return device;
    };
    settings.directorySharingDevices = {share("com.halvorn.corvane.secrets", secrets, true), share("projects", projects, false),
                                        share("reference", reference, true)};
    auto machine = VirtualMachine::make(settings);
    auto error = runOnMain([&](Completion done) { machine->start(done); });
    ASSERT_FALSE(error) << error->what() << " " << error->failureReason().value_or("");
    const std::string health = askAgent("/api/v1/health", 60s, "Authorization: Bearer " + token + "\r\n");
    EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;

    // Written on the host now, read in the guest from the folder the agent mounted.
    platform::writeFileAtomically(projects / "hello.txt", "written on the host\n");
    std::size_t mark = console_.text().size();
    console_.type("for i in $(seq 1 300); do [ -s /mnt/projects/hello.txt ] && break; sleep 0.2; done; "
                  "cat /mnt/projects/hello.txt; echo from-the-guest > /mnt/projects/back.txt; echo read-$((6*7))\n");
    ASSERT_TRUE(console_.waitFor("read-42", mark)) << console_.text().substr(mark);
    EXPECT_NE(console_.text().find("written on the host", mark), std::string::npos) << console_.text().substr(mark);
    EXPECT_EQ(qemu_testing::readText(projects / "back.txt"), "from-the-guest");

    // The read-only folder, mounted by tag without "ro": its files read, and
    // the host refuses the write.
    mark = console_.text().size();
    console_.type("mkdir -p /tmp/reference; mount -t virtiofs reference /tmp/reference; cat /tmp/reference/manual.txt; "
                  "touch /tmp/reference/planted; echo touched-$((6*7))\n");
    ASSERT_TRUE(console_.waitFor("touched-42", mark)) << console_.text().substr(mark);
    EXPECT_NE(console_.text().find("the reference manual", mark), std::string::npos) << console_.text().substr(mark);
    EXPECT_NE(console_.text().find("Read-only file system", mark), std::string::npos) << console_.text().substr(mark);
    EXPECT_FALSE(fs::exists(reference / "planted"));

    EXPECT_FALSE(runOnMain([&](Completion done) { machine->pause(done); }));
    const fs::path saved = folder_.path() / "state.vzvmsave";
    error = runOnMain([&](Completion done) { machine->saveState(saved, done); });
    ASSERT_TRUE(error) << "a machine with shared folders was saved";
    EXPECT_EQ(error->domain(), "VZErrorDomain");
    EXPECT_EQ(error->localizedDescription(),
              "The virtual machine's state can't be saved while folders are shared with it, as qemu can't save a shared "
              "folder; shut it down instead, or remove its shared folders in VM Settings → Sharing.");
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_EQ(machine->state(), State::paused);
    EXPECT_FALSE(runOnMain([&](Completion done) { machine->resume(done); }));
    mark = console_.text().size();
    console_.type("cat /mnt/projects/hello.txt; echo again-$((6*7))\n");
    EXPECT_TRUE(console_.waitFor("again-42", mark));
    EXPECT_NE(console_.text().find("written on the host", mark), std::string::npos) << "the folder after the refused save";
    EXPECT_FALSE(runOnMain([&](Completion done) { machine->stop(done); }));
}

// A state saved before machines had their keyboard and pointer in qemu (the
// same configuration, and qemu without the two devices) still restores and
// runs on: the devices come after every other one, so each device of the
// state finds its place.
TEST_F(QEMUEngineTest, AStateSavedWithoutTheInputDevicesStillRestores)
{
    // Saved at the kernel's first line: any state of the machine will do.
    testing::setGuestProfile("", profile(Seconds(60), "[    0.000000] Booting Linux"));
    const auto settings = configuration();
    auto earlier = settings;
    earlier.keyboards.clear();
    earlier.pointingDevices.clear();
    const fs::path saved = folder_.path() / "earlier.vzvmsave";
    {
        auto machine = VirtualMachine::make(earlier);
        auto error = runOnMain([&](Completion done) { machine->start(done); });
        ASSERT_FALSE(error) << error->what() << " " << error->failureReason().value_or("");
        qemu_testing::ProcessorBudget budget(*machine, qemu_testing::kDirectBootBudget);
        ASSERT_TRUE(qemu_testing::waitUntilGuestReady(*machine, budget)) << budget.account() << ": " << console_.text();
        EXPECT_FALSE(runOnMain([&](Completion done) { machine->pause(done); }));
        error = runOnMain([&](Completion done) { machine->saveState(saved, done); });
        ASSERT_FALSE(error) << error->what() << " " << error->failureReason().value_or("");
        EXPECT_FALSE(runOnMain([&](Completion done) { machine->stop(done); }));
    }
    // Those builds wrote the same header for the machine: its configuration
    // always had the keyboard and pointer, which they left out of qemu.
    {
        std::ifstream in(saved, std::ios::binary);
        std::string magic, header;
        std::getline(in, magic);
        std::getline(in, header);
        auto fields = nlohmann::json::parse(header);
        ASSERT_NE(fields["fingerprint"], settings.fingerprint());
        fields["fingerprint"] = settings.fingerprint();
        std::ofstream out(folder_.path() / "rewritten.vzvmsave", std::ios::binary);
        out << magic << '\n' << fields.dump() << '\n' << in.rdbuf();
    }
    fs::rename(folder_.path() / "rewritten.vzvmsave", saved);

    auto machine = VirtualMachine::make(settings);
    const std::size_t mark = console_.text().size();
    auto error = runOnMain([&](Completion done) { machine->restoreState(saved, done); });
    ASSERT_FALSE(error) << error->what() << " " << error->failureReason().value_or("");
    EXPECT_FALSE(runOnMain([&](Completion done) { machine->resume(done); }));
    EXPECT_TRUE(console_.waitFor("Corvane test guest ready: " + release_, mark)) << "the restored guest boots on";
    EXPECT_FALSE(runOnMain([&](Completion done) { machine->stop(done); }));
}

// A console whose reader takes nothing (a small pipe nobody reads) never
// stalls the guest: the engine reads qemu's console whatever happens to it,
// and the guest boots and its agent answers.
TEST_F(QEMUEngineTest, AConsoleNobodyReadsDoesNotStallTheGuest)
{
    testing::setGuestProfile("", profile());
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    platform::UniqueFd unread(ends[0]);
    auto writing = std::make_shared<platform::UniqueFd>(ends[1]);
    ::fcntl(writing->get(), F_SETPIPE_SZ, 4096);
    auto settings = configuration();
    settings.serialPorts.clear();
    settings.serialPorts.push_back({FileHandleSerialAttachment{nullptr, writing}});
    auto machine = VirtualMachine::make(settings);
    auto error = runOnMain([&](Completion done) { machine->start(done); });
    ASSERT_FALSE(error) << error->what();
    qemu_testing::ProcessorBudget budget(*machine, qemu_testing::kDirectBootBudget);
    EXPECT_TRUE(qemu_testing::waitUntilGuestReady(*machine, budget)) << "the guest got past its boot lines: " << budget.account();
    const std::string environment = askAgent("/api/v1/environment");
    EXPECT_NE(environment.find(release_), std::string::npos) << environment;
    EXPECT_FALSE(runOnMain([&](Completion done) { machine->stop(done); }));
}

TEST_F(QEMUEngineTest, RefusesWithoutQemuAndRunsAGuestThatPrintsNothing)
{
    GuestProfile missing = profile();
    missing.qemu->program = "/nonexistent/qemu-system-aarch64";
    testing::setGuestProfile("", missing);
    {
        auto machine = VirtualMachine::make(configuration());
        auto error = runOnMain([&](Completion done) { machine->start(done); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->localizedDescription(),
                  "The virtual machine can't start because /nonexistent/qemu-system-aarch64 isn't installed: install Debian's "
                  "qemu-system-arm package.");
        EXPECT_EQ(error->domain(), "VZErrorDomain");
        EXPECT_EQ(machine->state(), State::error);
    }
    // A machine runs as soon as qemu runs it: a guest that never prints its
    // ready line (an installer, a blank disk) still runs.
    testing::setGuestProfile("", profile(Seconds(3), "A line this guest never prints"));
    auto machine = VirtualMachine::make(configuration());
    auto error = runOnMain([&](Completion done) { machine->start(done); });
    ASSERT_FALSE(error) << error->what();
    EXPECT_EQ(machine->state(), State::running);
    qemu_testing::ProcessorBudget budget(*machine, qemu_testing::kDirectBootBudget);
    EXPECT_TRUE(console_.waitFor("Corvane test guest ready: " + release_, 0, budget)) << "the guest boots on: " << budget.account();
    EXPECT_FALSE(testing::waitUntilGuestReady(*machine, 1s)) << "its own line isn't the profile's";
    EXPECT_FALSE(runOnMain([&](Completion done) { machine->stop(done); }));
    EXPECT_EQ(machine->state(), State::stopped);
}

}  // namespace
}  // namespace corvane::vz
