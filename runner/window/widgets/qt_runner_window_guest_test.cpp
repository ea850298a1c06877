// The runner with its window over a guest that really runs: the Linux test
// guest booted in qemu (the QEMU engine of platform/vz) behind a real
// controller and the Qt window on the offscreen platform. The window shows
// the guest's own screen (saved as a PNG under the build's screenshots/ for a
// person to look at), the clipboard goes to the guest and back, and a file
// the guest sends reaches the downloads folder byte for byte. Skipped,
// saying why, where qemu-system-aarch64 or the assembled guest is missing.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QImage>
#include <QMouseEvent>
#include <QWidget>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/foundation/unique_fd.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/security/digests.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/models/application.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/qt_application.h"
#include "platform/vz/view.h"
#include "platform/vz/vz_testing.h"
#include "runner/process/fake_service_fixture.h"
#include "runner/process/guest_file_requests.h"
#include "runner/process/runner_controller.h"
#include "runner/process/runner_reports.h"
#include "runner/runtime/vm_runtime.h"
#include "runner/window/widgets/overlay_view.h"
#include "runner/window/widgets/qt_runner_window.h"
#include "runner/window/window_controller.h"
#include "runner/window/widgets/window_view.h"

namespace corvane::runner {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kGuestFolder = CORVANE_TEST_GUEST_DIR;

std::string readText(const fs::path& path) {
    auto text = platform::tryReadFile(path, 1 << 20).value_or("");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The VM's serial console as a person at it, through the runner's console
// socket: what the guest writes is gathered on a thread.
class ConsoleClient {
public:
    explicit ConsoleClient(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string text = path.string();
        if (!fd_ || text.size() >= sizeof address.sun_path) return;
        std::copy(text.begin(), text.end(), address.sun_path);
        if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            fd_.reset();
            return;
        }
        reader_ = std::thread([this] {
            char buffer[4096];
            for (ssize_t n; (n = ::recv(fd_.get(), buffer, sizeof buffer, 0)) != 0;) {
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                std::lock_guard lock(mutex_);
                seen_.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }
    ~ConsoleClient() {
        if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
    }
    bool connected() const { return static_cast<bool>(fd_); }
    void type(const std::string& line) { (void)::send(fd_.get(), line.data(), line.size(), MSG_NOSIGNAL); }
    bool has(const std::string& text) {
        std::lock_guard lock(mutex_);
        return seen_.find(text) != std::string::npos;
    }
    std::string seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    platform::UniqueFd fd_;
    std::thread reader_;
    std::mutex mutex_;
    std::string seen_;
};

// The Qt timers of the window's VM display.
int displayTimers(RunnerWindowView* view) {
    int count = 0;
    for (QWidget* widget : view->content()->findChildren<QWidget*>())
        if (dynamic_cast<VMDisplayView*>(widget))
            count += static_cast<int>(QAbstractEventDispatcher::instance()->registeredTimers(widget).size());
    return count;
}

// Pixels of the picture that are nearly white: the text a console draws.
std::size_t brightPixels(const vz::FrameBuffer& frame) {
    std::size_t count = 0;
    for (std::size_t i = 0; i + 3 < frame.rgba.size(); i += 4) {
        if (frame.rgba[i] > 160 && frame.rgba[i + 1] > 160 && frame.rgba[i + 2] > 160) ++count;
    }
    return count;
}

std::size_t brightPixels(const QImage& picture) {
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
    std::size_t count = 0;
    for (int y = 0; y < rgb.height(); ++y)
        for (int x = 0; x < rgb.width(); ++x) {
            const QRgb pixel = rgb.pixel(x, y);
            if (qRed(pixel) > 160 && qGreen(pixel) > 160 && qBlue(pixel) > 160) ++count;
        }
    return count;
}

// The window's view of the VM's display.
VMDisplayView* displayOf(RunnerWindowView* view) {
    for (QWidget* widget : view->content()->findChildren<QWidget*>())
        if (auto* display = dynamic_cast<VMDisplayView*>(widget)) return display;
    return nullptr;
}

class QtRunnerWindowGuestTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/qemu-system-aarch64", X_OK) != 0)
            GTEST_SKIP() << "qemu-system-aarch64 isn't installed (scripts/install-deps.sh installs qemu-system-arm)";
        if (!fs::exists(kGuestFolder / "initramfs.cpio.gz"))
            GTEST_SKIP() << "the Linux test guest isn't assembled in " << kGuestFolder
                         << " (the corvane_test_guest target builds it)";
        release_ = readText(kGuestFolder / "release");
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ui::IconLibrary::setShared(ui::IconLibrary({CORVANE_RUNNER_ICONS_DIR}));
        ui::ApplicationModel::shared().reset();
        vz::QEMUGuest qemu;
        qemu.kernel = (kGuestFolder / "vmlinuz").string();
        qemu.initramfs = (kGuestFolder / "initramfs.cpio.gz").string();
        qemu.commandLine = readText(kGuestFolder / "cmdline");
        vz::GuestProfile guest;
        guest.qemu = std::move(qemu);
        vz::testing::setGuestProfile("", std::move(guest));
        config_.id = UUID::random();
        config_.name = "Real guest";
        config_.cpuCount = 2;
        config_.memoryMB = 512;
        config_.macAddress = "02:00:00:00:00:52";
        config_.serialConsole = true;
        config_.displayWidth = 1280;
        config_.displayHeight = 800;
        fs::create_directories(bundle_);
        platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(config_));
        std::ofstream(bundle_ / "disk.img", std::ios::binary) << std::string(1 << 20, '\0');
        RunnerOptions options;
        options.vmID = config_.id;
        options.bundlePath = bundle_.string();
        window_ = makeQtRunnerWindow();
        controller_ = std::make_unique<RunnerController>(options, window_);
        dispatch::runUntilReady(controller_->start(), std::chrono::nanoseconds(120s));
    }
    void TearDown() override {
        if (controller_) {
            // Ends qemu with the machine; the guest's own power-off is the
            // engine's test. The power-off runs on the main queue after its
            // reply: the loop runs until the machine is gone, or its stop,
            // parked there, would hold the machine (its engine, console and
            // guest agent threads) past the program's end, where the leak
            // check's stop of every thread met them.
            (void)ask("powerOff");
            EXPECT_TRUE(runUntil([&] { return !controller_->vmRuntime().handle(config_.id); }));
            controller_.reset();
        }
        window_.reset();
        ui::destroyApplication();
        ui::IconLibrary::resetShared();
        vz::testing::reset();
        ui::ApplicationModel::shared().reset();
        pasteboard::Pasteboard::general().clearContents();
    }
    Json ask(std::string name, std::vector<std::string> arguments = {}) {
        return dispatch::runUntilReady(controller_->handleCommand(std::move(name), std::move(arguments)),
                                       std::chrono::nanoseconds(60s));
    }
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
        return dispatch::runMainLoopUntil(
            [&] {
                ui::processEvents();
                return done();
            },
            std::chrono::nanoseconds(limit));
    }
    // The agent answers from inside the guest with the booted kernel.
    bool agentAnswers() {
        return runUntil([&] {
            const Json reply = ask("guestInfo");
            if (reply.dump().find(release_) != std::string::npos) return true;
            dispatch::runMainLoopUntil([] { return false; }, std::chrono::nanoseconds(500ms));
            return false;
        });
    }
    fs::path consoleSocket() const {
        return platform::runSocketDirectory() / (config_.id.lowercaseString() + ".tty");
    }

    corvane::testing::TempHome home_;
    testing::FakeService service_;
    fs::path bundle_ = home_.home() / "VMs" / "Real guest.corvane";
    VMConfig config_;
    std::string release_;
    std::shared_ptr<RunnerVMWindow> window_;
    std::unique_ptr<RunnerController> controller_;
};

TEST_F(QtRunnerWindowGuestTest, TheWindowShowsTheGuestAndSharesItsClipboardAndFiles) {
    ASSERT_EQ(ask("state")["result"]["state"], "running");
    RunnerWindowView* view = qtRunnerWindowView(*window_);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(agentAnswers()) << ask("guestInfo").dump();
    ConsoleClient console(consoleSocket());
    ASSERT_TRUE(console.connected()) << consoleSocket();

    // The guest writes on its own screen; the window shows that screen, not
    // the stand-in's drawn picture.
    console.type("printf '\\033[2J\\033[HCorvane test guest %s on its own screen\\n' \"$(uname -r)\" > /dev/tty1;"
                 " echo drawn-$((4+4))\n");
    ASSERT_TRUE(runUntil([&] { return console.has("drawn-8"); })) << console.seen();
    QImage shown;
    EXPECT_TRUE(runUntil([&] {
        // A grab paints the window afresh, and the display asks the guest for its screen.
        shown = view->grab().toImage();
        const Json reply = ask("captureFrame");
        const auto jpeg = base64Decode(reply["result"].value("frameData", std::string()));
        const auto frame = jpeg ? vz::decodeImage(*jpeg) : std::nullopt;
        return frame && brightPixels(*frame) > 50;
    }));
    const vz::FrameBuffer drawn = vz::renderFrame(config_.name, 1280, 800);
    EXPECT_LT(brightPixels(drawn), 50u) << "the stand-in's picture is told apart by its lack of white text";
    // The window's own picture of its display holds the guest's text too.
    VMDisplayView* display = displayOf(view);
    ASSERT_NE(display, nullptr);
    std::size_t brightShown = 0;
    EXPECT_TRUE(runUntil([&] {
        brightShown = brightPixels(display->grab().toImage());
        return brightShown > 50;
    })) << "bright pixels in the window's display: " << brightShown;
    const char* build = std::getenv("CORVANE_TEST_BINARY_DIR");
    const fs::path folder = fs::path(build && *build ? build : ".") / "screenshots" / "runner-window";
    fs::create_directories(folder);
    EXPECT_TRUE(shown.save(QString::fromStdString((folder / "guest-screen.png").string())));

    // The guest draws its screen by itself: the display follows it while the
    // guest runs, and sleeps while it is paused.
    EXPECT_TRUE(runUntil([&] { return displayTimers(view) == 1; })) << displayTimers(view);
    EXPECT_EQ(ask("pause")["result"]["state"], "paused");
    EXPECT_TRUE(runUntil([&] { return displayTimers(view) == 0; })) << displayTimers(view);
    EXPECT_EQ(ask("resume")["result"]["state"], "running");
    EXPECT_TRUE(runUntil([&] { return displayTimers(view) == 1; })) << displayTimers(view);

    // A screen at rest is pulled but not drawn again: with the console's
    // cursor still, pictures come ten times a second and none is drawn.
    console.type("printf '\\033[?25l' > /dev/tty1; echo 0 > /sys/class/graphics/fbcon/cursor_blink 2>/dev/null;"
                 " echo still-$((7+7))\n");
    ASSERT_TRUE(runUntil([&] { return console.has("still-14"); })) << console.seen();
    int pulledFrom = display->screenPulls(), drawnFrom = display->screenDraws();
    EXPECT_TRUE(runUntil([&] {
        // The last change (the cursor as it stopped, the shell's echo) may
        // still come: counted from the last picture drawn.
        if (display->screenDraws() != drawnFrom) {
            pulledFrom = display->screenPulls();
            drawnFrom = display->screenDraws();
        }
        return display->screenPulls() >= pulledFrom + 10;
    })) << display->screenPulls() - pulledFrom << " pictures pulled since the last drawn";
    EXPECT_EQ(display->screenDraws(), drawnFrom);

    // A hidden window pulls nothing; shown again, it pulls at once.
    QWidget* top = display->window();
    top->hide();
    EXPECT_TRUE(runUntil([&] { return displayTimers(view) == 0; })) << displayTimers(view);
    const int pulledHidden = display->screenPulls();
    dispatch::runMainLoopUntil(
        [] {
            ui::processEvents();
            return false;
        },
        std::chrono::nanoseconds(1500ms));
    EXPECT_EQ(display->screenPulls(), pulledHidden) << "a hidden window pulled the guest's screen";
    top->show();
    EXPECT_TRUE(runUntil([&] { return displayTimers(view) == 1 && display->screenPulls() > pulledHidden; }))
        << displayTimers(view);

    // The clipboard: text copied on the host reaches the guest's clipboard,
    // and text copied in the guest comes back onto the host's pasteboard.
    pasteboard::Pasteboard::general().clearContents();
    pasteboard::Pasteboard::general().setString("copied on the host");
    console.type("until [ \"$(wl-paste 2>/dev/null)\" = 'copied on the host' ]; do sleep 0.2; done; echo pasted-$((5+5))\n");
    EXPECT_TRUE(runUntil([&] { return console.has("pasted-10"); })) << console.seen();
    console.type("printf 'copied in the guest' | wl-copy\n");
    EXPECT_TRUE(runUntil([&] { return pasteboard::Pasteboard::general().string() == "copied in the guest"; }))
        << pasteboard::Pasteboard::general().string().value_or("(nothing)");

    // A file the guest sends waits for the user; saved, it lands in the
    // downloads folder as it was in the guest.
    console.type("head -c 200003 /dev/urandom > /tmp/from-guest.bin; sha256sum /tmp/from-guest.bin;"
                 " corvane-agent send /tmp/from-guest.bin && echo queued-$((6+6))\n");
    ASSERT_TRUE(runUntil([&] { return console.has("queued-12"); })) << console.seen();
    ASSERT_TRUE(runUntil([&] { return !controller_->reports().guestFiles->waiting().empty(); }));
    // As the window's "Save All" does.
    dispatch::Queue::main().post([&] { controller_->acceptAllGuestFiles(); });
    const fs::path received = home_.home() / "Downloads" / "from-guest.bin";
    ASSERT_TRUE(runUntil([&] {
        std::error_code error;
        return fs::file_size(received, error) == 200003 && !error;
    }));
    // The guest's own digest of the file, beside the host's copy's.
    const std::string text = console.seen();
    const std::size_t at = text.find("  /tmp/from-guest.bin");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string guestDigest = text.substr(at - 64, 64);
    EXPECT_EQ(security::lowerHex(security::digestBytes(security::DigestAlgorithm::sha256,
                                                       platform::tryReadFile(received, 1 << 20).value_or(""))),
              guestDigest);
}

// The window over a guest at rest: the firmware alone (its disk is blank),
// which counts down and then waits at its shell prompt, drawing nothing more.
// Skipped, saying why, without qemu or the firmware.
class QtRunnerWindowFirmwareTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/qemu-system-aarch64", X_OK) != 0)
            GTEST_SKIP() << "qemu-system-aarch64 isn't installed (scripts/install-deps.sh installs qemu-system-arm)";
        if (::access("/usr/share/AAVMF/AAVMF_CODE.fd", R_OK) != 0)
            GTEST_SKIP() << "the arm64 firmware isn't installed (scripts/install-deps.sh installs qemu-efi-aarch64)";
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ui::IconLibrary::setShared(ui::IconLibrary({CORVANE_RUNNER_ICONS_DIR}));
        ui::ApplicationModel::shared().reset();
        vz::GuestProfile firmware;
        firmware.qemu = vz::QEMUGuest{};
        vz::testing::setGuestProfile("", std::move(firmware));
        config_.id = UUID::random();
        config_.name = "Firmware";
        config_.cpuCount = 1;
        config_.memoryMB = 256;
        config_.macAddress = "02:00:00:00:00:53";
        config_.serialConsole = true;
        config_.displayWidth = 1024;
        config_.displayHeight = 768;
        fs::create_directories(bundle_);
        platform::writeFileAtomically(bundle_ / "config.json", writeVMConfigJSON(config_));
        std::ofstream(bundle_ / "disk.img", std::ios::binary) << std::string(1 << 20, '\0');
        RunnerOptions options;
        options.vmID = config_.id;
        options.bundlePath = bundle_.string();
        window_ = makeQtRunnerWindow();
        controller_ = std::make_unique<RunnerController>(options, window_);
        dispatch::runUntilReady(controller_->start(), std::chrono::nanoseconds(120s));
    }
    void TearDown() override {
        if (controller_) {
            (void)ask("powerOff");
            EXPECT_TRUE(runUntil([&] { return !controller_->vmRuntime().handle(config_.id); }));
            controller_.reset();
        }
        window_.reset();
        ui::destroyApplication();
        ui::IconLibrary::resetShared();
        vz::testing::reset();
        ui::ApplicationModel::shared().reset();
    }
    Json ask(std::string name) {
        return dispatch::runUntilReady(controller_->handleCommand(std::move(name), {}), std::chrono::nanoseconds(60s));
    }
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
        return dispatch::runMainLoopUntil(
            [&] {
                ui::processEvents();
                return done();
            },
            std::chrono::nanoseconds(limit));
    }

    corvane::testing::TempHome home_;
    testing::FakeService service_;
    fs::path bundle_ = home_.home() / "VMs" / "Firmware.corvane";
    VMConfig config_;
    std::shared_ptr<RunnerVMWindow> window_;
    std::unique_ptr<RunnerController> controller_;
};

TEST_F(QtRunnerWindowFirmwareTest, AScreenAtRestIsNotDrawnAgainAndAHiddenWindowPullsNothing) {
    ASSERT_EQ(ask("state")["result"]["state"], "running");
    RunnerWindowView* view = qtRunnerWindowView(*window_);
    ASSERT_NE(view, nullptr);
    VMDisplayView* display = displayOf(view);
    ASSERT_NE(display, nullptr);
    // The countdown is over once the prompt is on the console.
    ASSERT_TRUE(runUntil([&] { return readText(bundle_ / "console.log").find("Shell>") != std::string::npos; }, 80s))
        << readText(bundle_ / "console.log");
    EXPECT_EQ(displayTimers(view), 1);
    // Pictures still come ten times a second; the same one is not drawn
    // again. Counted from the last picture drawn (the prompt's own).
    int pulledFrom = display->screenPulls(), drawnFrom = display->screenDraws();
    EXPECT_TRUE(runUntil([&] {
        if (display->screenDraws() != drawnFrom) {
            pulledFrom = display->screenPulls();
            drawnFrom = display->screenDraws();
        }
        return display->screenPulls() >= pulledFrom + 10;
    })) << display->screenPulls() - pulledFrom << " pictures pulled since the last drawn";
    EXPECT_EQ(display->screenDraws(), drawnFrom);
    EXPECT_GT(drawnFrom, 0) << "the guest's screen was never drawn";

    // At rest the pulls slow down to one a second; the user's input (the
    // pointer moved over the display) brings back ten a second at once.
    EXPECT_TRUE(runUntil([&] { return display->screenInterval() == ScreenPacing::kSlowest; }))
        << display->screenInterval().count() << " ms between pulls";
    EXPECT_EQ(displayTimers(view), 1);
    const int pulledSlow = display->screenPulls();
    QMouseEvent moved(QEvent::MouseMove, QPointF(20, 20), QPointF(20, 20), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(display, &moved);
    EXPECT_EQ(display->screenInterval(), ScreenPacing::kFastest);
    EXPECT_EQ(displayTimers(view), 1);
    EXPECT_TRUE(runUntil([&] { return display->screenPulls() > pulledSlow; })) << "no pull after the input";

    // Hidden, the window pulls nothing; shown again, it pulls at once.
    QWidget* top = display->window();
    top->hide();
    EXPECT_TRUE(runUntil([&] { return displayTimers(view) == 0; })) << displayTimers(view);
    const int pulledHidden = display->screenPulls();
    dispatch::runMainLoopUntil(
        [] {
            ui::processEvents();
            return false;
        },
        std::chrono::nanoseconds(1500ms));
    EXPECT_EQ(display->screenPulls(), pulledHidden) << "a hidden window pulled the guest's screen";
    top->show();
    EXPECT_TRUE(runUntil([&] { return displayTimers(view) == 1 && display->screenPulls() > pulledHidden; }))
        << displayTimers(view);
}

}  // namespace
}  // namespace corvane::runner
