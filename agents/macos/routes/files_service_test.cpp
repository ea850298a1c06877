#include "agents/macos/routes/files_service.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "agents/macos/server/test_guest.h"
#include "platform/foundation/volume_capacity.h"

namespace corvane::macagent {
namespace {

using testing::MacGuest;
using testing::request;

constexpr const char* kHelloSHA = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
constexpr const char* kEmptySHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class FilesServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        files_.registerRoutes(server_);
        server_.start();
    }
    void TearDown() override { platform::volume_testing::setCapacityOverride(std::nullopt); }

    testing::Reply upload(const std::string& name, const std::string& body, const std::string& extra = {})
    {
        return request(guest_.root(), "PUT /api/v1/files/" + name + " HTTP/1.1\r\ncontent-length: " +
                                          std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body);
    }

    MacGuest guest_;
    AgentFilesService files_;
    AgentHTTPServer server_{1100, 8};
};

TEST_F(FilesServiceTest, TheQueueListsDownloadsAndClears)
{
    EXPECT_EQ(request(guest_.root(), "GET /api/v1/files HTTP/1.1\r\n\r\n").body, R"({"queued":[]})");
    guest_.write("/Users/alice/Documents/hello.txt", "hello", 0755);
    guest_.write("/Users/alice/empty.bin", "");
    files_.enqueue("/Users/alice/Documents/hello.txt");
    files_.enqueue("/Users/alice/empty.bin");
    EXPECT_EQ(request(guest_.root(), "GET /api/v1/files HTTP/1.1\r\n\r\n").body,
              R"({"queued":[{"name":"hello.txt","path":"\/Users\/alice\/Documents\/hello.txt","size":5},)"
              R"({"name":"empty.bin","path":"\/Users\/alice\/empty.bin","size":0}]})");

    auto reply = request(guest_.root(), "GET /api/v1/files?path=%2FUsers%2Falice%2FDocuments%2Fhello.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "hello");
    EXPECT_EQ(reply.headers["x-filename"], "hello.txt");
    EXPECT_EQ(reply.headers["x-mode"], "755");
    EXPECT_EQ(reply.headers["x-checksum"], std::string("sha256:") + kHelloSHA);
    EXPECT_EQ(reply.headers["content-type"], "application/octet-stream");
    EXPECT_EQ(reply.headers["content-length"], "5");
    // An unchanged file is hashed once.
    request(guest_.root(), "GET /api/v1/files?path=%2FUsers%2Falice%2FDocuments%2Fhello.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(files_.checksumPasses(), 1u);

    auto empty = request(guest_.root(), "GET /api/v1/files?path=/Users/alice/empty.bin HTTP/1.1\r\n\r\n");
    EXPECT_EQ(empty.status, 200);
    EXPECT_FALSE(empty.headers.contains("content-length"));
    EXPECT_EQ(empty.body, "");
    EXPECT_EQ(empty.headers["x-checksum"], std::string("sha256:") + kEmptySHA);

    EXPECT_EQ(request(guest_.root(), "DELETE /api/v1/files HTTP/1.1\r\n\r\n").body, R"({"ok":true})");
    EXPECT_EQ(request(guest_.root(), "GET /api/v1/files HTTP/1.1\r\n\r\n").body, R"({"queued":[]})");
    // A path queued before is still allowed.
    EXPECT_EQ(request(guest_.root(), "GET /api/v1/files?path=/Users/alice/empty.bin HTTP/1.1\r\n\r\n").status, 200);
}

TEST_F(FilesServiceTest, DownloadRefusals)
{
    guest_.write("/Users/alice/secret.txt", "x");
    auto refused = request(guest_.root(), "GET /api/v1/files?path=/Users/alice/secret.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "Path not in download queue");
    // An empty path value is dropped by the parser: the queue is listed.
    EXPECT_EQ(request(guest_.root(), "GET /api/v1/files?path= HTTP/1.1\r\n\r\n").body, R"({"queued":[]})");
    files_.enqueue("/Users/alice/gone.txt");
    const auto missing = request(guest_.root(), "GET /api/v1/files?path=/Users/alice/gone.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "File not found: /Users/alice/gone.txt");
    EXPECT_EQ(request(guest_.root(), "GET /api/v1/files/abc HTTP/1.1\r\n\r\n").status, 404);
}

TEST_F(FilesServiceTest, UploadsLandOnTheDesktopUnderFreeNames)
{
    auto stored = upload("a/b/c.txt", "hello");
    EXPECT_EQ(stored.status, 201);
    EXPECT_EQ(stored.reason, "Created");
    EXPECT_EQ(stored.body, R"({"path":"\/Users\/alice\/Desktop\/a\/b\/c.txt","size":5})");
    EXPECT_EQ(guest_.read("/Users/alice/Desktop/a/b/c.txt"), "hello");
    EXPECT_EQ(upload("a%2Fb%2Fc.txt", "again").body, R"({"path":"\/Users\/alice\/Desktop\/a\/b\/c (1).txt","size":5})");

    guest_.write("/Users/alice/Desktop/report.pdf", "old");
    guest_.write("/Users/alice/Desktop/report (1).pdf", "old");
    EXPECT_EQ(upload("report.pdf", "new", std::string("x-checksum: sha256:") + "11507a0e2f5e69d5dfa40a62a1bd7b6ee57e6bcd85c67c9b8431b36fff21c437\r\n").body,
              R"({"path":"\/Users\/alice\/Desktop\/report (2).pdf","size":3})");
    EXPECT_EQ(guest_.read("/Users/alice/Desktop/report.pdf"), "old");
    EXPECT_EQ(upload("notes", "n").body, R"({"path":"\/Users\/alice\/Desktop\/notes","size":1})");
    EXPECT_EQ(upload("notes", "n").body, R"x({"path":"\/Users\/alice\/Desktop\/notes (1)","size":1})x");

    const auto noLength = request(guest_.root(), "PUT /api/v1/files/empty.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(noLength.body, R"({"path":"\/Users\/alice\/Desktop\/empty.txt","size":0})");
}

TEST_F(FilesServiceTest, UploadRefusalsTouchNothing)
{
    struct Case {
        std::string name;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"../x", 403, "Illegal path: ../x"},
        {"/x", 403, "Illegal path: /x"},
        {"a/../../x", 403, "Illegal path: a/../../x"},
        {"", 400, "Missing filename"},
        {"%zz", 400, "Missing filename"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = upload(c.name, "x");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.message);
    }
    EXPECT_FALSE(guest_.exists("/Users/alice/Desktop"));
    EXPECT_FALSE(guest_.exists("/Users/alice/x"));
}

TEST_F(FilesServiceTest, TheSizeCapAndTheReserveOfFreeSpace)
{
    const std::int64_t cap = 68719476736;
    const auto declare = [&](std::int64_t length) {
        return request(guest_.root(),
                       "PUT /api/v1/files/big.bin HTTP/1.1\r\ncontent-length: " + std::to_string(length) + "\r\n\r\n");
    };
    auto over = declare(cap + 1);
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, "Upload exceeds limit");
    EXPECT_EQ(declare(-1).body, "Upload exceeds limit");

    platform::volume_testing::setCapacityOverride(std::optional<std::int64_t>(cap + 268435456 - 1));
    auto full = declare(cap);
    EXPECT_EQ(full.status, 413);
    EXPECT_EQ(full.body, "Insufficient disk space");
    // Exactly the capacity less the reserve passes; the body that never comes then fails the upload.
    platform::volume_testing::setCapacityOverride(std::optional<std::int64_t>(cap + 268435456));
    const int fd = testing::dialPort(guest_.root(), 1100);
    testing::sendText(fd, agent::syncSentinel(1) + "PUT /api/v1/files/big.bin HTTP/1.1\r\ncontent-length: " +
                              std::to_string(cap) + "\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(testing::parseReply(testing::readAll(fd)).status, 500);
    ::close(fd);
    EXPECT_FALSE(guest_.exists("/Users/alice/Desktop/big.bin"));
}

TEST_F(FilesServiceTest, AMismatchOrAShortBodyLeavesNoFile)
{
    auto mismatch = upload("a.txt", "hello", std::string("x-checksum: sha256:") + "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824\r\n");
    EXPECT_EQ(mismatch.status, 422);
    EXPECT_EQ(mismatch.reason, "Unprocessable Entity");
    EXPECT_EQ(mismatch.body, "Checksum mismatch");
    EXPECT_EQ(upload("a.txt", "hello", std::string("x-checksum: ") + kHelloSHA + "\r\n").status, 422);
    EXPECT_FALSE(guest_.exists("/Users/alice/Desktop/a.txt"));

    const int fd = testing::dialPort(guest_.root(), 1100);
    testing::sendText(fd, agent::syncSentinel(1) + "PUT /api/v1/files/short.txt HTTP/1.1\r\ncontent-length: 10\r\n\r\nabc");
    ::shutdown(fd, SHUT_WR);
    const auto reply = testing::parseReply(testing::readAll(fd));
    ::close(fd);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "eof");
    EXPECT_FALSE(guest_.exists("/Users/alice/Desktop/short.txt"));
    EXPECT_TRUE(guest_.exists("/Users/alice/Desktop"));
}

}  // namespace
}  // namespace corvane::macagent
