/*
 * Drives a FilesService through a real HTTPServer on a simulated guest's file tree, with the tests
 * sending the host's requests and checking replies, contents, owners and modes. Files to download
 * are offered by calling queue() directly and then fetched by path; uploads arrive by PUT and land
 * below the user's upload root. Where background hashing matters, a test waits on the service's
 * own digest reports and then compares how many there were. Files change hands between uids 0,
 * 1000 and 1001, so the ownership expectations need a process allowed to do that. The later tests
 * call the path, permission and naming functions directly.
 */
#include "agents/linux/files_service.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agents/linux/control.h"
#include "agents/common/sha256.h"
#include "agents/linux/simulated_guest.h"
#include "base/json_coding.h"

namespace corvane::agent {
namespace {

using testing::HostSocket;
using testing::SimulatedGuest;

// Builds the one form x-checksum takes: the prefix, then lower-case hex. FailedUploadsLeaveNoFile
// shows that a missing prefix or upper-case digits count as a mismatch.
std::string sha(std::string_view data) { return "sha256:" + SHA256::hex(SHA256::of(data)); }

// The digests the service reads, as it reports them: waits end on the
// service's own reports (a minute at most, so a broken build fails instead
// of hanging). It ends the service's worker before it goes, so no report
// comes after.
class DigestLog {
public:
    // Build the log before the test's first queue() call, or earlier reports go uncounted. The
    // callback keeps `this`, so the log must stay in place until the worker has ended.
    explicit DigestLog(FilesService& files) : files_(files) {
        files.observeDigests([this](const std::string& path, DigestStep step) {
            {
                std::lock_guard lock(mu_);
                // A pair not seen before starts at zero, so its first report makes the count 1.
                ++counts_[{path, step}];
            }
            // Notifying after the lock is released lets a woken waiter take the mutex at once.
            changed_.notify_all();
        });
    }
    // A test may have called stop() itself, as TheStopEndsTheDigestUnderWay does, so stop() has to
    // bear a second call.
    ~DigestLog() { files_.stop(); }
    // Gives 0 for a pair that was never reported. The number is final only once nothing can still
    // report for that path, so tests wait for the closing step or stop the service first.
    int count(const std::string& path, DigestStep step) {
        std::lock_guard lock(mu_);
        return counts_[{path, step}];
    }
    // The predicate is checked before sleeping, so a report that came before this call counts too.
    // False means the minute ran out, which the callers' ASSERT_TRUE turns into a failure.
    bool waitFor(const std::string& path, DigestStep step, int times = 1) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return counts_[{path, step}] >= times; });
    }

private:
    FilesService& files_;
    std::mutex mu_;
    std::condition_variable changed_;
    // Keyed by guest path and step, and guarded by mu_. The number of `started` entries tells how
    // often a file was hashed.
    std::map<std::pair<std::string, DigestStep>, int> counts_;
};

// Gives each test its own tree, service and listening server. The server runs on a second thread
// while the test body acts as the host.
class FilesServiceTest : public ::testing::Test {
protected:
    // The umask is fixed first because uploads are later checked for exact modes (0644 files, 0755
    // folders), which mustn't depend on the shell that started the test.
    void SetUp() override {
        ::umask(022);
        guest_.write("/etc/passwd",
                     "root:x:0:0:root:/root:/bin/sh\n"
                     "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n"
                     "bob:x:1001:1001:Bob:/home/bob:/bin/sh\n");
        // alice and bob belong to `share` (2000) only by name, not as their primary group; the
        // group cases of the readability test rest on this.
        guest_.write("/etc/group", "root:x:0:\nalice:x:1000:\nbob:x:1001:\nshare:x:2000:alice,bob\n");
        makeFolder("/home", 0, 0755);
        makeFolder("/home/alice", 1000, 0750);
        // alice has to own the Desktop for it to be her upload root; handing it to bob moves the
        // root to her home.
        makeFolder("/home/alice/Desktop", 1000, 0755);
        makeFolder("/tmp", 0, 01777);
        ::chmod(guest_.root().c_str(), 0755);
        // The lambda reads user_ whenever the service asks, so a test can change the user after
        // the service is built.
        files_ = std::make_unique<FilesService>([this] { return user_; });
        // The tests that speak over a raw socket open /dev/vsock/1100, so the port here and those
        // paths must change together.
        server_ = std::make_shared<HTTPServer>(listenVsock(1100), log_);
        // Routes are registered before the serving thread starts, so no request can meet a server
        // without them.
        files_->registerRoutes(*server_);
        // The thread holds its own shared_ptr, so the server lives at least until serve() returns.
        thread_ = std::thread([s = server_] { s->serve(); });
    }
    // The order matters: shutdown() lets serve() return, without which join() would block.
    // Connections may outlast the serving loop, so the wait for zero keeps them from using the
    // service and guest after these are destroyed.
    void TearDown() override {
        server_->shutdown();
        thread_.join();
        testing::waitUntilZero([&] { return server_->activeConnections(); });
    }
    // Missing parents are created too, but only the last folder gets the owner and mode, so
    // parents whose rights matter need a call of their own. The uid also serves as the gid; the
    // separate chmod makes the mode independent of the umask.
    void makeFolder(const std::string& guestPath, uid_t owner, mode_t mode) {
        std::filesystem::create_directories(guest_.host(guestPath));
        ::chown(guest_.host(guestPath).c_str(), owner, owner);
        ::chmod(guest_.host(guestPath).c_str(), mode);
    }
    // The test process writes the file and then hands it over, using the uid as the gid as well.
    void putFile(const std::string& guestPath, const std::string& content, uid_t owner, mode_t mode) {
        guest_.write(guestPath, content, mode);
        ::chown(guest_.host(guestPath).c_str(), owner, owner);
    }
    // emplace leaves a key that is already there alone, so a test can send a false content-length
    // by passing its own. `name` goes into the URL as it stands and must already be
    // percent-encoded where needed.
    testing::HTTPReply upload(const std::string& name, const std::string& body, std::map<std::string, std::string> headers = {}) {
        headers.emplace("content-length", std::to_string(body.size()));
        headers.emplace("content-type", "application/octet-stream");
        return testing::request(guest_, "PUT", "/api/v1/files/" + name, body, headers);
    }
    // A download of `path` is the file's bytes with their checksum.
    void expectHandedBack(const std::string& path, const std::string& bytes) {
        const auto download = testing::request(guest_, "GET", "/api/v1/files?path=" + path);
        EXPECT_EQ(download.status, 200);
        EXPECT_EQ(download.headers.at("x-checksum"), sha(bytes));
        EXPECT_EQ(download.headers.at("content-length"), std::to_string(bytes.size()));
        // Compared as a bool so that a mismatch doesn't print megabytes of binary.
        EXPECT_TRUE(download.body == bytes);
    }
    std::vector<std::string> listing() {
        const auto reply = testing::request(guest_, "GET", "/api/v1/files");
        std::vector<std::string> paths;
        for (const auto& entry : parseJSON(reply.body)["queued"]) paths.push_back(entry["path"]);
        return paths;
    }

    // Members are destroyed from the last to the first, so the server and the service go before
    // the logger and the guest tree. Keep the guest first.
    SimulatedGuest guest_;
    Logger log_;
    testing::LogLines lines_{log_};
    // Matches alice's line in /etc/passwd above. An empty optional stands for no user, which sends
    // uploads to /tmp.
    std::optional<GuestUser> user_ = GuestUser{"alice", 1000, 1000, "/home/alice"};
    std::unique_ptr<FilesService> files_;
    std::shared_ptr<HTTPServer> server_;
    std::thread thread_;
};

TEST_F(FilesServiceTest, QueuedFilesAreListedDownloadedAndStayAllowedAfterAClear) {
    putFile("/srv/report.pdf", "report bytes", 0, 0640);
    // Queueing the same path twice is accepted and gives two entries; a folder and a missing path
    // are refused at once.
    EXPECT_TRUE(files_->queue("/srv/report.pdf", std::nullopt));
    EXPECT_TRUE(files_->queue("/srv/report.pdf", std::nullopt));
    EXPECT_FALSE(files_->queue("/srv", std::nullopt));
    EXPECT_FALSE(files_->queue("/srv/missing", std::nullopt));
    // An empty path asks for the list, just as leaving out the parameter does.
    const auto list = testing::request(guest_, "GET", "/api/v1/files?path=");
    EXPECT_EQ(parseJSON(list.body), parseJSON(R"({"queued":[{"path":"/srv/report.pdf","name":"report.pdf","size":12},
                                                             {"path":"/srv/report.pdf","name":"report.pdf","size":12}]})"));
    EXPECT_EQ(testing::request(guest_, "DELETE", "/api/v1/files").body, R"({"ok":true})");
    EXPECT_EQ(testing::request(guest_, "GET", "/api/v1/files").body, R"({"queued":[]})");

    // The clear emptied the list, yet the path may still be fetched. It is sent with encoded
    // slashes, so it has to be decoded before it is looked up.
    const auto download = testing::request(guest_, "GET", "/api/v1/files?path=%2Fsrv%2Freport.pdf");
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, "report bytes");
    // The whole map is compared, so an extra header fails as well. x-mode is the permission bits
    // in octal: 0640 gives 640.
    EXPECT_EQ(download.headers, (std::map<std::string, std::string>{{"content-length", "12"},
                                                                  {"content-type", "application/octet-stream"},
                                                                  {"x-checksum", sha("report bytes")},
                                                                  {"x-filename", "report.pdf"},
                                                                  {"x-mode", "640"}}));
    // The file exists but was never queued, so the refusal comes from the queue and not from the
    // file system.
    const auto never = testing::request(guest_, "GET", "/api/v1/files?path=/etc/passwd");
    EXPECT_EQ(never.status, 403);
    EXPECT_EQ(never.body, "Path not in download queue");
}

// A file of several of the agent's read buffers and a piece more: its
// checksum is the SHA-256 of every byte, and the body is the file.
TEST_F(FilesServiceTest, ALargeFileIsHandedBackWithTheChecksumOfAllItsBytes) {
    std::string bytes((3 << 20) + 5, '\0');
    // A pattern that repeated evenly could hide a block read twice or out of order. i * 31 repeats
    // every 256 bytes, and the second term shifts it by one every 4093: byte 1 is 31, byte 4093 is
    // (126883 + 1) & 0xff = 164.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + i / 4093) & 0xff);
    putFile("/srv/large.bin", bytes, 0, 0644);
    ASSERT_TRUE(files_->queue("/srv/large.bin", std::nullopt));
    const auto download = testing::request(guest_, "GET", "/api/v1/files?path=/srv/large.bin");
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.headers.at("x-checksum"), sha(bytes));
    EXPECT_EQ(download.headers.at("content-length"), std::to_string(bytes.size()));
    EXPECT_TRUE(download.body == bytes);
}

// A queued file is hashed once, in the background: a download that comes
// before it ends waits for it, one that comes after takes the kept digest.
TEST_F(FilesServiceTest, AQueuedFileIsHashedOnceForAllItsDownloads) {
    DigestLog digests(*files_);
    std::string early((2 << 20) + 7, '\0'), late((1 << 20) + 3, '\0');
    for (std::size_t i = 0; i < early.size(); ++i) early[i] = static_cast<char>((i * 7 + i / 511) & 0xff);
    for (std::size_t i = 0; i < late.size(); ++i) late[i] = static_cast<char>((i * 13 + i / 97) & 0xff);
    putFile("/srv/early.bin", early, 0, 0644);
    putFile("/home/alice/late.bin", late, 1000, 0600);

    // There is no wait before this download, so it may find the digest pending, under way or done;
    // a single start has to hold in each case.
    ASSERT_TRUE(files_->queue("/srv/early.bin", std::nullopt));
    expectHandedBack("/srv/early.bin", early);

    ASSERT_TRUE(files_->queue("/home/alice/late.bin", Requester{1000, 1000}));
    // Once the digest is reported finished, both downloads below must be served from the kept one.
    ASSERT_TRUE(digests.waitFor("/home/alice/late.bin", DigestStep::finished));
    for (int i = 0; i < 2; ++i) expectHandedBack("/home/alice/late.bin", late);
    expectHandedBack("/srv/early.bin", early);
    // Each file was downloaded twice, so a second start would mean that a download hashed the file
    // again.
    EXPECT_EQ(digests.count("/srv/early.bin", DigestStep::started), 1);
    EXPECT_EQ(digests.count("/home/alice/late.bin", DigestStep::started), 1);
    EXPECT_EQ(digests.count("/home/alice/late.bin", DigestStep::abandoned), 0);
}

// Rewritten in place after it was hashed: same size, other bytes, a new
// modification time; the download carries the checksum of what it sends.
TEST_F(FilesServiceTest, AFileChangedAfterItWasQueuedGetsTheChecksumOfItsNewBytes) {
    DigestLog digests(*files_);
    putFile("/srv/log.txt", std::string(4096, 'a'), 0, 0644);
    ASSERT_TRUE(files_->queue("/srv/log.txt", std::nullopt));
    ASSERT_TRUE(digests.waitFor("/srv/log.txt", DigestStep::finished));
    const std::string changed(4096, 'b');
    {
        // Opened without O_TRUNC and written at offset 0, so the inode and size stay the same and
        // only the bytes and times differ.
        const int fd = ::open(guest_.host("/srv/log.txt").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, changed.data(), changed.size(), 0), static_cast<ssize_t>(changed.size()));
        struct stat st{};
        ASSERT_EQ(::fstat(fd, &st), 0);
        // Two writes close together can get the same timestamp. Moving the modification time 60
        // seconds on makes the change certain to show.
        const struct timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 60, st.st_mtim.tv_nsec}};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    }
    expectHandedBack("/srv/log.txt", changed);
    // One start from the queueing and one from the download that found the kept digest out of
    // date.
    EXPECT_EQ(digests.count("/srv/log.txt", DigestStep::started), 2);
}

// Replaced by another file of the same size and modification time (a new
// inode): the kept digest is of the old file and is not used.
TEST_F(FilesServiceTest, AFileReplacedAfterItWasQueuedGetsTheChecksumOfTheNewFile) {
    DigestLog digests(*files_);
    putFile("/srv/image.raw", std::string(8192, 'x'), 0, 0644);
    ASSERT_TRUE(files_->queue("/srv/image.raw", std::nullopt));
    ASSERT_TRUE(digests.waitFor("/srv/image.raw", DigestStep::finished));
    struct stat old{};
    ASSERT_EQ(::stat(guest_.host("/srv/image.raw").c_str(), &old), 0);
    const std::string replacement(8192, 'y');
    // Made beside the old file while that still exists, so the file system can't give it the same
    // inode number.
    putFile("/srv/image.new", replacement, 0, 0644);
    const struct timespec times[2] = {old.st_atim, old.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, guest_.host("/srv/image.new").c_str(), times, 0), 0);
    ASSERT_EQ(::rename(guest_.host("/srv/image.new").c_str(), guest_.host("/srv/image.raw").c_str()), 0);
    struct stat now{};
    ASSERT_EQ(::stat(guest_.host("/srv/image.raw").c_str(), &now), 0);
    // These check the setup itself: with size and modification time alike, a digest matched on
    // those two alone would still be that of the 'x' bytes.
    ASSERT_NE(now.st_ino, old.st_ino);
    ASSERT_EQ(now.st_size, old.st_size);
    ASSERT_EQ(now.st_mtim.tv_nsec, old.st_mtim.tv_nsec);

    expectHandedBack("/srv/image.raw", replacement);
    EXPECT_EQ(digests.count("/srv/image.raw", DigestStep::started), 2);
}

// A file far too large to hash within the test: its digest is under way
// when the queue is cleared, gives up, and the kept digests go with the
// queue; the service goes on hashing what is queued next.
TEST_F(FilesServiceTest, ClearingTheQueueEndsTheDigestUnderWayAndDropsTheKeptOnes) {
    DigestLog digests(*files_);
    putFile("/srv/small.txt", "small bytes", 0, 0644);
    putFile("/srv/huge.img", "", 0, 0644);
    // Sets a size of 64 GiB (68719476736 bytes) without storing data, as the file is sparse. The
    // LL is needed because the shift doesn't fit an int.
    ASSERT_EQ(::truncate(guest_.host("/srv/huge.img").c_str(), 64LL << 30), 0);
    // The small file goes first; behind the huge one its digest might not come within the minute.
    ASSERT_TRUE(files_->queue("/srv/small.txt", std::nullopt));
    ASSERT_TRUE(files_->queue("/srv/huge.img", std::nullopt));
    ASSERT_TRUE(digests.waitFor("/srv/small.txt", DigestStep::finished));
    // Clearing before this report could find the digest not yet begun, and then there would be
    // nothing to abandon.
    ASSERT_TRUE(digests.waitFor("/srv/huge.img", DigestStep::started));

    const auto cleared = testing::request(guest_, "DELETE", "/api/v1/files");
    EXPECT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.body, R"({"ok":true})");
    // Waited for rather than counted, since the reply to the DELETE may arrive before the worker
    // has given up.
    ASSERT_TRUE(digests.waitFor("/srv/huge.img", DigestStep::abandoned));
    EXPECT_EQ(digests.count("/srv/huge.img", DigestStep::finished), 0);

    const auto small = testing::request(guest_, "GET", "/api/v1/files?path=/srv/small.txt");
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(small.headers.at("x-checksum"), sha("small bytes"));
    // The first start was before the clear; the second shows that the kept digest was dropped
    // although the path stayed allowed.
    EXPECT_EQ(digests.count("/srv/small.txt", DigestStep::started), 2);

    putFile("/srv/next.txt", "next bytes", 0, 0644);
    ASSERT_TRUE(files_->queue("/srv/next.txt", std::nullopt));
    ASSERT_TRUE(digests.waitFor("/srv/next.txt", DigestStep::finished));
    EXPECT_EQ(testing::request(guest_, "GET", "/api/v1/files?path=/srv/next.txt").headers.at("x-checksum"),
              sha("next bytes"));
    EXPECT_EQ(digests.count("/srv/next.txt", DigestStep::started), 1);
}

// The agent's stop with a digest of a huge sparse file under way: the
// digest gives up and the worker is joined, long before the file could be
// read; a download after it still hashes what it sends.
TEST_F(FilesServiceTest, TheStopEndsTheDigestUnderWay) {
    DigestLog digests(*files_);
    putFile("/srv/huge.img", "", 0, 0644);
    ASSERT_EQ(::truncate(guest_.host("/srv/huge.img").c_str(), 64LL << 30), 0);
    ASSERT_TRUE(files_->queue("/srv/huge.img", std::nullopt));
    ASSERT_TRUE(digests.waitFor("/srv/huge.img", DigestStep::started));
    // stop() returns with the worker ended, so the counts below are final and need no wait.
    files_->stop();
    EXPECT_EQ(digests.count("/srv/huge.img", DigestStep::abandoned), 1);
    EXPECT_EQ(digests.count("/srv/huge.img", DigestStep::finished), 0);

    // queue() still accepts a file after the stop. With no worker left to produce a digest, a
    // download that waited for one would never be answered.
    putFile("/srv/after.txt", "after the stop", 0, 0644);
    ASSERT_TRUE(files_->queue("/srv/after.txt", std::nullopt));
    expectHandedBack("/srv/after.txt", "after the stop");
}

// The path is queued once and the file then changes underneath it, so each answer shows a check
// made at download time rather than at queueing.
TEST_F(FilesServiceTest, DownloadsAreOpenedAsTheRequester) {
    putFile("/home/alice/notes.txt", "mine", 1000, 0600);
    ASSERT_TRUE(files_->queue("/home/alice/notes.txt", Requester{1000, 1000}));
    EXPECT_EQ(testing::request(guest_, "GET", "/api/v1/files?path=/home/alice/notes.txt").body, "mine");
    ::chown(guest_.host("/home/alice/notes.txt").c_str(), 0, 0);
    // The file now belongs to root with mode 0600, so alice can't open it even though she queued
    // it while it was hers.
    const auto refused = testing::request(guest_, "GET", "/api/v1/files?path=/home/alice/notes.txt");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "Path not readable by the user who queued it");
    std::filesystem::remove(guest_.host("/home/alice/notes.txt"));
    const auto gone = testing::request(guest_, "GET", "/api/v1/files?path=/home/alice/notes.txt");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "File not found");
    // alice may read this folder (her own, 0755), so the refusal is about the file type and not
    // her rights.
    makeFolder("/home/alice/notes.txt", 1000, 0755);
    const auto folder = testing::request(guest_, "GET", "/api/v1/files?path=/home/alice/notes.txt");
    EXPECT_EQ(folder.status, 403);
    EXPECT_EQ(folder.body, "Not a regular file");
}

TEST_F(FilesServiceTest, UploadsLandOnTheUsersDesktopAsTheUser) {
    // Names are given as they stand in the URL. `..%2Fx` gets the same answer as `../x`, so the
    // check sees the decoded name; `+` stays a plus sign, and the undecodable `%zz` is answered
    // like an empty name.
    struct Case {
        std::string name;
        int status;
        std::string body;
    } cases[] = {
        {"a/b/c.txt", 201, R"({"path":"/home/alice/Desktop/a/b/c.txt","size":5})"},
        {"./x", 201, R"({"path":"/home/alice/Desktop/x","size":5})"},
        {"..%2Fx", 403, "Illegal path: ../x"},
        {"../x", 403, "Illegal path: ../x"},
        {"%2Fetc%2Fx", 403, "Illegal path: /etc/x"},
        {"", 400, "Missing filename"},
        {"%zz", 400, "Missing filename"},
        {"a%20b+c.txt", 201, R"({"path":"/home/alice/Desktop/a b+c.txt","size":5})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = upload(c.name, "hello");
        EXPECT_EQ(reply.status, c.status);
        // Success is JSON, compared parsed so that key order and spacing don't matter; errors are
        // plain text and must match exactly.
        if (c.status == 201) {
            EXPECT_EQ(parseJSON(reply.body), parseJSON(c.body));
        } else {
            EXPECT_EQ(reply.body, c.body);
        }
    }
    struct stat st{};
    ASSERT_EQ(::stat(guest_.host("/home/alice/Desktop/a/b/c.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1000u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Folders made on the way to the file must belong to the user too, not to the agent's own
    // account.
    ASSERT_EQ(::stat(guest_.host("/home/alice/Desktop/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(guest_.read("/home/alice/Desktop/a/b/c.txt"), "hello");
}

TEST_F(FilesServiceTest, AnUploadNeverReplacesAFile) {
    putFile("/home/alice/Desktop/report.pdf", "old", 1000, 0644);
    putFile("/home/alice/Desktop/report (1).pdf", "older", 1000, 0644);
    // The link's target doesn't exist, so a check that follows links would take the name for free.
    // It has to count as taken, which leads to (3).
    std::filesystem::create_symlink("/nowhere", guest_.host("/home/alice/Desktop/report (2).pdf"));
    const auto reply = upload("report.pdf", "new", {{"x-checksum", sha("new")}});
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(parseJSON(reply.body), parseJSON(R"({"path":"/home/alice/Desktop/report (3).pdf","size":3})"));
    EXPECT_EQ(guest_.read("/home/alice/Desktop/report.pdf"), "old");
    EXPECT_EQ(guest_.read("/home/alice/Desktop/report (3).pdf"), "new");
}

TEST_F(FilesServiceTest, FailedUploadsLeaveNoFile) {
    // The digest is right apart from the case of its letters, so this fixes the comparison as
    // case-sensitive.
    const auto upper = upload("bad.txt", "data", {{"x-checksum", "sha256:" + toUpper(SHA256::hex(SHA256::of("data")))}});
    EXPECT_EQ(upper.status, 422);
    EXPECT_EQ(upper.body, "Checksum mismatch");
    const auto bare = upload("bad.txt", "data", {{"x-checksum", SHA256::hex(SHA256::of("data"))}});
    EXPECT_EQ(bare.status, 422);
    EXPECT_FALSE(guest_.exists("/home/alice/Desktop/bad.txt"));

    HostSocket socket(guest_.host("/dev/vsock/1100"));
    socket.sendSentinel();
    // Ten bytes are announced and three sent. Closing the write side gives the server its end of
    // input; otherwise it would wait for the other seven.
    socket.send("PUT /api/v1/files/short.txt HTTP/1.1\r\ncontent-length: 10\r\n\r\nabc");
    socket.shutdownWrite();
    const auto reply = testing::parseReply(socket.readAll());
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "Upload failed: unexpected EOF");
    EXPECT_FALSE(guest_.exists("/home/alice/Desktop/short.txt"));

    HostSocket hugeSocket(guest_.host("/dev/vsock/1100"));
    hugeSocket.sendSentinel();
    // One byte more than 64 GiB is announced and no body follows, so the refusal has to rest on
    // the header alone.
    hugeSocket.send("PUT /api/v1/files/huge.bin HTTP/1.1\r\ncontent-length: 68719476737\r\n\r\n");
    hugeSocket.shutdownWrite();
    const auto huge = testing::parseReply(hugeSocket.readAll());
    EXPECT_EQ(huge.status, 413);
    EXPECT_EQ(huge.body, "Upload exceeds limit");
    // Uploads must leave 256 MiB free. The request asks for all the free
    // space, so other writers on this disk can't move it past the line.
    if (const auto free = freeBytes("/home/alice/Desktop"); free && *free < kMaxUpload) {
        // Runs only where the free space is below kMaxUpload; with more, the size limit could
        // answer first with its own message.
        HostSocket fullSocket(guest_.host("/dev/vsock/1100"));
        fullSocket.sendSentinel();
        fullSocket.send("PUT /api/v1/files/full.bin HTTP/1.1\r\ncontent-length: " + std::to_string(*free) +
                        "\r\n\r\n");
        fullSocket.shutdownWrite();
        const auto full = testing::parseReply(fullSocket.readAll());
        EXPECT_EQ(full.status, 413);
        EXPECT_EQ(full.body, "Insufficient disk space");
        EXPECT_FALSE(guest_.exists("/home/alice/Desktop/full.bin"));
    }
    // The length isn't a number and the body is empty: the upload goes through as a file of 0
    // bytes instead of being refused.
    const auto empty = upload("empty.txt", "", {{"content-length", "x"}});
    EXPECT_EQ(empty.status, 201);
    EXPECT_EQ(parseJSON(empty.body), parseJSON(R"({"path":"/home/alice/Desktop/empty.txt","size":0})"));
}

TEST_F(FilesServiceTest, ALinkBelowTheRootIsNeverFollowed) {
    // A link pointing out of the root is refused by the check.
    std::filesystem::create_symlink(guest_.host("/etc"), guest_.host("/home/alice/Desktop/out"));
    EXPECT_EQ(upload("out/x", "data").body, "Illegal path: out/x");
    // A link that stays inside passes the check, as one swapped in after it
    // would; the folders are opened without following links, so it is refused.
    makeFolder("/home/alice/Desktop/inside", 1000, 0755);
    // The target is alice's own folder inside the root, so neither her rights nor the containment
    // check can be what refuses this.
    std::filesystem::create_symlink(guest_.host("/home/alice/Desktop/inside"), guest_.host("/home/alice/Desktop/sub"));
    const auto reply = upload("sub/x", "data");
    EXPECT_EQ(reply.status, 500);
    // The error speaks of the link itself, which isn't a directory; its target is one.
    EXPECT_EQ(reply.body, "mkdir /home/alice/Desktop/sub: Not a directory");
    EXPECT_FALSE(guest_.exists("/home/alice/Desktop/inside/x"));
}

TEST_F(FilesServiceTest, TheUsersOwnPermissionsDecideWhereTheyMayWrite) {
    // alice may enter this folder but not write to it. Creating the file as her lets the kernel
    // refuse, and that is reported as 403 rather than the 500 of other failures.
    makeFolder("/home/alice/Desktop/locked", 0, 0755);
    const auto reply = upload("locked/x", "data");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "Not allowed to write there: open /home/alice/Desktop/locked/x: Permission denied");
}

TEST_F(FilesServiceTest, TheUploadRootFollowsTheUserAndTheirDesktop) {
    EXPECT_EQ(inboundRoot(user_), "/home/alice/Desktop");
    EXPECT_EQ(inboundRoot(std::nullopt), "/tmp");
    // An empty home, and below it a home folder that doesn't exist, both fall back to /tmp.
    EXPECT_EQ(inboundRoot(GuestUser{"nobody", 65534, 65534, ""}), "/tmp");
    EXPECT_EQ(inboundRoot(GuestUser{"bob", 1001, 1001, "/home/bob"}), "/tmp");
    ::chown(guest_.host("/home/alice/Desktop").c_str(), 1001, 1001);
    // The Desktop now belongs to bob, so alice's root steps back to her home, which is still hers.
    EXPECT_EQ(inboundRoot(user_), "/home/alice");
    // Quotes are optional, spaces around the line are ignored, $HOME is replaced and an absolute
    // path is taken as it is. Without a desktop entry the answer is Desktop in the home.
    struct Case {
        std::string line, desktop;
    } cases[] = {{"XDG_DESKTOP_DIR=\"$HOME\"", "/home/alice"},
                 {"XDG_DESKTOP_DIR=$HOME", "/home/alice"},
                 {"  XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"  ", "/home/alice/Schreibtisch"},
                 {"XDG_DESKTOP_DIR=\"/srv/desk\"", "/srv/desk"},
                 {"# nothing", "/home/alice/Desktop"}};
    for (const auto& c : cases) {
        guest_.write("/home/alice/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n" + c.line + "\n");
        EXPECT_EQ(desktopDir("/home/alice"), c.desktop) << c.line;
    }
    // The running service picks this up through the callback given in SetUp.
    user_ = std::nullopt;
    const auto reply = upload("nobody.txt", "data");
    EXPECT_EQ(parseJSON(reply.body)["path"], "/tmp/nobody.txt");
    struct stat st{};
    ::stat(guest_.host("/tmp/nobody.txt").c_str(), &st);
    // With no user to act for, the file stays with root.
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(FilesServiceTest, ReadabilityFollowsOwnerGroupAndOtherBits) {
    makeFolder("/srv", 0, 0755);
    // The file placed in here is 0644, yet alice can't reach it: each folder on the way must let
    // her through as well.
    makeFolder("/srv/closed", 0, 0700);
    makeFolder("/srv/group", 0, 0750);
    ::chown(guest_.host("/srv/group").c_str(), 0, 2000);
    putFile("/srv/open.txt", "x", 0, 0644);
    putFile("/srv/private.txt", "x", 0, 0600);
    putFile("/srv/closed/file.txt", "x", 0, 0644);
    putFile("/srv/group/file.txt", "x", 0, 0640);
    ::chown(guest_.host("/srv/group/file.txt").c_str(), 0, 2000);
    putFile("/srv/alices.txt", "x", 1000, 0400);
    // The uid is also passed as the gid. 65534 has no account here, so it gets no membership in
    // `share` and fails where alice passes; /srv is refused although its mode is 0755, because it
    // is a folder.
    struct Case {
        std::string path;
        int uid;
        bool readable;
    } cases[] = {{"/srv/open.txt", 1000, true},        {"/srv/private.txt", 1000, false},
                 {"/srv/private.txt", 0, true},        {"/srv/closed/file.txt", 1000, false},
                 {"/srv/group/file.txt", 1000, true},  {"/srv/group/file.txt", 65534, false},
                 {"/srv/alices.txt", 1000, true},      {"/srv/alices.txt", 1001, false},
                 {"/srv", 1000, false},                {"/srv/none", 1000, false}};
    for (const auto& c : cases)
        EXPECT_EQ(readableBy(c.path, c.uid, c.uid), c.readable) << c.path << " uid " << c.uid;
    // The given gid comes first and isn't repeated, then `share`. The unknown uid below gets just
    // the gid it was given.
    EXPECT_EQ(supplementaryGroups(1000, 1000), (std::vector<int>{1000, 2000}));
    EXPECT_EQ(supplementaryGroups(4242, 7), (std::vector<int>{7}));
}

TEST(NonClobbering, NumberedNamesKeepTheExtension) {
    testing::SimulatedGuest guest;
    const int dir = ::open(guest.root().c_str(), O_DIRECTORY | O_RDONLY);
    // The number goes before the last dot, so only .gz counts as the extension of archive.tar.gz.
    // In .profile that dot is the first character, which leaves nothing in front of the number.
    struct Case {
        std::string name, second;
    } cases[] = {{"report.pdf", "report (1).pdf"}, {"notes", "notes (1)"}, {"archive.tar.gz", "archive.tar (1).gz"},
                 {".profile", " (1).profile"}};
    for (const auto& c : cases) {
        const auto first = createNonClobbering(dir, c.name);
        // The first call left its file in place, so the same name now collides. Both results carry
        // an open descriptor that the caller has to close.
        const auto second = createNonClobbering(dir, c.name);
        EXPECT_EQ(first.name, c.name);
        EXPECT_EQ(second.name, c.second);
        ::close(first.fd);
        ::close(second.fd);
    }
    ::close(dir);
}

TEST(Destination, NamesAreCleanedAndKeptInsideTheRoot) {
    testing::SimulatedGuest guest;
    std::filesystem::create_directories(guest.host("/tmp"));
    // Empty and `.` parts are dropped, and a name with nothing left gives no destination. `..` is
    // refused outright, even in a/../b, which would stay inside the root.
    struct Case {
        std::string name;
        std::optional<std::string> destination;
    } cases[] = {{"a/b/c.txt", "/tmp/a/b/c.txt"}, {"a//./b", "/tmp/a/b"}, {"./", std::nullopt},
                 {"a/../b", std::nullopt},        {"/x", std::nullopt},     {"", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(resolveDestination(c.name, "/tmp"), c.destination) << c.name;
    EXPECT_TRUE(contained("/tmp/x/", "/tmp"));
    // Shares the text /tmp but is a different folder, so a plain prefix comparison would be wrong.
    EXPECT_FALSE(contained("/tmpx", "/tmp"));
}

}  // namespace
}  // namespace corvane::agent
