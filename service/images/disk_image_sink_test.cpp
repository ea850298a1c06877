/*
 * Exercises a sink that writes into a new disk image through its attached raw device, a plain file
 * sink, and the diskutil calls beneath the first. The attached sink's constructor makes the image,
 * attaches it and opens the device; finish() ejects the disk, and abort() clears up when finish()
 * fails. The write tests then reopen the image file and compare it with a string built in
 * parallel. A test can swap diskutil for a shell script to choose its output and exit code.
 */
#include "service/images/disk_image_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "models/disks/disk_image_service.h"
#include "platform/diskimages/disk_image.h"
#include "platform/diskimages/raw_device.h"
#include "platform/foundation/unique_fd.h"
#include "service/images/testing/disk_images.h"
#include "service/images/testing/image_test_files.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using image_testing::errorText;
using image_testing::imageContent;
using image_testing::makeImage;
using image_testing::noise;
using image_testing::readWholeFile;

// The span points into text and owns nothing. A temporary argument is fine within one call, since
// it lives to the end of that statement; a span kept longer would dangle.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const std::string kPlistHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>system-entities</key><array>";
const std::string kPlistTail = "</array></dict></plist>";
std::string entity(const std::string& dev) {
    return "<dict><key>dev-entry</key><string>" + dev + "</string></dict>";
}

struct DiskImageSinkTest : ::testing::Test {
    image_testing::DiskutilHome home;
    fs::path at(const std::string& name) const { return home.folder() / name; }
    // Counts entries, not disks: one attached disk shows as two, its record and its device. If the
    // directory can't be opened, the error overload yields an end iterator and the count is 0.
    std::size_t attachments() const {
        std::size_t count = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(home.attachments(), error))
            if (!entry.path().filename().string().starts_with(".")) ++count;
        return count;
    }
};

TEST_F(DiskImageSinkTest, WritesLandInTheImageInWholeUnits) {
    const std::string block = noise(8192, 4);
    {
        AttachedASIFSink sink(at("new.asif"), 1 << 20, 512);
        ASSERT_TRUE(sink.device());
        EXPECT_EQ(*sink.device(), "disk4");
        sink.write(bytesOf("x"), 65536);  // one byte: the unit it starts
        sink.write(bytesOf(block), 8192);  // whole units
        // The 8,192 bytes fill their units and go straight through; the lone x leaves one
        // part-filled unit staged.
        EXPECT_EQ(sink.stagedUnitCount(), 1u);
        sink.write(bytesOf(std::string(10, 'y')), 65536 + 4090);  // across two units, none whole
        sink.write(bytesOf(std::string(5000, 'z')), 100000);      // unaligned at both ends
        sink.finish();
        EXPECT_FALSE(sink.device());
    }
    EXPECT_EQ(attachments(), 0u);
    const std::string content = imageContent({at("new.asif")});
    ASSERT_EQ(content.size(), 1u << 20);
    std::string expected(1 << 20, '\0');
    expected.replace(65536, 1, "x");
    expected.replace(8192, 8192, block);
    expected.replace(65536 + 4090, 10, std::string(10, 'y'));
    // Bytes 100000 to 104999 touch the 512-byte blocks 195 to 205, the 11 counted below.
    expected.replace(100000, 5000, std::string(5000, 'z'));
    // EXPECT_EQ would print both megabyte strings on a mismatch.
    EXPECT_TRUE(content == expected);
    const auto image = platform::DiskImage::open(at("new.asif"), platform::DiskImageAccess::readOnly);
    EXPECT_EQ(image->blockSize(), 512u);
    // Only blocks with data are stored: 16 of the whole units, 1 for the
    // single byte, 2 across the boundary, 11 for the unaligned 5,000 bytes.
    EXPECT_EQ(image->allocatedBlockCount(), 30u);
}

// A write that covers part of a unit must merge with what the unit holds. After 8,192 a's at 4096,
// b replaces offset 4106 and cc lands on 12287 and 12288, the last of the a's and the first byte
// past them. Filling the rest of a unit with zeros would lose the a's around them.
TEST_F(DiskImageSinkTest, APartWriteIntoAWrittenUnitKeepsItsOtherBytes) {
    {
        AttachedASIFSink sink(at("new.asif"), 1 << 20, 512);
        sink.write(bytesOf(std::string(8192, 'a')), 4096);
        sink.write(bytesOf("b"), 4096 + 10);
        sink.write(bytesOf("cc"), 8192 + 4095);  // the end of one written unit and the start of a new one
        sink.finish();
    }
    std::string expected(1 << 20, '\0');
    expected.replace(4096, 8192, std::string(8192, 'a'));
    expected[4096 + 10] = 'b';
    expected.replace(8192 + 4095, 2, "cc");
    EXPECT_TRUE(imageContent({at("new.asif")}) == expected);
}

// 4 MiB of noise goes in, 1 MiB at offset 0 and 3 MiB at 40 MiB. A sink that kept a temporary copy
// on disk would hand over about 8 MiB and break the upper bound, which allows 256 KiB beyond the
// data.
TEST_F(DiskImageSinkTest, EachByteIsWrittenOnceStraightIntoTheImage) {
    const std::string data = noise(4 << 20, 7);
    const std::uint64_t handed = image_testing::bytesHandedToWrites([&] {
        AttachedASIFSink sink(at("new.asif"), 64 << 20, 4096);
        sink.write(bytesOf(data.substr(0, 1 << 20)), 0);
        sink.write(bytesOf(data.substr(1 << 20)), 40 << 20);
        // Written through: the image holds the data before the disk is ejected.
        std::vector<std::uint8_t> first(4096);
        platform::DiskImage::open(at("new.asif"), platform::DiskImageAccess::readOnly)->read(0, first);
        EXPECT_TRUE(std::string(first.begin(), first.end()) == data.substr(0, 4096));
        sink.finish();
    });
    // The data once, beside the image's header and map, the attachment's
    // record and diskutil's output.
    EXPECT_GE(handed, data.size());
    EXPECT_LE(handed, data.size() + (256 << 10));
    std::string expected(64 << 20, '\0');
    expected.replace(0, 1 << 20, data.substr(0, 1 << 20));
    expected.replace(40 << 20, 3 << 20, data.substr(1 << 20));
    EXPECT_TRUE(imageContent({at("new.asif")}) == expected);
    EXPECT_EQ(platform::DiskImage::open(at("new.asif"), platform::DiskImageAccess::readOnly)->allocatedBlockCount(),
              1024u);
    EXPECT_EQ(attachments(), 0u);
}

TEST_F(DiskImageSinkTest, AlignedWritesStageNothing) {
    AttachedASIFSink sink(at("new.asif"), 1 << 20, 4096);
    sink.write(bytesOf(noise(8192, 5)), 0);
    EXPECT_EQ(sink.stagedUnitCount(), 0u);
    // An empty write must not stage a unit, even at the unaligned offset 3.
    sink.write(bytesOf({}), 3);
    EXPECT_EQ(sink.stagedUnitCount(), 0u);
    sink.finish();
    EXPECT_EQ(platform::DiskImage::open(at("new.asif"), platform::DiskImageAccess::readOnly)->blockSize(), 4096u);
}

// Pins the rule that makes staging necessary: the raw device takes offsets and lengths in whole
// blocks. With 512-byte blocks, 1024 bytes at 512 can be read, while a length of 100 or an offset
// of 3 gives -1 and EINVAL.
TEST_F(DiskImageSinkTest, TheRawDeviceRefusesUnalignedAccess) {
    makeImage(at("disk.asif"), 1 << 20, 512, "hello");
    const std::string name = AttachedASIFSink::attach(at("disk.asif"), {}, false);
    const int fd = platform::rawDeviceOpen("/dev/r" + name, O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> buffer(1024);
    EXPECT_EQ(platform::rawDeviceRead(fd, buffer.data(), 1024, 512), 1024);
    errno = 0;
    EXPECT_EQ(platform::rawDeviceRead(fd, buffer.data(), 100, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(platform::rawDeviceRead(fd, buffer.data(), 512, 3), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(platform::rawDeviceRead(fd, buffer.data(), 512, 0), 512);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "hello");
    // A plain detach fails as busy while the device is held open, so the descriptor is closed
    // first.
    platform::rawDeviceClose(fd);
    AttachedASIFSink::detach(name, false);
    EXPECT_EQ(attachments(), 0u);
}

TEST_F(DiskImageSinkTest, TheStandInAttachesOnceReadWriteAndPresentsStacks) {
    // The base holds b in its first two blocks and the overlay puts t in the second. The stack
    // must read b, t while the base file still reads b, b.
    makeImage(at("base.asif"), 1 << 20, 4096, std::string(8192, 'b'), 0);
    {
        auto stack = platform::DiskImageStack::open({at("base.asif")}, false);
        stack.createOverlay(at("top.asif"))->write(4096, bytesOf(std::string(4096, 't')));
    }
    const std::string writer = AttachedASIFSink::attach(at("base.asif"), {}, false);
    EXPECT_EQ(errorText([&] { AttachedASIFSink::attach(at("base.asif"), {}, false); }),
              "Couldn't attach the new disk image: " + at("base.asif").string() + " is already attached as " + writer +
                  ".");
    AttachedASIFSink::detach(writer, false);

    const std::string reader = AttachedASIFSink::attach(at("base.asif"), {at("top.asif")}, true);
    const auto disk = platform::attachedDisk(reader);
    ASSERT_TRUE(disk);
    EXPECT_TRUE(disk->readOnly);
    EXPECT_EQ(disk->shadows, std::vector<fs::path>{at("top.asif")});
    const std::string device = image_testing::deviceContent(reader);
    EXPECT_EQ(device.substr(0, 4096), std::string(4096, 'b'));
    EXPECT_EQ(device.substr(4096, 4096), std::string(4096, 't'));
    EXPECT_EQ(device.size(), 1u << 20);
    EXPECT_EQ(platform::rawDeviceOpen("/dev/r" + reader, O_WRONLY), -1);
    AttachedASIFSink::detach(reader, false);
    EXPECT_EQ(attachments(), 0u);
    EXPECT_EQ(imageContent({at("base.asif")}).substr(4096, 4096), std::string(4096, 'b'));

    EXPECT_EQ(errorText([&] { AttachedASIFSink::attach(at("base.asif"), {at("missing.asif")}, true); }),
              "Couldn't attach the new disk image: The shadow file " + at("missing.asif").string() +
                  " doesn't exist.");
    image_testing::writeFile(at("plain"), "not an image");
    EXPECT_EQ(errorText([&] { AttachedASIFSink::attach(at("plain"), {}, true); }),
              "Couldn't attach the new disk image: " + at("plain").string() + " isn't a disk image Corvane can attach.");
    // detach() puts the disk's name in front of diskutil's own text, which is why disk9 appears
    // twice.
    EXPECT_EQ(errorText([&] { AttachedASIFSink::detach("disk9", false); }),
              "Couldn't detach the disk image: disk9: There is no attached disk called disk9.");
}

TEST_F(DiskImageSinkTest, AnOpenDeviceIsBusyUnlessForced) {
    makeImage(at("disk.asif"), 1 << 20, 512);
    const std::string name = AttachedASIFSink::attach(at("disk.asif"), {}, false);
    // Another process holds the device open.
    const fs::path device = home.attachments() / ("r" + name);
    // The child opens the device and sleeps in pause() until it is killed. A separate process is
    // what makes the disk busy from the outside.
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int fd = ::open(device.c_str(), O_RDONLY);
        (void)fd;
        ::pause();
        ::_exit(0);
    }
    // fork() says nothing about when the child reaches open(), so the parent searches the child's
    // descriptors in /proc for a link to the device, up to 200 times 10 ms apart, about two
    // seconds. Detaching too early could find the device free and succeed, and the busy check
    // would fail.
    for (int i = 0; i < 200; ++i) {
        std::error_code error;
        bool open = false;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(holder) + "/fd", error))
            if (fs::read_symlink(fd.path(), error) == device) open = true;
        if (open) break;
        ::usleep(10000);
    }
    EXPECT_EQ(errorText([&] { AttachedASIFSink::detach(name, false); }),
              "Couldn't detach the disk image: " + name + ": " + name + " is busy.");
    AttachedASIFSink::detach(name, true);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(attachments(), 0u);
}

// attach() must find the whole disk wherever it stands in the list: disk5s1 comes first in one
// case, yet the answer is disk5. Slices without a whole disk count as no device, while output
// without system-entities, plist or not, counts as unexpected.
TEST_F(DiskImageSinkTest, AttachOutputIsReadForTheWholeDisk) {
    struct Case {
        const char* what;
        std::string output;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"slice first", kPlistHead + entity("/dev/disk5s1") + entity("/dev/disk5") + kPlistTail, "disk5"},
        {"slices only", kPlistHead + entity("/dev/disk5s1") + entity("/dev/disk5s2") + kPlistTail,
         "Couldn't attach the new disk image: no device was attached"},
        {"not a plist", "hello", "Couldn't attach the new disk image: unexpected output from diskutil"},
        {"empty dictionary", "<plist version=\"1.0\"><dict/></plist>",
         "Couldn't attach the new disk image: unexpected output from diskutil"},
        {"no entities", "<plist version=\"1.0\"><dict><key>a</key><string>b</string></dict></plist>",
         "Couldn't attach the new disk image: unexpected output from diskutil"},
    };
    for (const auto& c : cases) {
        image_testing::writeFile(at("output"), c.output);
        // The script ignores its arguments and prints the file, so the path x need not exist and
        // the XML needs no shell quoting.
        home.useDiskutilScript("cat '" + at("output").string() + "'");
        std::string answer;
        const std::string failure = errorText([&] { answer = AttachedASIFSink::attach(at("x"), {}, false); });
        // errorText() answers "(no failure)" when nothing was thrown, so one expected string per
        // case serves for a device name or an error message.
        EXPECT_EQ(failure == "(no failure)" ? answer : failure, c.answer) << c.what;
    }
}

// The text is chosen in order: standard error, else standard output, else the exit status. In the
// second case both streams have text, and "it failed" wins without the spaces around it.
TEST_F(DiskImageSinkTest, DiskutilFailuresCarryItsMessage) {
    struct Case {
        const char* what;
        std::string script;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"silent", "exit 1", "Couldn't attach the new disk image: diskutil exited 1"},
        {"standard error first", "echo out; echo '  it failed  ' >&2; exit 2", "Couldn't attach the new disk image: it failed"},
        {"standard output otherwise", "echo 'only out'; exit 3", "Couldn't attach the new disk image: only out"},
    };
    for (const auto& c : cases) {
        home.useDiskutilScript(c.script);
        EXPECT_EQ(errorText([] { runDiskutil({"image", "attach"}); }), c.text) << c.what;
    }
    // kIOReturnNoResources in the output selects a separate exception type. detach() must let it
    // through rather than turn it into its usual detach message.
    home.useDiskutilScript("echo 'hdiutil: attach failed - kIOReturnNoResources' >&2; exit 1");
    EXPECT_THROW(runDiskutil({"eject", "disk4"}), DiskImageResourcesExhausted);
    EXPECT_THROW(AttachedASIFSink::detach("disk4", true), DiskImageResourcesExhausted);
    // Eject's arguments, in order.
    home.useDiskutilScript("echo \"$@\" > '" + at("arguments").string() + "'");
    // Force is an extra word between the verb and the disk; the script in the next test looks for
    // it as $2.
    AttachedASIFSink::detach("disk7", true);
    EXPECT_EQ(readWholeFile(at("arguments")), "eject force disk7\n");
    home.useDiskutilScript("echo busy >&2; exit 1");
    EXPECT_EQ(errorText([] { AttachedASIFSink::detach("disk7", false); }),
              "Couldn't detach the disk image: disk7: busy");
}

// finish() closes the raw device before it ejects, so a refused eject leaves isOpen() false with
// device() still set. That name is what lets abort() eject the disk later, and it must do so by
// force, since the script turns plain ejects away.
TEST_F(DiskImageSinkTest, AFailedFinishLeavesTheDiskForAbort) {
    auto sink = std::make_unique<AttachedASIFSink>(at("new.asif"), 1 << 20, 512);
    const std::string name = *sink->device();
    const fs::path real = corvane::testing::builtAppBundle() / "Contents/Resources/platform-tools/diskutil";
    // Plain ejects fail; forced ones go to the stand-in.
    home.useDiskutilScript("if [ \"$2\" = force ]; then exec '" + real.string() + "' \"$@\"; fi; echo no >&2; exit 1");
    EXPECT_EQ(errorText([&] { sink->finish(); }), "Couldn't detach the disk image: " + name + ": no");
    ASSERT_TRUE(sink->device());
    EXPECT_FALSE(sink->isOpen());
    EXPECT_EQ(attachments(), 2u);  // the record and the device
    sink->abort();
    EXPECT_FALSE(sink->device());
    EXPECT_EQ(attachments(), 0u);
    sink->abort();  // twice does nothing
}

// A constructor that throws leaves the caller no sink to abort, so it has to undo its own attach
// and remove its own image.
TEST_F(DiskImageSinkTest, ARawDeviceThatWontOpenEjectsAndRemovesTheImage) {
    const fs::path real = corvane::testing::builtAppBundle() / "Contents/Resources/platform-tools/diskutil";
    // Attach answers a disk whose device doesn't exist; ejects are recorded.
    home.useDiskutilScript("if [ \"$1\" = image ]; then cat <<'EOF'\n" + kPlistHead + entity("/dev/disk42") +
                           kPlistTail + "\nEOF\nexit 0; fi; echo \"$@\" >> '" + at("ejects").string() + "'");
    EXPECT_EQ(errorText([&] { AttachedASIFSink sink(at("new.asif"), 1 << 20, 512); }),
              "Couldn't attach the new disk image: /dev/rdisk42: No such file or directory");
    // The script appends with >>, so this exact text also shows that the eject ran once.
    EXPECT_EQ(readWholeFile(at("ejects")), "eject force disk42\n");
    EXPECT_FALSE(fs::exists(at("new.asif")));
}

TEST_F(DiskImageSinkTest, ImageCreationFailuresPassThrough) {
    platform::diskimage_testing::injectResourceExhaustion();
    EXPECT_THROW(AttachedASIFSink(at("new.asif"), 1 << 20, 512), DiskImageResourcesExhausted);
    // The sink must not delete a file it didn't make: this one was there beforehand and has to
    // survive the failed construction, unlike the image in the test above.
    image_testing::writeFile(at("taken.asif"), "x");
    EXPECT_THROW(AttachedASIFSink(at("taken.asif"), 1 << 20, 512), platform::DiskImageKitError);
    EXPECT_TRUE(fs::exists(at("taken.asif")));
}

// Offsets are absolute in the file: abc at 10 leaves a gap that reads as ten zero bytes. A write
// to descriptor -1 must surface as std::system_error rather than be lost.
TEST_F(DiskImageSinkTest, SparseFileSinkWritesExactly) {
    platform::UniqueFd fd(::open(at("raw").c_str(), O_WRONLY | O_CREAT, 0600));
    SparseFileSink sink(fd.get());
    sink.write(bytesOf("abc"), 10);
    EXPECT_EQ(readWholeFile(at("raw")), std::string(10, '\0') + "abc");
    SparseFileSink closed(-1);
    EXPECT_THROW(closed.write(bytesOf("a"), 0), std::system_error);
}

}  // namespace
}  // namespace corvane::service
