// The helpers of qemu_test_support.h. A test source of its own (with no tests
// in it) so that it is linked into the test program only.
#include "platform/vz/qemu_test_support.h"
#include "platform/vz/vz_testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>

#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/process_info.h"

namespace corvane::vz::qemu_testing {
namespace fs = std::filesystem;

bool qemuInstalled()
{
    for (const char* folder : {"/usr/bin", "/usr/local/bin"}) {
        // Only these two folders are looked in, not PATH, and the file must be executable by this
        // user: a qemu that lies elsewhere counts as not installed.
        if (::access((fs::path(folder) / "qemu-system-aarch64").c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::string ownerRecord(const std::string& boot, pid_t pid, long long start)
{
    // ownerRecord("b", 12, 345) gives "boot b", "pid 12" and "start 345", each on a line of its
    // own, the last one ended by a newline too.
    return "boot " + boot + "\npid " + std::to_string(pid) + "\nstart " + std::to_string(start) + "\n";
}

std::string bootID() { return readText("/proc/sys/kernel/random/boot_id"); }

std::pair<pid_t, long long> goneProcess()
{
    const pid_t child = ::fork();
    // _exit rather than exit: the child is a copy of the test program and must not run its exit
    // handlers or flush its buffered output a second time.
    if (child == 0) ::_exit(0);
    // Until it is reaped its /proc entry stays, with its start.
    const auto start = platform::processStartTicks(child);
    // Reaping frees the pid, which the kernel may then give to another process; the pair with the
    // start still names the one that is gone.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(start) << "the child's start couldn't be read";
    return {child, start.value_or(0)};
}

std::string readText(const fs::path& path)
{
    auto text = platform::tryReadFile(path, 1 << 20);
    // An unreadable file and an empty one look the same to the caller.
    if (!text) return {};
    while (!text->empty() && text->back() == '\n') text->pop_back();
    return *text;
}

fs::path testGuestFolder() { return CORVANE_TEST_GUEST_DIR; }

std::optional<std::string> whyTheGuestCantBoot()
{
    if (!qemuInstalled()) return "qemu-system-aarch64 isn't installed (scripts/install-deps.sh installs qemu-system-arm)";
    if (!fs::exists(testGuestFolder() / "initramfs.cpio.gz")) {
        return "the Linux test guest isn't assembled in " + testGuestFolder().string() + " (the corvane_test_guest target builds it)";
    }
    return std::nullopt;
}

std::optional<std::string> whyTheDiskCantBoot()
{
    if (auto why = whyTheGuestCantBoot()) return why;
    // The paths come from a default QEMUGuest, the same one firmwareProfile() boots with, so what
    // is checked here is what such a test uses.
    const QEMUGuest defaults;
    for (const auto& file : {defaults.firmware, defaults.firmwareVariables}) {
        if (::access(file.c_str(), R_OK) != 0) return "the arm64 EFI firmware isn't installed (" + file + "; scripts/install-deps.sh installs qemu-efi-aarch64)";
    }
    if (!fs::exists(testGuestFolder() / "disk.img"))
        return "the test guest's bootable disk isn't assembled in " + testGuestFolder().string() + " (the corvane_test_guest target builds it)";
    return std::nullopt;
}

void copyTestGuestDisk(const fs::path& to)
{
    // Sparse: only the blocks that hold something are written.
    platform::UniqueFd in(::open((testGuestFolder() / "disk.img").c_str(), O_RDONLY | O_CLOEXEC));
    // O_TRUNC matters for the skipped blocks: without it an older file at `to` would show its
    // former bytes where the copy leaves a hole.
    platform::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // A failed ASSERT returns from this function only; the calling test goes on unless it asks for
    // fatal failures itself.
    ASSERT_TRUE(in && out) << "the test guest's disk couldn't be copied to " << to;
    std::string chunk(1 << 16, '\0');
    off_t offset = 0;
    // The offset advances after a skipped chunk too, since `continue` still runs the loop's last
    // clause. With three full chunks of 65536 bytes, the middle one all zero, the writes go to 0
    // and 131072 and leave a hole between.
    for (ssize_t n; (n = ::read(in.get(), chunk.data(), chunk.size())) > 0; offset += n) {
        const std::string_view data(chunk.data(), static_cast<std::size_t>(n));
        if (data.find_first_not_of('\0') == std::string_view::npos) continue;
        ASSERT_EQ(::pwrite(out.get(), data.data(), data.size(), offset), n);
    }
    // Zero chunks at the end were not written, so the file would end at the last written one; this
    // gives it the source's full length.
    ASSERT_EQ(::ftruncate(out.get(), offset), 0);
}

GuestProfile firmwareProfile()
{
    GuestProfile guest;
    guest.qemu = QEMUGuest{};
    return guest;
}

GuestProfile testGuestProfile(Seconds deadline)
{
    const fs::path folder = testGuestFolder();
    QEMUGuest qemu;
    qemu.kernel = (folder / "vmlinuz").string();
    qemu.initramfs = (folder / "initramfs.cpio.gz").string();
    // Read through readText so that the file's closing newline doesn't end up in the kernel's
    // command line.
    qemu.commandLine = readText(folder / "cmdline");
    qemu.bootDeadline = deadline;
    GuestProfile guest;
    guest.qemu = std::move(qemu);
    return guest;
}

std::optional<platform::Error> runOnMain(const std::function<void(Completion)>& operation, std::chrono::seconds limit)
{
    bool done = false;
    std::optional<platform::Error> result;
    // Posted rather than called here, so that the operation runs from the main loop, as a machine
    // operation must.
    dispatch::Queue::main().post([&] {
        operation([&](std::optional<platform::Error> error) {
            done = true;
            result = std::move(error);
        });
    });
    dispatch::runMainLoopUntil([&] { return done; }, limit);
    EXPECT_TRUE(done) << "the operation didn't complete";
    // Nothing means success only when `done` is set; after a timeout it is nothing as well, and
    // the failed expectation above tells the two apart.
    return result;
}

void spinMain(std::chrono::milliseconds duration)
{
    dispatch::runMainLoopUntil([] { return false; }, duration);
}

std::string askAgent(const std::filesystem::path& endpoints, const std::string& path, std::chrono::seconds limit,
                     const std::string& headers)
{
    const std::string socketPath = (endpoints / "1100").string();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each attempt gets a new socket, because one whose connect failed or whose exchange ended
        // without a reply isn't used again.
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path needs room for its closing NUL, which the zeroed address supplies. A path that
        // is too long won't get shorter by waiting, so this returns at once.
        if (socketPath.size() >= sizeof address.sun_path) return {};
        std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const std::string request = std::string("\xFF\x01\x02\x03\x04", 5) + "GET " + path +
                                        " HTTP/1.1\r\nConnection: close\r\n" + headers + "\r\n";
            if (::write(fd.get(), request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
                std::string reply;
                char buffer[4096];
                pollfd p{fd.get(), POLLIN, 0};
                // The 30 seconds bound each silence, not the whole exchange; `limit` only decides
                // whether another attempt begins.
                while (::poll(&p, 1, 30000) > 0) {
                    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
                    if (n <= 0) break;
                    reply.append(buffer, static_cast<std::size_t>(n));
                    // The end of the headers and a closing brace are enough, so the agent needn't
                    // close the connection first. The reply is returned raw, with its status line
                    // and headers.
                    if (reply.find("\r\n\r\n") != std::string::npos && reply.find('}') != std::string::npos) break;
                }
                if (!reply.empty()) return reply;
            }
        }
        // The endpoint appears once the agent announced its port.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return {};
}

Console::Console()
{
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "the console's pipes couldn't be made";
        return;
    }
    // A pipe is read at [0] and written at [1]: the test keeps the writing end of the input and
    // the reading end of the output. The latter doesn't block, which is what lets drain() stop
    // when nothing is left.
    in_.reset(input[1]);
    out_.reset(output[0]);
    ::fcntl(out_.get(), F_SETFL, O_NONBLOCK);
    // Shared, because serialPort() hands these same two ends to each configuration it makes.
    guestInput_ = std::make_shared<platform::UniqueFd>(input[0]);
    guestOutput_ = std::make_shared<platform::UniqueFd>(output[1]);
}

SerialPortConfiguration Console::serialPort() const { return {FileHandleSerialAttachment{guestInput_, guestOutput_}}; }

void Console::type(const std::string& line)
{
    // Nothing is appended: a line the guest's shell should run must bring its own newline.
    ASSERT_EQ(::write(in_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

void Console::drain()
{
    char buffer[65536];
    for (ssize_t n; (n = ::read(out_.get(), buffer, sizeof buffer)) > 0;) text_.append(buffer, static_cast<std::size_t>(n));
}

bool Console::waitFor(const std::string& text, std::size_t from, std::chrono::seconds limit)
{
    // Taking text().size() as `from` before typing keeps an earlier occurrence of the same text,
    // such as a former prompt, from satisfying the wait.
    return waitUntil([&](const std::string& printed) { return printed.find(text, from) != std::string::npos; }, limit);
}

bool Console::waitUntil(const std::function<bool(const std::string&)>& printed, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Reading and asking come before the look at the clock, so even a limit of zero considers
        // what has already arrived.
        drain();
        if (printed(text_)) return true;
        // The wait below is the time left, but at most a second: with 2500 ms left it polls for
        // 1000, with 300 left for 300.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Woken by the guest's next bytes.
        pollfd p{out_.get(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
    }
}

bool Console::waitFor(const std::string& text, std::size_t from, const std::function<bool()>& goesOn)
{
    for (;;) {
        drain();
        if (text_.find(text, from) != std::string::npos) return true;
        if (!goesOn()) {
            // The guest may have printed the text between the last read and the refusal, so it is
            // looked for once more.
            drain();
            return text_.find(text, from) != std::string::npos;
        }
        pollfd p{out_.get(), POLLIN, 0};
        ::poll(&p, 1, 1000);
    }
}

// began_ is declared before deadline_ and last_, and members are initialised in that order; moving
// it behind them would compute both from an unset time.
ProcessorBudget::ProcessorBudget(VirtualMachine& machine, std::chrono::milliseconds budget, std::chrono::seconds guard)
    : machine_(machine), budget_(budget), began_(std::chrono::steady_clock::now()), deadline_(began_ + guard), last_(began_)
{
}

bool ProcessorBudget::operator()()
{
    last_ = std::chrono::steady_clock::now();
    const auto now = vz::testing::qemuProcessorTime(machine_);
    // Without a figure from qemu, used_ and waited_ keep their last values, which account() can
    // still report.
    if (!now) return false;
    used_ = now->running;
    waited_ = now->waiting;
    // With a budget of 50 s and a guard of 70 s, 49 s used after 60 s goes on, while 50 s used, or
    // 70 s passed, ends the wait.
    return used_ < budget_ && last_ < deadline_;
}

std::string ProcessorBudget::account()
{
    (void)(*this)();
    std::ostringstream text;
    text << "qemu used " << used_.count() / 1000.0 << " s of processor time (budget " << budget_.count() / 1000.0
         << " s) in " << std::chrono::duration<double>(last_ - began_).count() << " s, and waited "
         << waited_.count() / 1000.0 << " s for a processor";
    return text.str();
}

bool waitUntilGuestReady(VirtualMachine& machine, ProcessorBudget& budget)
{
    for (;;) {
        if (vz::testing::waitUntilGuestReady(machine, std::chrono::seconds(1))) return true;
        // Waiting goes in slices of a second, with the budget asked between them; the last look,
        // without waiting, catches a ready line that came meanwhile.
        if (!budget()) return vz::testing::waitUntilGuestReady(machine, std::chrono::milliseconds(0));
    }
}

// The reference is to the live text, which later reads extend and may move: keep offsets into it,
// not iterators or views.
const std::string& Console::text()
{
    drain();
    return text_;
}

}  // namespace corvane::vz::qemu_testing
