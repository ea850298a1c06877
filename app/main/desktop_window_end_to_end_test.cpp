// "Open in Window" of a VM whose guest really runs (the Linux test guest in
// qemu), with the application on an X display of the test's own (Xvfb). A
// copy of the installed tree (the service, the real runner, the launch
// agent's property list and this test program as Contents/MacOS/Corvane)
// runs under a temporary HOME and system root; the service comes up through
// the launchd stand-in knowing no desktop, as one started from a terminal
// outside the session. This program, run again from the copy, is the
// application: first without a display, where the VM starts and "Open in
// Window" shows the sentence that asks for the desktop; then on the X
// server, where the same action puts the running VM's window there: its
// picture is the guest's own screen (a colour the guest paints it), and a key
// typed into it reaches the guest's keyboard (read back on the serial
// console); text copied on the desktop with xclip reaches the guest's
// clipboard through the runner's clipboard sharing, and what the guest copies
// is read back from the desktop's with xclip; shut down and started again
// from there, it comes up with its window. Skipped, saying why, without
// Xvfb, X's test extension, xclip, qemu or the test guest. The test ends the
// X server, the service, the launchd stand-in and any runner, by pid.
#include "app/main/app_assembly.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QImage>
#include <QProcess>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/foundation/service_client.h"
#include "app/main/service_copy_testing.h"
#include "app/testsupport/installed_copy.h"
#include "app/testsupport/x_server.h"
#include "app/viewkit/widgets/application_appearance.h"
#include "base/bytes.h"
#include "models/config/vm_config.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/process_run.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/foundation/unique_fd.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/qt_application.h"
#include "protocol/requests/control_interface.h"
#include "protocol/requests/corvane_request.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace end_to_end_testing;
using runtime::VMRuntimeState;

constexpr const char* kPhaseVariable = "CORVANE_DESKTOP_WINDOW_PHASE";
constexpr const char* kVMName = "Desktop VM";
const fs::path kGuestFolder = CORVANE_TEST_GUEST_DIR;
const std::string kNoDesktop =
    "The VM's window can't be shown because Corvane doesn't know your desktop; open Corvane on your desktop, then "
    "open the window again.";

bool installed(const char* program) { return programInstalled(program); }

// X's test extension, driven from a child process (Python's ctypes over
// the client libraries x11-utils brings, whose headers aren't installed), as
// every other X client of this test is a child: a connection of the test
// process itself, beside the application's own, was once refused on a CI
// machine where the child programs' weren't.
constexpr const char* kFakeInputScript = R"py(
import ctypes, os, sys
x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
xtst.XTestQueryExtension.argtypes = [ctypes.c_void_p] + [ctypes.POINTER(ctypes.c_int)] * 4
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
if sys.argv[1] == "check":
    sys.exit(0)
display = x11.XOpenDisplay(None)
if not display:
    sys.exit("the X display %r refused the connection" % os.environ.get("DISPLAY"))
numbers = [ctypes.c_int() for _ in range(4)]
if not xtst.XTestQueryExtension(display, *[ctypes.byref(n) for n in numbers]):
    sys.exit("the X server has no test extension")
x, y, keysym = (int(argument, 0) for argument in sys.argv[1:4])
xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
xtst.XTestFakeButtonEvent(display, 1, 1, 0)
xtst.XTestFakeButtonEvent(display, 1, 0, 0)
x11.XSync(display, 0)
code = x11.XKeysymToKeycode(display, keysym)
xtst.XTestFakeKeyEvent(display, code, 1, 0)
xtst.XTestFakeKeyEvent(display, code, 0, 0)
x11.XSync(display, 0)
x11.XCloseDisplay(display)
)py";

// Whether the child can reach X's libraries at all.
bool fakeInputAvailable()
{
    if (!installed("python3")) return false;
    return platform::runProcess("/usr/bin/python3", {"-c", kFakeInputScript, "check"}, {}).exitStatus == 0;
}

// A click at (x, y) of the screen, then the key of `keysym` pressed and
// released; what went wrong otherwise.
std::optional<std::string> clickAndType(int x, int y, unsigned long keysym)
{
    const auto run = platform::runProcess(
        "/usr/bin/python3", {"-c", kFakeInputScript, std::to_string(x), std::to_string(y), std::to_string(keysym)}, {});
    if (run.exitStatus == 0) return std::nullopt;
    return "exit status " + std::to_string(run.exitStatus) + ": " + run.standardError;
}

class DesktopWindowEndToEnd : public LaunchdCopyTest {
protected:
    void SetUp() override
    {
        if (!runsInsideCopy()) {
            if (!installed("Xvfb")) GTEST_SKIP() << "Xvfb isn't installed (the xvfb package has it)";
            if (!installed("xwininfo") || !installed("import"))
                GTEST_SKIP() << "xwininfo or ImageMagick's import isn't installed (x11-utils, imagemagick)";
            if (!fakeInputAvailable())
                GTEST_SKIP() << "python3 or X's test extension (libXtst.so.6, with x11-utils) isn't installed";
            if (!installed("xclip")) GTEST_SKIP() << "xclip isn't installed";
            if (!installed("qemu-system-aarch64")) GTEST_SKIP() << "qemu-system-aarch64 isn't installed";
            if (!fs::exists(kGuestFolder / "vmlinuz")) GTEST_SKIP() << "the test guest isn't built (" << kGuestFolder << ")";
            // The service starts knowing no desktop, as one started from a
            // terminal outside the session.
            outside_ = std::make_unique<OutsideTheDesktop>();
        }
        LaunchdCopyTest::SetUp();
    }
    void TearDown() override
    {
        LaunchdCopyTest::TearDown();
        outside_.reset();
    }
    void prepareCopy(InstalledCopy& copy) override
    {
        copy.withRunner(fs::path(CORVANE_APP_BUNDLE) / "Contents/Helpers/CorvaneVMRunner.app/Contents/MacOS/CorvaneVMRunner");
    }
    // Every VM of this system root boots the test guest in qemu.
    void prepareService() override
    {
        auto commandLine = platform::tryReadFile(kGuestFolder / "cmdline").value_or("");
        while (!commandLine.empty() && (commandLine.back() == '\n' || commandLine.back() == ' ')) commandLine.pop_back();
        const nlohmann::json profile = {{"engine", "qemu"},
                                        {"kernel", (kGuestFolder / "vmlinuz").string()},
                                        {"initramfs", (kGuestFolder / "initramfs.cpio.gz").string()},
                                        {"commandLine", commandLine},
                                        {"bootDeadlineSeconds", 80}};
        const fs::path guests = tree_->systemRoot() / "var/db/corvane-vz/guests";
        fs::create_directories(guests);
        platform::writeFileAtomically(guests / "default.json", profile.dump());
    }
    void runInside(const std::string& name, const char* phase)
    {
        ::setenv(kPhaseVariable, phase, 1);
        LaunchdCopyTest::runInside("DesktopWindowEndToEnd." + name);
        ::unsetenv(kPhaseVariable);
    }
    XServer xserver_;
    std::unique_ptr<OutsideTheDesktop> outside_;
};

// ----- The runs inside the copy -------------------------------------------------------------

fs::path vmIDFile() { return fs::path(std::getenv("HOME")) / "desktop-vm-id"; }

// The application's start, as the program's main makes it: on the display
// this run has (offscreen without one).
using ProgramRun = ApplicationRun;

bool waitOnMainLoop(const std::function<bool()>& done, std::chrono::seconds limit)
{
    return dispatch::runMainLoopUntil(
        [&] {
            ui::processEvents();
            return done();
        },
        limit);
}

// The VM's serial console, as a person at it: what the guest writes is read
// as it is waited for.
class Console {
public:
    explicit Console(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string text = path.string();
        if (!fd_ || text.size() >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, text.data(), text.size());
        if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fd_.reset();
    }
    bool connected() const { return static_cast<bool>(fd_); }
    void type(const std::string& line) { (void)!::write(fd_.get(), line.data(), line.size()); }
    // Serves the main loop and reads until `printed` holds of what came
    // after `from`.
    bool waitUntil(const std::function<bool(const std::string&)>& printed, std::size_t from, std::chrono::seconds limit)
    {
        return waitOnMainLoop(
            [&] {
                char buffer[4096];
                pollfd ready{fd_.get(), POLLIN, 0};
                while (::poll(&ready, 1, 0) > 0) {
                    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
                    if (n <= 0) break;
                    text_.append(buffer, static_cast<std::size_t>(n));
                }
                return printed(text_.substr(std::min(from, text_.size())));
            },
            limit);
    }
    std::size_t size() const { return text_.size(); }
    const std::string& text() const { return text_; }

private:
    platform::UniqueFd fd_;
    std::string text_;
};

// Whether `console` holds a line of od's "-tu2 -w24" dump of one input event
// (twelve 16-bit words: the time, then type, code and the value's two words)
// with this type, code and value.
bool printedInputEvent(const std::string& console, int type, int code, int value)
{
    std::istringstream lines(console);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<long> numbers;
        for (std::string word; words >> word;) {
            if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos) numbers.push_back(std::stol(word));
            else numbers.clear();
        }
        if (numbers.size() == 12 && numbers[8] == type && numbers[9] == code && numbers[10] == value) return true;
    }
    return false;
}

struct XWindow {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;
};

// The largest window of the screen titled `name` (Qt keeps small helper
// windows of the same name), once it is viewable.
std::optional<XWindow> windowNamed(const std::string& name)
{
    const auto tree = platform::runProcess("/usr/bin/xwininfo", {"-root", "-children"}, {});
    static const std::regex row(R"re(^\s*(0x[0-9a-f]+) "(.*)": .*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$)re");
    std::optional<XWindow> best;
    std::istringstream lines(tree.standardOutput);
    for (std::string line; std::getline(lines, line);) {
        std::smatch found;
        if (!std::regex_match(line, found, row) || found[2] != name) continue;
        XWindow window{found[1], std::stoi(found[5]), std::stoi(found[6]), std::stoi(found[3]), std::stoi(found[4])};
        if (!best || window.width * window.height > best->width * best->height) best = window;
    }
    if (!best || best->width * best->height < 10000) return std::nullopt;
    const auto state = platform::runProcess("/usr/bin/xwininfo", {"-id", best->id}, {});
    if (state.standardOutput.find("IsViewable") == std::string::npos) return std::nullopt;
    return best;
}

// The share of the window's picture, as the X server has it, that is the
// console's red (the guest's palette gives 170, 0, 0).
std::optional<double> redShare(const XWindow& window)
{
    const fs::path file = fs::path(std::getenv("HOME")) / "window.png";
    const auto shot = platform::runProcess("/usr/bin/import", {"-window", window.id, "png:" + file.string()}, {});
    QImage picture;
    if (shot.exitStatus != 0 || !picture.load(QString::fromStdString(file.string()))) return std::nullopt;
    picture = picture.convertToFormat(QImage::Format_RGB32);
    std::size_t red = 0, all = 0;
    for (int y = 0; y < picture.height(); y += 4) {
        for (int x = 0; x < picture.width(); x += 4) {
            const QRgb pixel = picture.pixel(x, y);
            ++all;
            if (qRed(pixel) > 120 && qGreen(pixel) < 60 && qBlue(pixel) < 60) ++red;
        }
    }
    return all ? static_cast<double>(red) / static_cast<double>(all) : 0.0;
}

TEST_F(DesktopWindowEndToEnd, OpenInWindowShowsTheGuestOnTheApplicationsDesktopAndAsksForOneWithout)
{
    const std::string name = "OpenInWindowShowsTheGuestOnTheApplicationsDesktopAndAsksForOneWithout";
    if (!runsInsideCopy()) {
        runInside(name, "headless");
        if (HasFailure()) return;
        const auto display = xserver_.start("1600x1000x24");
        ASSERT_TRUE(display) << "Xvfb didn't start";
        ::setenv("DISPLAY", display->c_str(), 1);
        runInside(name, "desktop");
        ::unsetenv("DISPLAY");
        if (HasFailure()) ADD_FAILURE() << "the test's X server: " << xserver_.report();
        return;
    }
    const bool desktop = std::string(std::getenv(kPhaseVariable)) == "desktop";
    const ProgramRun run(desktop);
    CorvaneApplication application;
    auto& library = application.library();
    application.start();
    ASSERT_TRUE(waitOnMainLoop([&] { return library.bootstrapEnded() && library.serviceStatus().isReachable; }, 150s));

    if (!desktop) {
        // The application without a display: the VM starts, and its window
        // can't be shown anywhere.
        VMConfig created;
        created.id = UUID::random();
        created.name = kVMName;
        created.os = OSKind::linux;
        created.cpuCount = 2;
        created.memoryMB = 512;
        created.diskSizeGB = 1;
        created.macAddress = "02:00:00:00:00:5D";
        created.serialConsole = true;
        const auto creation = dispatch::runUntilReady(library.client().send(
            CorvaneRequest::make<RequestKind::createVM>({Bytes(writeVMConfigJSON(created)), std::nullopt}), 120), 200s);
        ASSERT_TRUE(creation.ok) << creation.error.value_or("");
        dispatch::runUntilReady(library.reloadLibrary(true), 60s);
        ASSERT_TRUE(library.record(created.id));
        dispatch::runUntilReady(library.start(created.id), 120s);
        ASSERT_TRUE(waitOnMainLoop([&] { return library.record(created.id)->state == VMRuntimeState::running; }, 100s))
            << library.currentError().value_or("");
        ASSERT_FALSE(library.currentError()) << *library.currentError();
        dispatch::runUntilReady(library.openVMWindow(created.id), 60s);
        ASSERT_TRUE(library.currentError()) << "\"Open in Window\" answered as if a window were shown";
        EXPECT_NE(library.currentError()->find(kNoDesktop), std::string::npos) << *library.currentError();
        platform::writeFileAtomically(vmIDFile(), created.id.string());
        return;
    }

    // The application on the X server: the VM, still running from before,
    // opens its window there.
    const auto id = UUID::parse(platform::tryReadFile(vmIDFile()).value_or(""));
    ASSERT_TRUE(id);
    dispatch::runUntilReady(library.reloadLibrary(true), 60s);
    ASSERT_TRUE(library.record(*id));
    ASSERT_EQ(library.record(*id)->state, VMRuntimeState::running);
    dispatch::runUntilReady(library.openVMWindow(*id), 60s);
    EXPECT_FALSE(library.currentError()) << *library.currentError();
    std::optional<XWindow> window;
    ASSERT_TRUE(waitOnMainLoop([&] { return (window = windowNamed(kVMName)).has_value(); }, 60s))
        << platform::runProcess("/usr/bin/xwininfo", {"-root", "-children"}, {}).standardOutput;

    // The guest paints its screen red: the window shows it.
    const fs::path consoleSocket = platform::runSocketDirectory() / (id->lowercaseString() + ".tty");
    Console console(consoleSocket);
    ASSERT_TRUE(console.connected()) << consoleSocket << ": " << std::strerror(errno) << "; "
                                     << platform::runProcess("/bin/ls", {"-la", consoleSocket.parent_path().string()}, {}).standardOutput;
    const auto before = redShare(*window);
    ASSERT_TRUE(before);
    EXPECT_LT(*before, 0.1) << "the window was red before the guest painted it";
    std::size_t mark = console.size();
    // The machine counts as running once qemu runs it, before the guest's
    // shell reads its console. What is typed before then isn't lost whole:
    // the guest's serial port holds its first 16 bytes, which its driver
    // drops as it opens the port, and the rest reaches the shell. A line
    // typed again and again would reach it without its start: the painting
    // left out but its answer printed, or a quote left open that swallows
    // every line after it; and a full port whose interrupt the driver
    // cleared as it opened takes nothing more at all. So a lone line feed,
    // which can't be cut, is typed now and then (too seldom to fill the
    // port) until the shell shows its prompt, and only then the line.
    bool prompted = false;
    for (int attempt = 0; attempt < 24 && !prompted; ++attempt) {
        console.type("\n");
        prompted = console.waitUntil([](const std::string& text) { return text.find("/ # ") != std::string::npos; }, mark, 5s);
    }
    ASSERT_TRUE(prompted) << "the guest's shell never prompted: " << console.text().substr(mark);
    mark = console.size();
    console.type("printf '\\033[41m\\033[2J' > /dev/tty1; echo painted-$((6*7))\n");
    ASSERT_TRUE(console.waitUntil([](const std::string& text) { return text.find("painted-42") != std::string::npos; }, mark, 60s))
        << console.text().substr(mark);
    std::optional<double> after;
    EXPECT_TRUE(waitOnMainLoop([&] { return (after = redShare(*window)) && *after > 0.5; }, 30s))
        << "the window's share of the guest's red: " << after.value_or(-1);

    // A key typed into the window reaches the guest's keyboard: the console
    // dumps what its event device reads (opened before the line is printed).
    mark = console.size();
    console.type("for e in /sys/class/input/event*; do case \"$(cat $e/device/name)\" in "
                 "*Keyboard*) exec 3< /dev/input/${e##*/};; esac; done; od -An -v -tu2 -w24 <&3 & echo keys-open-$((6*7))\n");
    ASSERT_TRUE(console.waitUntil([](const std::string& text) { return text.find("keys-open-42") != std::string::npos; }, mark, 60s))
        << console.text().substr(mark);
    const auto typed = clickAndType(window->x + window->width / 2, window->y + window->height / 2, 0x61 /* XK_a */);
    ASSERT_FALSE(typed) << "the fake key didn't reach the X server: " << typed.value_or("");
    // Linux's codes: EV_KEY 1 with KEY_A 30, pressed (1) and released (0).
    EXPECT_TRUE(console.waitUntil([](const std::string& text) { return printedInputEvent(text, 1, 30, 1); }, mark, 60s))
        << "the key's press: " << console.text().substr(mark);
    EXPECT_TRUE(console.waitUntil([](const std::string& text) { return printedInputEvent(text, 1, 30, 0); }, mark, 30s))
        << "the key's release: " << console.text().substr(mark);

    // Text copied on the desktop by another program (xclip, in the
    // foreground so that it stays this test's child) is what the runner's
    // clipboard sharing offers the guest, whose clipboard then holds it;
    // and what the guest copies is the desktop's clipboard.
    QProcess copier;
    copier.start("xclip", {"-i", "-selection", "clipboard", "-quiet"});
    ASSERT_TRUE(copier.waitForStarted(60'000));
    copier.write("copied on the desktop");
    copier.closeWriteChannel();
    mark = console.size();
    console.type("until [ \"$(wl-paste 2>/dev/null)\" = 'copied on the desktop' ]; do sleep 0.2; done; echo pasted-$((5+5))\n");
    EXPECT_TRUE(console.waitUntil([](const std::string& text) { return text.find("pasted-10") != std::string::npos; }, mark, 60s))
        << console.text().substr(mark);
    mark = console.size();
    console.type("printf 'copied in the guest' | wl-copy; echo copied-$((5+6))\n");
    EXPECT_TRUE(console.waitUntil([](const std::string& text) { return text.find("copied-11") != std::string::npos; }, mark, 60s))
        << console.text().substr(mark);
    std::string onTheDesktop;
    EXPECT_TRUE(waitOnMainLoop(
        [&] {
            onTheDesktop = platform::runProcess("/usr/bin/xclip", {"-o", "-selection", "clipboard"}, {}).standardOutput;
            return onTheDesktop == "copied in the guest";
        },
        60s))
        << onTheDesktop << "\n" << console.text().substr(mark);
    copier.terminate();  // by its pid, if the runner's copy hasn't ended it
    copier.waitForFinished(30'000);

    // Shut down and started again from the application on the desktop: the
    // service starts the runner on that desktop, and the window comes up as
    // the VM starts.
    dispatch::runUntilReady(library.stop(*id), 60s);
    ASSERT_TRUE(waitOnMainLoop([&] { return library.record(*id)->state == VMRuntimeState::stopped; }, 90s))
        << library.currentError().value_or("");
    ASSERT_TRUE(waitOnMainLoop([&] { return !windowNamed(kVMName); }, 30s)) << "the stopped VM's window stayed";
    dispatch::runUntilReady(library.start(*id), 120s);
    ASSERT_TRUE(waitOnMainLoop([&] { return library.record(*id)->state == VMRuntimeState::running; }, 100s))
        << library.currentError().value_or("");
    EXPECT_TRUE(waitOnMainLoop([&] { return windowNamed(kVMName).has_value(); }, 60s))
        << platform::runProcess("/usr/bin/xwininfo", {"-root", "-children"}, {}).standardOutput;
    EXPECT_FALSE(library.currentError()) << *library.currentError();
}

}  // namespace
}  // namespace corvane::app
