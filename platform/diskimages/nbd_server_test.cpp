#include "platform/diskimages/nbd_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "platform/testsupport/temp_home.h"

extern char** environ;

namespace corvane::platform {
namespace {
namespace fs = std::filesystem;

void put(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t get(const std::string& bytes, std::size_t at, int count)
{
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// A small NBD client of the test's own: the fixed newstyle handshake with
// NBD_OPT_GO, then simple requests.
class Client {
public:
    explicit Client(const fs::path& socket)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket.c_str(), socket.string().size());
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }

    std::string readN(std::size_t n)
    {
        std::string bytes(n, '\0');
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got = ::read(fd_, bytes.data() + done, n - done);
            if (got <= 0) return bytes.substr(0, done);
            done += static_cast<std::size_t>(got);
        }
        return bytes;
    }
    void send(const std::string& bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

    // Returns the reply types of GO for `name`, and the export's size.
    std::vector<std::uint32_t> go(const std::string& name, std::uint64_t& size, std::uint16_t& flags)
    {
        const std::string hello = readN(18);
        EXPECT_EQ(hello.substr(0, 8), "NBDMAGIC");
        EXPECT_EQ(hello.substr(8, 8), "IHAVEOPT");
        std::string out;
        put(out, 3, 4);  // fixed newstyle, no zeroes
        put(out, 0x49484156454F5054ull, 8);
        put(out, 7, 4);
        put(out, 4 + name.size() + 2, 4);
        put(out, name.size(), 4);
        out += name;
        put(out, 0, 2);
        send(out);
        std::vector<std::uint32_t> types;
        for (;;) {
            const std::string head = readN(20);
            if (head.size() < 20) return types;
            const auto type = static_cast<std::uint32_t>(get(head, 12, 4));
            const std::string data = readN(get(head, 16, 4));
            types.push_back(type);
            if (type == 3 && get(data, 0, 2) == 0) {
                size = get(data, 2, 8);
                flags = static_cast<std::uint16_t>(get(data, 10, 2));
            }
            if (type == 1 || type >= 0x80000000) return types;
        }
    }

    // One request: its error, and the data of a read.
    std::uint32_t request(std::uint16_t type, std::uint64_t offset, std::uint32_t length, const std::string& data,
                          std::string* readBack = nullptr, std::uint16_t commandFlags = 0)
    {
        std::string out;
        put(out, 0x25609513, 4);
        put(out, commandFlags, 2);
        put(out, type, 2);
        put(out, ++handle_, 8);
        put(out, offset, 8);
        put(out, length, 4);
        out += data;
        send(out);
        const std::string head = readN(16);
        if (head.size() < 16) {
            ADD_FAILURE() << "the server ended the connection";
            return UINT32_MAX;
        }
        EXPECT_EQ(get(head, 0, 4), 0x67446698u);
        EXPECT_EQ(get(head, 8, 8), handle_);
        const auto error = static_cast<std::uint32_t>(get(head, 4, 4));
        if (type == 0 && error == 0 && readBack) *readBack = readN(length);
        return error;
    }

    // NBD_CMD_DISC has no reply: the server ends the connection.
    bool disconnect()
    {
        std::string out;
        put(out, 0x25609513, 4);
        put(out, 0, 2);
        put(out, 2, 2);
        put(out, ++handle_, 8);
        put(out, 0, 8);
        put(out, 0, 4);
        send(out);
        return readN(1).empty();
    }

    bool connected() const { return connected_; }

private:
    int fd_;
    bool connected_ = false;
    std::uint64_t handle_ = 0;
};

// A layered image: a base with data in blocks 0 and 3, an overlay that
// rewrites block 3 and writes block 5. Blocks of 4096 bytes, 8 of them.
struct Layered {
    explicit Layered(const fs::path& folder)
    {
        base = folder / "base.img";
        top = folder / "top.img";
        raw = folder / "expected.raw";
        std::string expected(8 * 4096, '\0');
        {
            auto image = DiskImage::create(base, 8);
            std::vector<std::uint8_t> block(4096, 'a');
            image->writeBlock(0, block);
            std::fill(block.begin(), block.end(), 'b');
            image->writeBlock(3, block);
            image->flush();
        }
        std::memset(expected.data(), 'a', 4096);
        auto stack = DiskImageStack::open({base}, false);
        auto overlay = stack.createOverlay(top);
        std::vector<std::uint8_t> block(4096, 'c');
        overlay->writeBlock(3, block);
        std::fill(block.begin(), block.end(), 'd');
        overlay->writeBlock(5, block);
        overlay->flush();
        std::memset(expected.data() + 3 * 4096, 'c', 4096);
        std::memset(expected.data() + 5 * 4096, 'd', 4096);
        std::ofstream(raw, std::ios::binary) << expected;
        contents = expected;
    }
    std::shared_ptr<DiskImageStack> open(bool writable) const
    {
        return std::make_shared<DiskImageStack>(DiskImageStack::open({base, top}, writable));
    }
    fs::path base, top, raw;
    std::string contents;
};

// Runs a program (no shell) and gives its exit status; -1 when it's missing.
int run(const std::vector<std::string>& arguments, std::string* output = nullptr)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool installed(const std::string& program)
{
    for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        if (::access((fs::path(folder) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

class NBDServerTest : public ::testing::Test {
protected:
    testing::TempDir folder_;
};

TEST_F(NBDServerTest, ServesTheStackAsOneDisk)
{
    Layered image(folder_.path());
    NBDServer server(image.open(true), folder_.path() / "disk.sock", "disk");
    EXPECT_EQ(fs::status(server.socketPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    Client client(server.socketPath());
    ASSERT_TRUE(client.connected());
    std::uint64_t size = 0;
    std::uint16_t flags = 0;
    EXPECT_EQ(client.go("disk", size, flags), (std::vector<std::uint32_t>{3, 3, 1}));
    EXPECT_EQ(size, 8u * 4096);
    EXPECT_EQ(flags & 2, 0);  // writable

    struct Case {
        const char* name;
        std::uint16_t type;
        std::uint64_t offset;
        std::uint32_t length;
        std::string data;
        std::uint32_t error;
        std::string expected;  // a read's bytes
    };
    const Case cases[] = {
        {"a block of the base", 0, 0, 4, "", 0, "aaaa"},
        {"a block the overlay rewrote", 0, 3 * 4096 + 10, 3, "", 0, "ccc"},
        {"a hole", 0, 7 * 4096, 2, std::string(), 0, std::string(2, '\0')},
        {"a write across two blocks", 1, 2 * 4096 - 2, 4, "WXYZ", 0, ""},
        {"reads back", 0, 2 * 4096 - 2, 4, "", 0, "WXYZ"},
        {"a read past the end", 0, 8 * 4096 - 2, 4, "", 22, ""},
        {"a write past the end", 1, 8 * 4096, 1, "!", 22, ""},
        // Its data read in several steps, all of it: the next request is
        // read where it starts.
        {"a write longer than the disk", 1, 0, 200 * 1024, std::string(200 * 1024, 'x'), 22, ""},
        {"reads after it", 0, 2 * 4096 - 2, 4, "", 0, "WXYZ"},
        {"flush", 3, 0, 0, "", 0, ""},
        {"trim", 4, 4096, 4096, "", 0, ""},
        {"an unknown command", 9, 0, 0, "", 22, ""},
    };
    for (const auto& c : cases) {
        std::string back;
        EXPECT_EQ(client.request(c.type, c.offset, c.length, c.data, &back), c.error) << c.name;
        if (c.type == 0 && c.error == 0) {
            EXPECT_EQ(back, c.expected) << c.name;
        }
    }
    // Writes land in the top layer only; the base keeps its bytes.
    EXPECT_TRUE(client.disconnect());
    server.stop();
    auto base = DiskImage::open(image.base, DiskImageAccess::readOnly);
    EXPECT_FALSE(base->isBlockAllocated(1));
    auto top = DiskImage::open(image.top, DiskImageAccess::readOnly);
    EXPECT_TRUE(top->isBlockAllocated(1));
    EXPECT_FALSE(top->isBlockAllocated(7));
}

TEST_F(NBDServerTest, RefusesAnUnknownExportAndWritesToAReadOnlyDisk)
{
    Layered image(folder_.path());
    NBDServer server(image.open(false), folder_.path() / "disk.sock", "disk");
    {
        Client client(server.socketPath());
        std::uint64_t size = 0;
        std::uint16_t flags = 0;
        EXPECT_EQ(client.go("other", size, flags), (std::vector<std::uint32_t>{0x80000006}));
    }
    Client client(server.socketPath());
    std::uint64_t size = 0;
    std::uint16_t flags = 0;
    client.go("", size, flags);
    EXPECT_EQ(flags & 2, 2);
    EXPECT_EQ(client.request(1, 0, 4, "nope"), 1u);
    std::string back;
    EXPECT_EQ(client.request(0, 0, 4, "", &back), 0u);
    EXPECT_EQ(back, "aaaa");
}

// Zeros a client writes where the stack reads zeros change nothing and stay
// holes; zeros over data hide it.
TEST_F(NBDServerTest, ZerosOverHolesStayHoles)
{
    Layered image(folder_.path());
    const std::string baseBefore = [&] {
        std::ifstream in(image.base, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    NBDServer server(image.open(true), folder_.path() / "disk.sock", "disk");
    Client client(server.socketPath());
    std::uint64_t size = 0;
    std::uint16_t flags = 0;
    client.go("disk", size, flags);
    const std::string zeroBlock(4096, '\0');
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::string data;
    };
    const Case cases[] = {
        {"over the overlay's block 5 and the holes 6 and 7", 5 * 4096, zeroBlock + zeroBlock + zeroBlock},
        {"over the base's block 0", 0, zeroBlock},
        {"a part of the hole 4", 4 * 4096 + 100, std::string(200, '\0')},
        {"the hole 1, then data into the hole 2", 4096, zeroBlock + std::string(4096, 'Q')},
    };
    for (const auto& c : cases) EXPECT_EQ(client.request(1, c.offset, static_cast<std::uint32_t>(c.data.size()), c.data), 0u) << c.name;
    std::string back;
    EXPECT_EQ(client.request(0, 0, 8 * 4096, "", &back), 0u);
    std::string expected(8 * 4096, '\0');
    std::memset(expected.data() + 2 * 4096, 'Q', 4096);
    std::memset(expected.data() + 3 * 4096, 'c', 4096);
    EXPECT_EQ(back, expected);
    EXPECT_TRUE(client.disconnect());
    server.stop();

    auto top = DiskImage::open(image.top, DiskImageAccess::readOnly);
    for (const std::uint64_t block : {0, 2, 3, 5}) EXPECT_TRUE(top->isBlockAllocated(block)) << "block " << block;
    for (const std::uint64_t block : {1, 4, 6, 7}) EXPECT_FALSE(top->isBlockAllocated(block)) << "block " << block << " stays a hole";
    std::ifstream in(image.base, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), baseBefore) << "the base was written";
}

TEST_F(NBDServerTest, RealClientsReadTheLayeredImage)
{
    Layered image(folder_.path());
    NBDServer server(image.open(true), folder_.path() / "disk.sock", "disk");
    if (!installed("qemu-img")) GTEST_SKIP() << "qemu-img isn't installed (scripts/install-deps.sh installs qemu-utils)";
    EXPECT_EQ(run({"qemu-img", "compare", "-f", "raw", "-F", "raw", server.uri(), image.raw.string()}), 0);
    std::string info;
    EXPECT_EQ(run({"qemu-img", "info", "--output=json", server.uri()}, &info), 0);
    EXPECT_NE(info.find("\"virtual-size\": 32768"), std::string::npos) << info;
}

// libnbd's own client judges the negotiation: the export's name and size,
// and what a client may ask of it (flush; writes, FUA and trim only where
// the stack is writable). It reaches the export by its name, by the empty name,
// and finds it in the server's list.
TEST_F(NBDServerTest, NbdinfoDescribesTheExport)
{
    if (!installed("nbdinfo")) GTEST_SKIP() << "nbdinfo isn't installed (scripts/install-deps.sh installs libnbd-bin)";
    Layered image(folder_.path());
    for (const bool writable : {true, false}) {
        SCOPED_TRACE(writable ? "a writable stack" : "a read-only stack");
        NBDServer server(image.open(writable), folder_.path() / "disk.sock", "disk");
        std::string output;
        ASSERT_EQ(run({"nbdinfo", "--json", server.uri()}, &output), 0) << output;
        const auto document = nlohmann::json::parse(output, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << output;
        EXPECT_EQ(document.value("protocol", ""), "newstyle-fixed") << output;
        ASSERT_EQ(document["exports"].size(), 1u) << output;
        const auto& exported = document["exports"][0];
        EXPECT_EQ(exported.value("export-name", ""), "disk") << output;
        EXPECT_EQ(exported.value("export-size", std::uint64_t{0}), 8u * 4096) << output;
        EXPECT_EQ(exported.at("is_read_only").get<bool>(), !writable) << output;
        EXPECT_TRUE(exported.at("can_flush").get<bool>()) << output;
        // Writes with FUA and trims only where writes are taken at all.
        EXPECT_EQ(exported.at("can_fua").get<bool>(), writable) << output;
        EXPECT_EQ(exported.at("can_trim").get<bool>(), writable) << output;
        // Requests of whole image blocks, so a write never copies a block up in part.
        EXPECT_EQ(exported.value("block_size_preferred", 0), 4096) << output;

        // The empty name is the default export: the same disk.
        const std::string byDefault = "nbd+unix:///?socket=" + server.socketPath().string();
        EXPECT_EQ(run({"nbdinfo", "--size", byDefault}, &output), 0);
        EXPECT_EQ(output, std::to_string(8 * 4096) + "\n");
        EXPECT_EQ(run({"nbdinfo", "--list", "--json", byDefault}, &output), 0);
        const auto listed = nlohmann::json::parse(output, nullptr, false);
        ASSERT_FALSE(listed.is_discarded()) << output;
        ASSERT_EQ(listed["exports"].size(), 1u) << output;
        EXPECT_EQ(listed["exports"][0].value("export-name", ""), "disk") << output;
        // A name the server doesn't serve is refused.
        EXPECT_NE(run({"nbdinfo", "--size", "nbd+unix:///other?socket=" + server.socketPath().string()}, &output), 0) << output;
        server.stop();
    }
}

// libnbd's copier writes a whole disk into the stack: the stack then reads as
// the copied disk, the base file is untouched, and the copy's zeros stay
// holes where the stack had none.
TEST_F(NBDServerTest, NbdcopyWritesADiskIntoTheStack)
{
    if (!installed("nbdcopy")) GTEST_SKIP() << "nbdcopy isn't installed (scripts/install-deps.sh installs libnbd-bin)";
    Layered image(folder_.path());
    std::ifstream baseIn(image.base, std::ios::binary);
    const std::string baseBefore(std::istreambuf_iterator<char>(baseIn), {});
    std::string disk(8 * 4096, '\0');
    std::memset(disk.data(), 'x', 4096);
    std::memset(disk.data() + 6 * 4096 + 10, 'y', 100);
    const fs::path source = folder_.path() / "source.raw";
    std::ofstream(source, std::ios::binary) << disk;
    NBDServer server(image.open(true), folder_.path() / "disk.sock", "disk");
    std::string output;
    ASSERT_EQ(run({"nbdcopy", source.string(), server.uri()}, &output), 0) << output;
    if (installed("qemu-img")) {
        EXPECT_EQ(run({"qemu-img", "compare", "-f", "raw", "-F", "raw", server.uri(), source.string()}), 0);
    }
    server.stop();

    auto stack = image.open(false);
    std::vector<std::uint8_t> back(8 * 4096);
    stack->read(0, back);
    EXPECT_EQ(std::string(back.begin(), back.end()), disk);
    std::ifstream in(image.base, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), baseBefore) << "the base was written";
    const auto& top = stack->top();
    for (const std::uint64_t block : {0, 3, 5, 6}) EXPECT_TRUE(top->isBlockAllocated(block)) << "block " << block;
    for (const std::uint64_t block : {1, 2, 4, 7}) EXPECT_FALSE(top->isBlockAllocated(block)) << "block " << block << " stays a hole";
}

// Reads of whole blocks give the layers' bytes: the highest layer holding
// each block, zeros in holes, a raw bottom's short last block padded, and
// what a write just changed (never what was there before), both the short
// reads sent with their head and the long ones whose files' bytes are
// handed to the socket; a reply of many MiB arrives whole, with the next
// request's reply after it.
TEST_F(NBDServerTest, WholeBlockReadsGiveWhatTheLayersHoldAndWhatWasJustWritten)
{
    Layered image(folder_.path());
    NBDServer server(image.open(true), folder_.path() / "disk.sock", "disk");
    Client client(server.socketPath());
    std::uint64_t size = 0;
    std::uint16_t flags = 0;
    client.go("disk", size, flags);
    std::string back;
    EXPECT_EQ(client.request(0, 0, 8 * 4096, "", &back), 0u);
    EXPECT_EQ(back, image.contents);
    EXPECT_EQ(client.request(0, 2 * 4096, 4 * 4096, "", &back), 0u);
    EXPECT_EQ(back, image.contents.substr(2 * 4096, 4 * 4096));
    EXPECT_EQ(client.request(0, 7 * 4096, 4096, "", &back), 0u);
    EXPECT_EQ(back, std::string(4096, '\0'));
    EXPECT_TRUE(client.disconnect());
    server.stop();

    // A raw bottom whose last block is short, under an overlay: 41 blocks.
    std::string raw(40 * 4096 + 100, '\0');
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>('A' + i % 23);
    std::ofstream(folder_.path() / "bottom.raw", std::ios::binary) << raw;
    {
        DiskImageStack below(DiskImage::openRaw(folder_.path() / "bottom.raw"));
        auto over = below.createOverlay(folder_.path() / "over.img");
        over->writeBlock(1, std::vector<std::uint8_t>(4096, 'o'));
    }
    auto rawStack = std::make_shared<DiskImageStack>(
        DiskImageStack::open({folder_.path() / "bottom.raw", folder_.path() / "over.img"}, false));
    NBDServer rawServer(rawStack, folder_.path() / "raw.sock", "disk");
    Client rawClient(rawServer.socketPath());
    rawClient.go("disk", size, flags);
    std::string rawExpected = raw + std::string(41 * 4096 - raw.size(), '\0');
    rawExpected.replace(4096, 4096, std::string(4096, 'o'));
    EXPECT_EQ(rawClient.request(0, 0, 41 * 4096, "", &back), 0u);
    EXPECT_EQ(back, rawExpected);
    EXPECT_EQ(rawClient.request(0, 40 * 4096, 4096, "", &back), 0u);
    EXPECT_EQ(back, rawExpected.substr(40 * 4096));
    rawServer.stop();

    // 24 MiB, far more than a socket holds: data at either end and between,
    // holes elsewhere, written over and read again at once.
    const fs::path large = folder_.path() / "large.img";
    constexpr std::uint64_t blocks = 6144;
    std::string expected(blocks * 4096, '\0');
    {
        auto created = DiskImage::create(large, blocks);
        for (const std::uint64_t block : {std::uint64_t(0), std::uint64_t(1), std::uint64_t(3000), std::uint64_t(6143)}) {
            std::vector<std::uint8_t> data(4096);
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(block + i * 3);
            created->writeBlock(block, data);
            std::memcpy(expected.data() + block * 4096, data.data(), data.size());
        }
    }
    NBDServer largeServer(std::make_shared<DiskImageStack>(DiskImage::open(large, DiskImageAccess::readWrite)),
                          folder_.path() / "large.sock", "disk");
    Client largeClient(largeServer.socketPath());
    largeClient.go("disk", size, flags);
    EXPECT_EQ(largeClient.request(0, 0, static_cast<std::uint32_t>(blocks * 4096), "", &back), 0u);
    EXPECT_TRUE(back == expected);
    EXPECT_EQ(largeClient.request(0, 3000 * 4096, 4096, "", &back), 0u);
    EXPECT_EQ(back, expected.substr(3000 * 4096, 4096));
    // Over data, over a hole, and a part of a block: the range read again
    // at once, long and short, gives the new bytes.
    const struct {
        std::uint64_t offset;
        std::string data;
    } writes[] = {{2990 * 4096, std::string(11 * 4096, 'e')}, {3020 * 4096, std::string(2 * 4096, 'f')}, {3000 * 4096 + 5, "ggg"}};
    for (const auto& w : writes) {
        EXPECT_EQ(largeClient.request(1, w.offset, static_cast<std::uint32_t>(w.data.size()), w.data), 0u);
        expected.replace(w.offset, w.data.size(), w.data);
        EXPECT_EQ(largeClient.request(0, 2976 * 4096, 64 * 4096, "", &back), 0u);
        EXPECT_TRUE(back == expected.substr(2976 * 4096, 64 * 4096)) << "after the write at " << w.offset;
        EXPECT_EQ(largeClient.request(0, 3000 * 4096, 4096, "", &back), 0u);
        EXPECT_EQ(back, expected.substr(3000 * 4096, 4096)) << "after the write at " << w.offset;
    }
}

// A read of whole blocks over a damaged layer is answered with an error
// before any data, long or short: the connection stays in step, and the
// sound blocks still read.
TEST_F(NBDServerTest, AWholeBlockReadOverADamagedLayerFailsBeforeAnyData)
{
    const fs::path path = folder_.path() / "cut.img";
    {
        auto image = DiskImage::create(path, 64);
        image->writeBlock(0, std::vector<std::uint8_t>(4096, 'a'));
        image->writeBlock(40, std::vector<std::uint8_t>(4096, 'z'));
    }
    // The file cut in the middle of its last unit (block 40's).
    fs::resize_file(path, fs::file_size(path) - 100);
    NBDServer server(std::make_shared<DiskImageStack>(DiskImage::open(path, DiskImageAccess::readOnly)),
                     folder_.path() / "disk.sock", "disk");
    Client client(server.socketPath());
    std::uint64_t size = 0;
    std::uint16_t flags = 0;
    client.go("disk", size, flags);
    std::string back;
    EXPECT_EQ(client.request(0, 0, 64 * 4096, "", &back), 5u);
    EXPECT_EQ(client.request(0, 40 * 4096, 4096, "", &back), 5u);
    EXPECT_EQ(client.request(0, 0, 32 * 4096, "", &back), 0u);
    EXPECT_EQ(back, std::string(4096, 'a') + std::string(31 * 4096, '\0'));
}

// Only this user's programs are served: a peer of another user that reaches
// the socket (here it is made reachable by everyone) gets no greeting, and
// the owner is still served.
TEST_F(NBDServerTest, APeerOfAnotherUserIsRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
    Layered image(folder_.path());
    NBDServer server(image.open(false), folder_.path() / "disk.sock", "disk");
    fs::permissions(folder_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(server.socketPath(), fs::perms::all);
    const std::string path = server.socketPath().string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
        char greeting[18];
        const ssize_t n = ::read(fd, greeting, sizeof greeting);
        ::_exit(n == 0 ? 0 : n > 0 ? 1 : 2);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: greeted, 2: read failed, 3: couldn't change user, 4: couldn't connect";
    Client client(server.socketPath());
    std::uint64_t size = 0;
    std::uint16_t flags = 0;
    EXPECT_EQ(client.go("disk", size, flags), (std::vector<std::uint32_t>{3, 3, 1}));
}

// A flush forces the files to storage only when a write completed since the
// last one began (a firmware that only reads flushes dozens of times, and
// each forced the file system to its device): the first always does, one
// after a write or a FUA write does, one after nothing but reads doesn't,
// across the export's connections.
TEST_F(NBDServerTest, FlushesReachStorageOnlyAfterWrites)
{
    Layered image(folder_.path());
    NBDServer server(image.open(true), folder_.path() / "disk.sock", "disk");
    Client client(server.socketPath());
    std::uint64_t size = 0;
    std::uint16_t flags = 0;
    client.go("disk", size, flags);
    Client other(server.socketPath());
    other.go("disk", size, flags);
    std::string back;
    const auto flushesAfter = [](const std::function<void()>& step) {
        const std::uint64_t before = diskimage_testing::storageFlushCount();
        step();
        return diskimage_testing::storageFlushCount() - before;
    };
    EXPECT_EQ(flushesAfter([&] { EXPECT_EQ(client.request(3, 0, 0, ""), 0u); }), 1u) << "the first flush";
    EXPECT_EQ(flushesAfter([&] {
                  EXPECT_EQ(client.request(0, 0, 8 * 4096, "", &back), 0u);
                  EXPECT_EQ(client.request(3, 0, 0, ""), 0u);
                  EXPECT_EQ(other.request(3, 0, 0, ""), 0u);
              }),
              0u)
        << "flushes after reads only";
    EXPECT_EQ(flushesAfter([&] {
                  EXPECT_EQ(other.request(1, 4096, 4, "abcd"), 0u);
                  EXPECT_EQ(client.request(3, 0, 0, ""), 0u);
              }),
              1u)
        << "a flush after another connection's write";
    EXPECT_EQ(flushesAfter([&] { EXPECT_EQ(client.request(3, 0, 0, ""), 0u); }), 0u) << "a second flush";
    // FUA: the write's own flush, and the next flush again.
    EXPECT_EQ(flushesAfter([&] {
                  EXPECT_EQ(client.request(1, 8192, 2, "xy", nullptr, 1), 0u);
              }),
              1u)
        << "a FUA write";
    EXPECT_EQ(flushesAfter([&] { EXPECT_EQ(client.request(3, 0, 0, ""), 0u); }), 1u) << "the flush after a FUA write";
    EXPECT_EQ(client.request(0, 4096, 4, "", &back), 0u);
    EXPECT_EQ(back, "abcd");
}

}  // namespace
}  // namespace corvane::platform
