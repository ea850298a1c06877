#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/foundation/error.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/unique_fd.h"
#include "platform/testsupport/temp_home.h"
#include "platform/testsupport/unix_socket.h"
#include "runner/provisioning/sockets/private_socket_directory.h"
#include "runner/runtime/serial_console_bridge.h"
#include "runner/runtime/test_support.h"

namespace corvane::runtime {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

const UUID kVM = *UUID::parse("0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9");

UniqueFd connectTo(const fs::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

std::string readAll(int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
}

std::string readSome(int fd, std::size_t size) {
    std::string text;
    char buffer[256];
    while (text.size() < size) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - text.size()));
        if (n <= 0) break;
        text.append(buffer, n);
    }
    return text;
}

// True once `condition` holds, checked every 5 ms; false only when it still
// fails after 30 s, which a busy machine never takes and a stuck bridge does.
template <class F>
bool eventually(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

void writeToGuestEnd(SerialConsoleBridge& bridge, const std::string& text) {
    ASSERT_EQ(::write(bridge.guestHandle()->get(), text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
}

class Console : public ::testing::Test {
protected:
    corvane::testing::TempHome home_;
    fs::path folder_ = provisioning::privateSocketDirectory();
    fs::path log_ = home_.home() / "console.log";
};

TEST_F(Console, OneClientAtATimeAndTheSecondIsTold) {
    auto bridge = SerialConsoleBridge::make(kVM, log_, folder_);
    ASSERT_TRUE(bridge);
    EXPECT_EQ(bridge->socketPath(), folder_ / "0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9.tty");
    struct stat info {};
    ASSERT_EQ(::stat(bridge->socketPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    writeToGuestEnd(*bridge, "before anyone\n");
    ASSERT_TRUE(eventually([&] { return testing::readText(log_) == "before anyone\n"; }));

    UniqueFd first = connectTo(bridge->socketPath());
    ASSERT_TRUE(first);
    UniqueFd second = connectTo(bridge->socketPath());
    ASSERT_TRUE(second);
    EXPECT_EQ(readAll(second.get()), "Console busy: another client is connected.\r\n");

    writeToGuestEnd(*bridge, "hello\n");
    EXPECT_EQ(readSome(first.get(), 6), "hello\n");  // nothing from before it came
    ASSERT_EQ(::write(first.get(), "ls\n", 3), 3);
    char buffer[3];
    ASSERT_EQ(::read(bridge->guestHandle()->get(), buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "ls\n");

    first.reset();
    UniqueFd third;
    ASSERT_TRUE(eventually([&] {
        third = connectTo(bridge->socketPath());
        writeToGuestEnd(*bridge, "x");
        char c;
        struct timeval timeout{0, 100000};
        ::setsockopt(third.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        return ::read(third.get(), &c, 1) == 1 && c == 'x';
    }));
    const fs::path socket = bridge->socketPath();
    bridge.reset();
    EXPECT_FALSE(fs::exists(socket));
}

TEST_F(Console, LogMovesAsideAtSixteenMiB) {
    testing::writeFile(log_.string() + ".1", "oldest");
    testing::writeFile(log_, std::string(kConsoleLogRotationBytes - 10, 'a'));
    auto bridge = SerialConsoleBridge::make(kVM, log_, folder_);
    ASSERT_TRUE(bridge);
    writeToGuestEnd(*bridge, std::string(10, 'b'));
    // The bridge moves the full log aside and then opens a fresh one: for a
    // moment after the move there is no log at all.
    std::error_code error;
    ASSERT_TRUE(eventually([&] {
        return fs::file_size(log_.string() + ".1", error) == kConsoleLogRotationBytes && fs::exists(log_);
    }));
    EXPECT_EQ(fs::file_size(log_), 0u);
    writeToGuestEnd(*bridge, "next");
    ASSERT_TRUE(eventually([&] { return testing::readText(log_) == "next"; }));
}

TEST_F(Console, SocketPathOverTheLimitGivesNoBridgeAndAWarning) {
    testing::CapturedLog log;
    // 103 bytes fit; one more does not.
    const std::string name = kVM.lowercaseString() + ".tty";
    const fs::path base = home_.home() / "s";
    const std::size_t room = platform::kMaxUnixSocketPathBytes - base.string().size() - 1 - name.size() - 1;
    const fs::path fits = base / std::string(room, 'f');
    const fs::path tooLong = base / std::string(room + 1, 'l');
    fs::create_directories(fits);
    fs::create_directories(tooLong);
    ASSERT_EQ((fits / name).string().size(), 103u);
    EXPECT_TRUE(SerialConsoleBridge::make(kVM, log_, fits));
    EXPECT_FALSE(makeConsoleBridgeOrWarn(kVM, log_, tooLong));
    EXPECT_FALSE(fs::exists(tooLong / name));
    EXPECT_EQ(log.texts(), std::vector<std::string>{
                               "WARN Serial console bridge unavailable; console.log stays write-only "
                               "(no vz console)."});
}

TEST_F(Console, StaleSocketFileIsReplaced) {
    testing::writeFile(folder_ / (kVM.lowercaseString() + ".tty"), "stale");
    auto bridge = SerialConsoleBridge::make(kVM, log_, folder_);
    ASSERT_TRUE(bridge);
    EXPECT_TRUE(connectTo(bridge->socketPath()));
}

// The console is the guest's root shell: a process of another user that may
// override file permissions reaches the socket file in the private folder,
// and must get nothing from it, while the owner is served as before.
TEST_F(Console, AnotherUsersConnectionIsClosedUnreadAndTheOwnersIsServed) {
    if (const auto why = corvane::testing::whyNoOtherUserPeer()) GTEST_SKIP() << *why;
    testing::CapturedLog log;
    auto bridge = SerialConsoleBridge::make(kVM, log_, folder_);
    ASSERT_TRUE(bridge);
    struct stat folder {};
    ASSERT_EQ(::stat(folder_.c_str(), &folder), 0);
    ASSERT_EQ(folder.st_mode & 0777, 0700u);

    const auto foreign = corvane::testing::converseAsOtherUser(bridge->socketPath(), "id\n");
    ASSERT_TRUE(foreign) << "the other user's client couldn't connect at all";
    EXPECT_EQ(*foreign, "");
    // Nothing it typed reached the guest: the client ended only once the
    // bridge closed its connection, after a pump would have passed it on.
    pollfd guest{bridge->guestHandle()->get(), POLLIN, 0};
    EXPECT_EQ(::poll(&guest, 1, 0), 0) << "the other user's bytes reached the guest";
    EXPECT_EQ(log.texts(), std::vector<std::string>{"WARN [Console] refused a connection from user 65534."});

    // The owner still gets the console, and with it the slot.
    UniqueFd owner = connectTo(bridge->socketPath());
    ASSERT_TRUE(owner);
    ASSERT_EQ(::write(owner.get(), "ls\n", 3), 3);
    char buffer[3];
    ASSERT_EQ(::read(bridge->guestHandle()->get(), buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "ls\n");
    writeToGuestEnd(*bridge, "out\n");
    EXPECT_EQ(readSome(owner.get(), 4), "out\n");
    // While the owner holds it, another user still gets nothing, not even
    // the busy text.
    const auto second = corvane::testing::converseAsOtherUser(bridge->socketPath(), "id\n");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "");
}

}  // namespace
}  // namespace corvane::runtime
