// The built CorvaneService with a registered storage location whose listing
// never returns, as on a hung network mount: a FUSE folder that answers
// every question about itself but never the listing of its entries. The
// service serves all the same, says the location is pending, and tidies the
// locations that answer. (Its start-up sequence runs on too, each library
// scan waiting out the probe of the hung location.)
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json_coding.h"
#include "models/storage/storage_location_store.h"
#include "protocol/requests/corvane_request.h"
#include "service/main/test_support.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace main_testing;
using K = RequestKind;

// A FUSE file system mounted at a folder: the folder itself can be looked at
// (its attributes, opening it), it holds no names, and a listing of it is
// never answered. Unmounted, and every waiting listing failed, when it goes.
class HungFolder {
public:
    explicit HungFolder(fs::path mountPoint) : mountPoint_(std::move(mountPoint)) {
        fs::create_directories(mountPoint_);
        device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (device_ < 0) {
            failure_ = std::string("/dev/fuse: ") + std::strerror(errno);
            return;
        }
        const std::string options = "fd=" + std::to_string(device_) + ",rootmode=40000,user_id=" +
                                    std::to_string(::getuid()) + ",group_id=" + std::to_string(::getgid());
        if (::mount("corvane-hung", mountPoint_.c_str(), "fuse.corvane-hung", MS_NOSUID | MS_NODEV,
                    options.c_str()) != 0) {
            failure_ = std::string("mount: ") + std::strerror(errno);
            ::close(device_);
            device_ = -1;
            return;
        }
        mounted_ = true;
        if (::pipe2(stop_, O_CLOEXEC) != 0) {
            failure_ = std::string("pipe: ") + std::strerror(errno);
            return;
        }
        server_ = std::thread([this] { serve(); });
    }
    ~HungFolder() {
        if (server_.joinable()) {
            (void)::write(stop_[1], "x", 1);
            server_.join();
        }
        // Closing the device ends the connection: every listing still waiting
        // fails, and the folder can go.
        if (device_ >= 0) ::close(device_);
        if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
        for (int fd : stop_)
            if (fd >= 0) ::close(fd);
    }
    HungFolder(const HungFolder&) = delete;
    HungFolder& operator=(const HungFolder&) = delete;

    // Empty once mounted and served; else why not.
    const std::string& failure() const { return failure_; }
    // Listings asked for so far.
    int listingsAsked() const { return listings_.load(); }

private:
    void serve() {
        std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
        for (;;) {
            pollfd waits[2] = {{device_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (waits[1].revents != 0) return;
            const ssize_t got = ::read(device_, buffer.data(), buffer.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
            if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
            const auto* in = reinterpret_cast<const fuse_in_header*>(buffer.data());
            answer(*in, buffer.data() + sizeof(fuse_in_header));
        }
    }

    void answer(const fuse_in_header& in, const char* body) {
        switch (in.opcode) {
        case FUSE_INIT: {
            const auto* init = reinterpret_cast<const fuse_init_in*>(body);
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = std::min<std::uint32_t>(init->minor, FUSE_KERNEL_MINOR_VERSION);
            out.max_readahead = init->max_readahead;
            out.max_write = 64 * 1024;
            // Listings side by side: each waits for its own answer, where it
            // can be killed, rather than for the first one's lock.
            out.flags = init->flags & FUSE_PARALLEL_DIROPS;
            reply(in, 0, &out, sizeof out);
            return;
        }
        case FUSE_GETATTR: {
            fuse_attr_out out{};
            out.attr.ino = FUSE_ROOT_ID;
            out.attr.mode = S_IFDIR | 0755;
            out.attr.nlink = 2;
            out.attr.uid = ::getuid();
            out.attr.gid = ::getgid();
            reply(in, 0, &out, sizeof out);
            return;
        }
        case FUSE_OPENDIR: {
            fuse_open_out out{};
            reply(in, 0, &out, sizeof out);
            return;
        }
        case FUSE_LOOKUP: reply(in, -ENOENT, nullptr, 0); return;
        case FUSE_RELEASEDIR:
        case FUSE_DESTROY: reply(in, 0, nullptr, 0); return;
        // The hang: a listing is never answered.
        case FUSE_READDIR:
        case FUSE_READDIRPLUS: ++listings_; return;
        // These take no answer.
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT: return;
        default: reply(in, -ENOSYS, nullptr, 0); return;
        }
    }

    void reply(const fuse_in_header& in, int error, const void* body, std::size_t size) {
        fuse_out_header out{};
        out.len = static_cast<std::uint32_t>(sizeof out + size);
        out.error = error;
        out.unique = in.unique;
        std::string bytes(reinterpret_cast<const char*>(&out), sizeof out);
        if (body) bytes.append(static_cast<const char*>(body), size);
        (void)::write(device_, bytes.data(), bytes.size());
    }

    fs::path mountPoint_;
    int device_ = -1;
    bool mounted_ = false;
    int stop_[2] = {-1, -1};
    std::string failure_;
    std::atomic<int> listings_{0};
    std::thread server_;
};

class HungStorageProgramTest : public ::testing::Test {
protected:
    Json send(const CorvaneRequest& request) const {
        const auto result = driver_.send(request, 30);
        EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
        return result.exitStatus == 0 ? parseJSON(result.standardOutput) : Json();
    }
    static bool logHas(const std::string& message) {
        const auto messages = serviceLogMessages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    // The service is killed before the folder goes, and reaped after: a
    // listing it waits for ends only with the folder.
    void TearDown() override {
        if (service_) service_->signal(SIGKILL);
        hung_.reset();
        service_.reset();
    }

    testing::TempHome home_;
    DriverTree driver_;
    std::unique_ptr<HungFolder> hung_;
    std::unique_ptr<ServingProcess> service_;
};

TEST_F(HungStorageProgramTest, ALocationWhoseListingNeverReturnsHoldsUpOnlyItsOwnWork) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the FUSE folder needs root";
    const fs::path hungRoot = home_.home() / "Volumes/Hung";
    hung_ = std::make_unique<HungFolder>(hungRoot);
    if (!hung_->failure().empty()) GTEST_SKIP() << "no FUSE here: " << hung_->failure();
    addStorageLocation("Hung", hungRoot);

    // A creation an earlier run left unfinished in the default location,
    // which answers: it is tidied all the same.
    const fs::path defaultRoot = StorageLocationStore::defaultLocationURL();
    const fs::path stale = defaultRoot / "left.corvane.tmp";
    fs::create_directories(stale);
    const timeval yesterday[2] = {{::time(nullptr) - 86'400, 0}, {::time(nullptr) - 86'400, 0}};
    ASSERT_EQ(::utimes(stale.c_str(), yesterday), 0);

    service_ = std::make_unique<ServingProcess>();
    ASSERT_TRUE(waitForControlSocket(30s));
    ASSERT_TRUE(waitUntil([&] { return driver_.send(CorvaneRequest::make<K::ping>({}), 5).exitStatus == 0; }, 30s));
    EXPECT_EQ(send(CorvaneRequest::make<K::ping>({}))["result"]["service"], "CorvaneService");
    // The start-up sweep's probe asked for the listing and got no answer:
    // the location is left, the one that answers is tidied.
    ASSERT_TRUE(waitUntil(
        [&] {
            return logHas("Removed 1 unfinished VM bundle work folder(s) (.corvane.tmp) left by an earlier run.");
        },
        60s));
    EXPECT_GE(hung_->listingsAsked(), 1);
    EXPECT_TRUE(logHas("The storage location " + hungRoot.string() +
                       " doesn't answer yet; what an earlier run left unfinished there is tidied at a later start."));
    EXPECT_FALSE(fs::exists(stale));
    const Json status = send(CorvaneRequest::make<K::status>({}));
    EXPECT_EQ(status["result"]["pendingStorageRoots"], Json::array({hungRoot.string()})) << status.dump();
    // Still serving after the status, which itself waited on the location.
    EXPECT_EQ(send(CorvaneRequest::make<K::ping>({}))["ok"], true);
}

}  // namespace
}  // namespace corvane::service
