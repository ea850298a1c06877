// Runs the built `diskutil` stand-in the way the disk image service does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/diskimages/disk_image.h"
#include "platform/diskimages/raw_device.h"
#include "platform/testsupport/temp_home.h"

// Each test starts the built tool as a child process and judges it by exit status, by its two
// output streams and by what it leaves on disk. The fixture finds the binary and owns a temporary
// folder, and its run() turns an argument list into a ToolResult. The tests then open the
// resulting images in this process, so the tool's work is checked through the library instead of
// through its own report. The attach test also does I/O through the raw device functions between
// attach and eject.
extern char** environ;

namespace corvane::platform {
namespace {

// The exit status stays -1 when the tool couldn't be started; both texts are empty then, so a
// check for an error text still fails.
struct ToolResult {
    int exitStatus = -1;
    std::string standardOutput;
    std::string standardError;
};

// A file that can't be opened gives an empty string, not an error.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// GoogleTest builds a new fixture for each test, so the tests can reuse file names such as
// disk.asif without meeting each other's files.
class DiskutilToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* binaryDir = std::getenv("CORVANE_TEST_BINARY_DIR");
        if (binaryDir == nullptr) GTEST_SKIP() << "CORVANE_TEST_BINARY_DIR is not set (run through ctest)";
        tool_ = std::filesystem::path(binaryDir) / "Corvane.app/Contents/Resources/platform-tools/diskutil";
        ASSERT_TRUE(std::filesystem::exists(tool_)) << tool_;
    }

    // Blocks until the tool ends. Its output goes to files, not pipes, so a long output can't fill
    // a pipe and stall the child before waitpid. O_TRUNC keeps the text of an earlier run in the
    // same test out of this result.
    ToolResult run(const std::vector<std::string>& arguments) const {
        const auto out = dir_.path() / "stdout.txt";
        const auto err = dir_.path() / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> all = {tool_.string()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of `all`, so that vector has to be complete before
        // this loop and stay alive until the spawn returns.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, tool_.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ToolResult result;
        if (rc != 0) return result;
        int status = 0;
        waitpid(pid, &status, 0);
        // A tool ended by a signal is reported the way shells do it: signal 9 gives 137, which
        // can't pass for success.
        result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.standardOutput = readText(out);
        result.standardError = readText(err);
        return result;
    }

    std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }

    std::filesystem::path tool_;
    corvane::testing::TempDir dir_;
};

TEST_F(DiskutilToolTest, ConvertsARawImageIntoOneThatOpens) {
    const auto raw = file("disk.img");
    {
        // The inner scope closes the stream, so the 11 bytes are in the file before it is resized
        // and converted.
        std::ofstream f(raw, std::ios::binary);
        f << "boot sector";
    }
    // Growing the file leaves zeros after the text. 1 MiB is a whole number of 4096-byte blocks,
    // so the size expected below needs no rounding.
    std::filesystem::resize_file(raw, 1 << 20);

    const auto result = run({"image", "create", "from", "--format", "ASIF", raw.string(), file("disk.asif").string()});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardError, "");

    auto image = DiskImage::open(file("disk.asif"), DiskImageAccess::readOnly);
    EXPECT_EQ(image->size(), 1u << 20);
    std::vector<std::uint8_t> head(11);
    image->read(0, head);
    EXPECT_EQ(std::string(head.begin(), head.end()), "boot sector");
}

TEST_F(DiskutilToolTest, FailuresExitNonZeroWithTheReasonOnStandardError) {
    {
        std::ofstream f(file("disk.img"), std::ios::binary);
        f << std::string(4096, 'x');
    }
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* errorText;
    };
    const std::vector<Case> cases = {
        {"missing source", {"image", "create", "from", "--format", "ASIF", file("none.img"), file("a.asif")}, "no such file"},
        {"destination exists", {"image", "create", "from", "--format", "ASIF", file("disk.img"), file("disk.img")},
         "already exists"},
        {"other format", {"image", "create", "from", "--format", "UDRW", file("disk.img"), file("a.asif")}, "UDRW"},
        {"no format", {"image", "create", "from", file("disk.img"), file("a.asif")}, "--format"},
        {"one path", {"image", "create", "from", "--format", "ASIF", file("disk.img")}, "Usage"},
        {"other verb", {"list"}, "Usage"},
    };
    // The cases share one folder and the name a.asif, so the check for that file has to hold after
    // each run, or a leftover would change what later cases meet.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run(c.arguments);
        EXPECT_NE(result.exitStatus, 0);
        EXPECT_NE(result.standardError.find(c.errorText), std::string::npos) << result.standardError;
        EXPECT_FALSE(std::filesystem::exists(file("a.asif")));
    }
    // The source also served as the destination in one case, so this shows that the refusal left
    // its contents alone.
    EXPECT_EQ(readText(file("disk.img")), std::string(4096, 'x'));
}

TEST_F(DiskutilToolTest, AttachPrintsTheWholeDiskAndWritesReachTheImage) {
    corvane::testing::TempHome home;  // the attachments live under its system root
    {
        // 256 blocks of 4096 bytes make a 1 MiB disk. The scope drops this test's handle before
        // the tool attaches the image.
        auto image = DiskImage::create(file("disk.asif"), 256, 4096);
        const std::string hello = "hello";
        image->write(0, {reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()});
    }
    const auto attached = run({"image", "attach", "--plist", "--noMount", "--nobrowse", file("disk.asif").string()});
    ASSERT_EQ(attached.exitStatus, 0) << attached.standardError;
    EXPECT_NE(attached.standardOutput.find("<key>system-entities</key>"), std::string::npos);
    EXPECT_NE(attached.standardOutput.find("<key>dev-entry</key>"), std::string::npos);
    EXPECT_NE(attached.standardOutput.find("<string>/dev/disk4</string>"), std::string::npos);
    const auto folder = home.systemRoot() / "var/run/corvane-disks";
    EXPECT_TRUE(std::filesystem::exists(folder / "disk4.json"));
    EXPECT_TRUE(std::filesystem::exists(folder / "rdisk4"));
    {
        const int reader = rawDeviceOpen("/dev/rdisk4", O_RDONLY);
        ASSERT_GE(reader, 0);
        std::string first(4096, '\0');
        EXPECT_EQ(rawDeviceRead(reader, first.data(), first.size(), 0), 4096);
        EXPECT_EQ(first.substr(0, 5), "hello");
        rawDeviceClose(reader);
    }

    // A write through the device reaches the image, which keeps it after the eject.
    const int fd = rawDeviceOpen("/dev/rdisk4", O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'w');
    EXPECT_EQ(rawDeviceWrite(fd, block.data(), block.size(), 8192), 4096);
    // 100 bytes is not a whole 4096-byte block, so the device refuses it. errno is checked next,
    // before another call can change it.
    EXPECT_EQ(rawDeviceWrite(fd, block.data(), 100, 8192), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(rawDeviceFullSync(fd), 0);
    EXPECT_EQ(rawDeviceClose(fd), 0);

    const auto second = run({"image", "attach", "--plist", "--noMount", "--nobrowse", file("disk.asif").string()});
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_NE(second.standardError.find("already attached as disk4"), std::string::npos) << second.standardError;

    const auto ejected = run({"eject", "disk4"});
    EXPECT_EQ(ejected.exitStatus, 0) << ejected.standardError;
    EXPECT_FALSE(std::filesystem::exists(folder / "disk4.json"));
    EXPECT_FALSE(std::filesystem::exists(folder / "rdisk4"));
    auto image = DiskImage::open(file("disk.asif"), DiskImageAccess::readOnly);
    std::vector<std::uint8_t> bytes(4096);
    image->read(8192, bytes);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), block);
    // Of the 256 blocks, two hold data: block 0 with the greeting and block 2 (8192 / 4096) with
    // the device write.
    EXPECT_EQ(image->allocatedBlockCount(), 2u);

    // The message names disk4, so `force` is taken as an option and not as the disk to eject.
    const auto unknown = run({"eject", "force", "disk4"});
    EXPECT_EQ(unknown.exitStatus, 1);
    EXPECT_EQ(unknown.standardError, "There is no attached disk called disk4.\n");
    EXPECT_EQ(run({"image", "attach"}).exitStatus, 1);
}

}  // namespace
}  // namespace corvane::platform
