/*
 * Runs the disk image service against real files in a temporary home and compares results, error
 * texts and log lines exactly. A shared fixture redirects the service log into a vector, builds
 * small images, and can put a shell script in place of diskutil. Failures of the image layer are
 * injected, so each operation's error mapping can be checked without exhausting the system. The
 * log sink, the injected failure and the tool override all live outside the fixture object, so
 * teardown has to reset them before the next test. Most tests also compare file bytes before and
 * after, because leaving bases, sources and foreign files untouched is part of the contract.
 */
#include "models/disks/disk_image_service.h"

#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/diskimages/disk_image.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using platform::DiskImage;
using platform::DiskImageAccess;
using platform::DiskImageKitError;
namespace injection = platform::diskimage_testing;

constexpr std::uint64_t kGiB = 1ull << 30;
// Compared with what(), the text for users. The system's own wording must not appear here; the
// tests look for it in detail() and in the log line.
constexpr std::string_view kRestartMessage =
    "macOS has run out of resources for attaching disk images. Restart your Mac, then try again.";
// The exhaustion detail follows this prefix directly, and the sink puts the tag and a space in
// front, so a full expected line reads "[Service] " + prefix + detail.
constexpr std::string_view kLogPrefix =
    "Disk image operation failed; macOS is out of disk-image resources until it restarts: ";

std::string readAll(const fs::path& path) { return platform::readFile(path); }

// Truncates an existing file. The stream is a temporary that closes at the end of the statement,
// so the bytes are written out before the caller opens the path again.
void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Expects `body` to throw a DiskImageError of `kind` whose text is `message`.
void expectDiskImageError(const std::function<void()>& body, DiskImageError::Kind kind,
                          const std::string& message) {
    // Only DiskImageError is caught. DiskImageResourcesExhausted is a sibling class, not a
    // subclass, so an exhaustion error escapes from here and fails the test instead of passing as
    // an ordinary failure.
    try {
        body();
        ADD_FAILURE() << "no error; expected: " << message;
    } catch (const DiskImageError& error) {
        // The kind is checked as well as the text, because callers can branch on kind() while
        // users see only what().
        EXPECT_EQ(error.kind(), kind);
        EXPECT_EQ(std::string(error.what()), message);
    }
}

class DiskImageServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink captures `this`, so it must not outlive the fixture. Tag and message arrive as
        // views and are copied into one string, since the viewed text may be gone after the call.
        DiskImageService::setLogSink([this](std::string_view tag, std::string_view message) {
            logLines.push_back(std::string(tag) + " " + std::string(message));
        });
    }
    void TearDown() override {
        // A null function is an empty sink, which restores the default log. Without this the
        // service would keep a lambda pointing at a destroyed fixture.
        DiskImageService::setLogSink(nullptr);
        // An injected failure that no operation consumed would otherwise strike the first image
        // operation of a later test.
        injection::clearInjectedFailure();
        platform::setToolOverride("/usr/sbin/diskutil", {});
    }

    fs::path file(const std::string& name) const { return home.home() / name; }

    // An image of `blocks` 4096-byte blocks holding `marker` at its start.
    fs::path makeImage(const std::string& name, std::uint64_t blocks, const std::string& marker = "") {
        // The size is counted in blocks, not bytes: makeImage("base.asif", 100) gives 100 * 4096 =
        // 409600 bytes. An empty marker skips the write, so the image then holds no data at all.
        const auto path = file(name);
        auto image = DiskImage::create(path, blocks, 4096);
        if (!marker.empty())
            image->write(0, std::span(reinterpret_cast<const std::uint8_t*>(marker.data()),
                                      marker.size()));
        // Callers get only the path and open the file again through another handle or read its raw
        // bytes, so the data must have reached the file before this one goes away.
        image->flush();
        return path;
    }

    // A stand-in diskutil: a shell script with `body`.
    fs::path script(const std::string& body) {
        // The name is fixed, so each call replaces the previous script. Loops over several cases
        // rely on this, and one test cannot have two scripts at once.
        const auto path = file("diskutil-script");
        writeFile(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        platform::setToolOverride("/usr/sbin/diskutil", path);
        return path;
    }

    testing::TempHome home;
    // Filled by the sink in order. Tests that cause several log lines clear it between steps, so
    // that each comparison covers one step only.
    std::vector<std::string> logLines;
};

// ----- createImage -----------------------------------------------------------

TEST_F(DiskImageServiceTest, CreateImageUsesWhole4096ByteBlocks) {
    // Sizes round down to whole blocks: 10 GiB / 4096 = 2621440 exactly, 3 * 4096 + 1 bytes keep 3
    // blocks, and 4095 bytes give a valid image of 0 blocks rather than an error.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {10 * kGiB, 2'621'440},
        {4095, 0},
        {4096 * 3 + 1, 3},
    };
    int n = 0;
    for (const auto& [bytes, blocks] : cases) {
        SCOPED_TRACE(bytes);
        const auto path = file("disk" + std::to_string(n++) + ".asif");
        DiskImageService::createImage(path, bytes, DiskFormat::asif);
        const auto image = DiskImage::open(path, DiskImageAccess::readOnly);
        EXPECT_EQ(image->blockSize(), 4096u);
        EXPECT_EQ(image->blockCount(), blocks);
    }
    EXPECT_TRUE(logLines.empty());
}

TEST_F(DiskImageServiceTest, CreateImageRefusesNewRawDisks) {
    expectDiskImageError(
        [&] { DiskImageService::createImage(file("disk.img"), kGiB, DiskFormat::raw); },
        DiskImageError::Kind::createFailed,
        "Could not create disk image: New disks are ASIF; raw disks are only kept for existing VMs.");
    // The refusal has to come before anything is written, or a failed request would leave a file
    // that blocks the next attempt.
    EXPECT_FALSE(fs::exists(file("disk.img")));
}

// A file already at the path is the disk asked for only when its format and
// size match; anything else is reported and left as it was.
TEST_F(DiskImageServiceTest, CreateImageOverAnExistingFile) {
    // `existing` is a function rather than a path because all the cases use the same file name:
    // each file must be built just before its own case, after the previous one is removed.
    struct Case {
        const char* name;
        std::function<fs::path()> existing;
        std::uint64_t size;
        DiskFormat format;
        std::optional<std::string> error;  // none: a no-op success
    };
    const auto asifImage = [this](std::uint64_t blocks) {
        return [this, blocks] { return makeImage("existing", blocks, "keep me"); };
    };
    const auto rawFile = [this](std::size_t bytes) {
        return [this, bytes] {
            writeFile(file("existing"), std::string(bytes, 'r'));
            return file("existing");
        };
    };
    const std::string where = "“" + file("existing").string() + "”";
    const std::string advice = " Move that file away or choose another name, then try again.";
    // Format and size are varied separately. A request for 256 * 4096 + 4095 bytes rounds down to
    // the 256 blocks already there and succeeds. The ASIF image of 2 blocks is asked for as a raw
    // disk of 8192 bytes, the same size, so only the format can cause that refusal. The empty file
    // also has the requested size of 0, yet it is no ASIF image and is refused.
    const Case cases[] = {
        {"same ASIF disk", asifImage(256), 256 * 4096, DiskFormat::asif, std::nullopt},
        {"same ASIF disk, size rounded down", asifImage(256), 256 * 4096 + 4095, DiskFormat::asif,
         std::nullopt},
        {"same raw disk", rawFile(8192), 8192, DiskFormat::raw, std::nullopt},
        {"ASIF disk of another size", asifImage(256), 512 * 4096, DiskFormat::asif,
         "Could not create disk image: a disk image of 1048576 bytes already exists at " + where +
             ", not one of 2097152 bytes." + advice},
        {"raw disk of another size", rawFile(8192), 4096, DiskFormat::raw,
         "Could not create disk image: a disk image of 8192 bytes already exists at " + where +
             ", not one of 4096 bytes." + advice},
        {"raw file where an ASIF disk is asked for", rawFile(8192), 8192, DiskFormat::asif,
         "Could not create disk image: a file that is not an ASIF disk image already exists at " +
             where + "." + advice},
        {"ASIF disk where a raw disk is asked for", asifImage(2), 8192, DiskFormat::raw,
         "Could not create disk image: an ASIF disk image already exists at " + where +
             " where a raw disk was expected." + advice},
        {"empty file", rawFile(0), 0, DiskFormat::asif,
         "Could not create disk image: a file that is not an ASIF disk image already exists at " +
             where + "." + advice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a file that does not exist is no error, so the first round needs no special
        // case.
        fs::remove(file("existing"));
        const auto path = c.existing();
        const std::string before = readAll(path);
        // The time catches what the byte comparison cannot: a file rewritten with identical
        // contents.
        const auto modifiedBefore = fs::last_write_time(path);
        if (c.error) {
            expectDiskImageError([&] { DiskImageService::createImage(path, c.size, c.format); },
                                 DiskImageError::Kind::createFailed, *c.error);
        } else {
            EXPECT_NO_THROW(DiskImageService::createImage(path, c.size, c.format));
        }
        EXPECT_EQ(readAll(path), before);
        EXPECT_EQ(fs::last_write_time(path), modifiedBefore);
    }

    // A folder in the way.
    fs::create_directory(file("folder.asif"));
    expectDiskImageError(
        [&] { DiskImageService::createImage(file("folder.asif"), 4096, DiskFormat::asif); },
        DiskImageError::Kind::createFailed,
        "Could not create disk image: “" + file("folder.asif").string() +
            "” is already taken by something that is not a disk image." + advice);
}

// ----- createOverlay ---------------------------------------------------------

TEST_F(DiskImageServiceTest, CreateOverlaySizes) {
    // The base has 100 blocks and the layer above it 120. The stack's size is therefore the top
    // layer's, and a result of 100 would show that the wrong file was measured.
    const auto base = makeImage("base.asif", 100, "base data");
    const auto upper = file("upper.asif");
    {
        // The inner block closes this stack before the service opens the same files.
        auto stack = platform::DiskImageStack::open({base}, false);
        stack.createOverlay(upper, 120);
    }
    const std::string baseBefore = readAll(base);

    // With a stack of 120 blocks (491520 bytes), a request for 409600 bytes is raised to 120
    // blocks without an error, while 200 * 4096 + 100 bytes exceed the stack and round down to 200
    // blocks.
    const std::pair<std::optional<std::uint64_t>, std::uint64_t> cases[] = {
        {std::nullopt, 120},     // the stack's size
        {100 * 4096, 120},       // smaller than the stack: the stack's size
        {120 * 4096, 120},       // equal
        {200 * 4096 + 100, 200}, // larger: rounded down to whole blocks
    };
    int n = 0;
    for (const auto& [size, blocks] : cases) {
        SCOPED_TRACE(n);
        const auto overlay = file("overlay-" + std::to_string(n++) + ".asif");
        DiskImageService::createOverlay(overlay, {base, upper}, size);
        // The new overlay comes last because files are listed bottom first. Reading "base data" at
        // offset 0 then shows that the empty overlay lets the lowest layer through.
        const auto stack = platform::DiskImageStack::open({base, upper, overlay}, true);
        EXPECT_EQ(stack.blockCount(), blocks);
        std::string start(9, '\0');
        stack.read(0, std::span(reinterpret_cast<std::uint8_t*>(start.data()), start.size()));
        EXPECT_EQ(start, "base data");
    }
    EXPECT_EQ(readAll(base), baseBefore);
}

TEST_F(DiskImageServiceTest, CreateOverlayFailures) {
    expectDiskImageError([&] { DiskImageService::createOverlay(file("o.asif"), {}); },
                         DiskImageError::Kind::createFailed,
                         "Could not create disk image: Could not create the linked-clone overlay: "
                         "no base image");
    try {
        DiskImageService::createOverlay(file("o.asif"), {file("missing.asif")});
        ADD_FAILURE() << "no error";
    } catch (const DiskImageError& error) {
        EXPECT_EQ(error.kind(), DiskImageError::Kind::createFailed);
        // rfind with position 0 can match only at the start, so this is a prefix test. The rest of
        // the text comes from the image layer and is not pinned down.
        EXPECT_EQ(error.detail().rfind("Could not create the linked-clone overlay: ", 0), 0u)
            << error.detail();
        // The prefix is 43 characters long, so this size requires a real reason after it.
        EXPECT_GT(error.detail().size(), 44u);
    }
    // Neither failure may leave an overlay behind, whether the list of bases was empty or a base
    // was missing.
    EXPECT_FALSE(fs::exists(file("o.asif")));
}

// ----- growLayeredDisk -------------------------------------------------------

TEST_F(DiskImageServiceTest, GrowLayeredDisk) {
    // A list with one file has no overlay to grow, so it is refused before sizes matter.
    expectDiskImageError(
        [&] { DiskImageService::growLayeredDisk({makeImage("single.asif", 1)}, kGiB); },
        DiskImageError::Kind::resizeFailed, "Could not resize disk image: not a layered disk");

    // 10 GiB and one block: the refusal rounds down.
    const std::uint64_t blocks = 10 * kGiB / 4096 + 1;
    const auto base = makeImage("base.asif", blocks, "base");
    const auto overlay = file("overlay.asif");
    platform::DiskImageStack::open({base}, false).createOverlay(overlay);
    const std::string baseBefore = readAll(base);

    // The disk has 2621441 blocks and 10 GiB is 2621440, so the request is one block too small.
    // The message rounds the current size down to 10 GiB, unlike requireGrowth, which rounds up.
    expectDiskImageError([&] { DiskImageService::growLayeredDisk({base, overlay}, 10 * kGiB); },
                         DiskImageError::Kind::resizeFailed,
                         "Could not resize disk image: a layered disk can only grow (it is 10 GiB)");

    DiskImageService::growLayeredDisk({base, overlay}, 12 * kGiB);
    // The overlay is opened alone, which shows that the new size is recorded in the overlay
    // itself; the base keeps its bytes and its smaller size.
    EXPECT_EQ(DiskImage::open(overlay, DiskImageAccess::readOnly)->size(), 12 * kGiB);
    EXPECT_EQ(readAll(base), baseBefore);
    // The same size again is no growth but no error either.
    EXPECT_NO_THROW(DiskImageService::growLayeredDisk({base, overlay}, 12 * kGiB));
}

// ----- resizeImage and the grow-only rule ------------------------------------

TEST_F(DiskImageServiceTest, RequireGrowthRoundsUp) {
    // The arguments are current size, permission to shrink, new size. One byte over 10 GiB is
    // reported as 11 GB, while exactly 10 GiB stays 10, so the text never names less than the disk
    // holds.
    expectDiskImageError([] { DiskImageService::requireGrowth(10 * kGiB + 1, false, kGiB); },
                         DiskImageError::Kind::resizeFailed,
                         "Could not resize disk image: this disk can only grow (it is 11 GB)");
    expectDiskImageError([] { DiskImageService::requireGrowth(10 * kGiB, false, kGiB); },
                         DiskImageError::Kind::resizeFailed,
                         "Could not resize disk image: this disk can only grow (it is 10 GB)");
    // Only a strictly smaller size is refused. An equal size passes without permission, and with
    // permission even 1 byte passes.
    EXPECT_NO_THROW(DiskImageService::requireGrowth(10 * kGiB, false, 10 * kGiB));
    EXPECT_NO_THROW(DiskImageService::requireGrowth(10 * kGiB, true, 1));
}

TEST_F(DiskImageServiceTest, ResizeRawImage) {
    const auto disk = file("disk.img");
    // 17 characters of text and 4079 of filler make 4096 bytes, so the later shrink to 17 bytes
    // leaves just the text.
    const std::string content = "raw disk contents" + std::string(4079, 'x');
    writeFile(disk, content);

    DiskImageService::resizeImage(disk, content.size(), DiskFormat::raw, false);
    EXPECT_EQ(readAll(disk), content);

    // The 4096 bytes are rounded up to 1 GB in the message. The contents are compared afterwards
    // because the refusal must come before the file is truncated.
    expectDiskImageError(
        [&] { DiskImageService::resizeImage(disk, 100, DiskFormat::raw, false); },
        DiskImageError::Kind::resizeFailed,
        "Could not resize disk image: this disk can only grow (it is 1 GB)");
    EXPECT_EQ(readAll(disk), content);

    DiskImageService::resizeImage(disk, 8192, DiskFormat::raw, false);
    EXPECT_EQ(fs::file_size(disk), 8192u);
    EXPECT_EQ(readAll(disk).substr(0, content.size()), content);

    // Raw sizes are exact to the byte and are not rounded to blocks, unlike those of ASIF images.
    DiskImageService::resizeImage(disk, 17, DiskFormat::raw, true);
    EXPECT_EQ(readAll(disk), "raw disk contents");

    // File-system errors pass unchanged.
    EXPECT_THROW(DiskImageService::resizeImage(file("missing.img"), 1, DiskFormat::raw, false),
                 platform::FileError);
    // Resizing must not create the file it was asked to resize.
    EXPECT_FALSE(fs::exists(file("missing.img")));
}

TEST_F(DiskImageServiceTest, ResizeASIFImage) {
    const auto disk = makeImage("disk.asif", 256, "data");
    // 256 blocks are 1 MiB, which the message again rounds up to 1 GB. A raw and an ASIF disk
    // share this rule and this text.
    expectDiskImageError(
        [&] { DiskImageService::resizeImage(disk, 4096, DiskFormat::asif, false); },
        DiskImageError::Kind::resizeFailed,
        "Could not resize disk image: this disk can only grow (it is 1 GB)");
    EXPECT_EQ(DiskImage::open(disk, DiskImageAccess::readOnly)->blockCount(), 256u);

    // Grown first and then shrunk with permission, so both directions run on the same image: 8192
    // / 4096 leaves 2 blocks.
    DiskImageService::resizeImage(disk, 2 * kGiB, DiskFormat::asif, false);
    EXPECT_EQ(DiskImage::open(disk, DiskImageAccess::readOnly)->size(), 2 * kGiB);
    DiskImageService::resizeImage(disk, 8192, DiskFormat::asif, true);
    EXPECT_EQ(DiskImage::open(disk, DiskImageAccess::readOnly)->blockCount(), 2u);

    // A file that is not an image: the layer's description as detail.
    writeFile(file("junk.asif"), "not an image");
    try {
        DiskImageService::resizeImage(file("junk.asif"), kGiB, DiskFormat::asif, false);
        ADD_FAILURE() << "no error";
    } catch (const DiskImageError& error) {
        EXPECT_EQ(error.kind(), DiskImageError::Kind::resizeFailed);
        EXPECT_FALSE(error.detail().empty());
    }
}

TEST(DiskImageServiceCanShrink, OnlyASIFmacOSSingleFile) {
    // The template accepts an enumeration with a macOS member, so a local one will do and the VM
    // configuration is not needed. Each refusal below changes one argument of the accepted call,
    // which shows that all three conditions count.
    enum class OSKind { linux, macOS };
    EXPECT_TRUE(DiskImageService::canShrink(DiskFormat::asif, OSKind::macOS, false));
    EXPECT_FALSE(DiskImageService::canShrink(DiskFormat::raw, OSKind::macOS, false));
    EXPECT_FALSE(DiskImageService::canShrink(DiskFormat::asif, OSKind::linux, false));
    EXPECT_FALSE(DiskImageService::canShrink(DiskFormat::asif, OSKind::macOS, true));
}

// ----- Resource exhaustion ---------------------------------------------------

TEST_F(DiskImageServiceTest, InjectedExhaustionBecomesTheRestartError) {
    const auto base = makeImage("base.asif", 16);
    const auto overlay = file("overlay.asif");
    platform::DiskImageStack::open({base}, false).createOverlay(overlay);
    const auto single = makeImage("single.asif", 16);

    // Stored as functions so that each operation runs only after the failure has been armed in the
    // loop.
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"createImage", [&] { DiskImageService::createImage(file("new.asif"), kGiB, DiskFormat::asif); }},
        {"createOverlay", [&] { DiskImageService::createOverlay(file("o2.asif"), {base}); }},
        {"growLayeredDisk", [&] { DiskImageService::growLayeredDisk({base, overlay}, kGiB); }},
        {"resizeImage", [&] { DiskImageService::resizeImage(single, kGiB, DiskFormat::asif, false); }},
    };
    // The form is the one describeError builds, "<description> (<domain> error <code>)". It is the
    // same for all four operations, so createOverlay must not add its "linked-clone overlay"
    // prefix when the cause is exhaustion.
    const std::string expectedDetail =
        DiskImageKitError::resourcesExhausted().localizedDescription() + " (" +
        std::string(platform::kDiskImageErrorDomain) + " error 150)";
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        logLines.clear();
        // Armed once per round and after the images above were built, so that it strikes the
        // operation and not the preparation.
        injection::injectResourceExhaustion();
        try {
            operation();
            ADD_FAILURE() << "no error";
        } catch (const DiskImageResourcesExhausted& error) {
            EXPECT_EQ(std::string(error.what()), kRestartMessage);
            EXPECT_EQ(error.detail(), expectedDetail);
        }
        // Comparing the whole vector also proves that the line is logged once, even if the error
        // passes through several layers of the service.
        EXPECT_EQ(logLines, std::vector<std::string>{"[Service] " + std::string(kLogPrefix) +
                                                     expectedDetail});
    }
    EXPECT_FALSE(fs::exists(file("new.asif")));
    EXPECT_FALSE(fs::exists(file("o2.asif")));
}

TEST_F(DiskImageServiceTest, OtherInjectedFailuresKeepTheirOperationsCase) {
    // Without exhaustion the layer's description becomes the detail as it is, with no domain or
    // code added, and nothing is logged.
    injection::failNextOperation(
        DiskImageKitError(platform::DiskImageErrorCode::ioFailure, "The disk is on fire."));
    expectDiskImageError(
        [&] { DiskImageService::createImage(file("new.asif"), kGiB, DiskFormat::asif); },
        DiskImageError::Kind::createFailed, "Could not create disk image: The disk is on fire.");

    // Error 1500 of the disk-image domain is not exhaustion.
    const auto base = makeImage("b.asif", 1);
    // Armed only after "b.asif" exists, since creating that image is an operation too. The code
    // 1500 begins with the digits 150, so a plain substring search would wrongly take it for
    // exhaustion.
    injection::failNextOperation(
        DiskImageKitError(std::string(platform::kDiskImageErrorDomain), 1500, "Odd."));
    expectDiskImageError(
        [&] { DiskImageService::createOverlay(file("o.asif"), {base}); },
        DiskImageError::Kind::createFailed,
        "Could not create disk image: Could not create the linked-clone overlay: Odd.");
    EXPECT_TRUE(logLines.empty());
}

TEST(DiskImageServiceExhaustionText, Recognition) {
    // There are two ways to match, both ignoring case. "error 150" or "error code 150" counts only
    // if the text also mentions a disk image, with or without the space, and only as whole words:
    // "suberror 150", "150x", 1500 and a doubled space fail, while a closing full stop is fine.
    // The kIOReturnNoResources name or its value suffices alone; 0xE00002BE read as a signed
    // 32-bit number is -536870210.
    const std::pair<const char*, bool> cases[] = {
        {"The disk image couldn't attach (error 150)", true},
        {"com.apple.DiskImages2.ErrorDomain error code 150", true},
        {"DISK IMAGE failed: ERROR 150.", true},
        {"disk image: error 1500", false},
        {"disk image: error 150x", false},
        {"disk image: suberror 150", false},
        {"error 150", false},
        {"the volume failed with error 150", false},
        {"attach failed: kIOReturnNoResources", true},
        {"KIORETURNNORESOURCES", true},
        {"code -536870210", true},
        {"0xE00002BE", true},
        {"0xe00002be", true},
        {"disk image failed: error code  150", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(DiskImageService::isResourceExhaustion(text), expected);
    }
}

TEST_F(DiskImageServiceTest, ExplainAndDescribe) {
    EXPECT_EQ(DiskImageService::explainResourceExhaustion("all fine"), std::nullopt);
    EXPECT_TRUE(logLines.empty());
    EXPECT_EQ(DiskImageService::explainResourceExhaustion("kIOReturnNoResources"),
              "kIOReturnNoResources");
    EXPECT_EQ(logLines,
              std::vector<std::string>{"[Service] " + std::string(kLogPrefix) + "kIOReturnNoResources"});

    logLines.clear();
    // An exhaustion error gives its detail without logging.
    EXPECT_EQ(DiskImageService::describeError(DiskImageResourcesExhausted("system text")),
              "system text");
    EXPECT_TRUE(logLines.empty());

    const std::string kitText = DiskImageKitError::resourcesExhausted().localizedDescription() +
                                " (" + std::string(platform::kDiskImageErrorDomain) + " error 150)";
    EXPECT_EQ(DiskImageService::describeError(DiskImageKitError::resourcesExhausted()), kitText);
    EXPECT_EQ(logLines.size(), 1u);

    logLines.clear();
    // 15 is a leading part of 150, so this guards the match from the other side: a shorter number
    // does not count either.
    EXPECT_EQ(DiskImageService::describeError(std::runtime_error("disk image error 15")),
              std::nullopt);
    EXPECT_EQ(DiskImageService::describeError(DiskImageError::createFailed("x")), std::nullopt);
    EXPECT_TRUE(logLines.empty());
}

// ----- convertToASIF ---------------------------------------------------------

class ConvertToASIFTest : public DiskImageServiceTest {
protected:
    void SetUp() override {
        // The base version installs the log sink; without this call logLines would stay empty
        // whatever the service logs.
        DiskImageServiceTest::SetUp();
        source = file("source.img");
        // 12 characters and 8180 zero bytes make 8192, exactly two blocks, so the converted image
        // can be expected to have the same size.
        sourceBytes = "raw contents" + std::string(8192 - 12, '\0');
        writeFile(source, sourceBytes);
        // Only the path is set. Tests that need an older file there write it themselves.
        destination = file("converted.asif");
    }
    fs::path source, destination;
    std::string sourceBytes;
};

TEST_F(ConvertToASIFTest, WithTheDiskutilStandIn) {
    const auto standIn =
        testing::builtAppBundle() / "Contents" / "Resources" / "platform-tools" / "diskutil";
    ASSERT_TRUE(fs::exists(standIn)) << "build the diskutil stand-in first: " << standIn;
    platform::setToolOverride("/usr/sbin/diskutil", standIn);

    // A file already at the destination is replaced here, the opposite of createImage, which
    // refuses to touch one.
    writeFile(destination, "an older conversion");
    DiskImageService::convertToASIF(source, destination);
    const auto image = DiskImage::open(destination, DiskImageAccess::readOnly);
    EXPECT_EQ(image->size(), 8192u);
    std::string start(12, '\0');
    image->read(0, std::span(reinterpret_cast<std::uint8_t*>(start.data()), start.size()));
    EXPECT_EQ(start, "raw contents");
    EXPECT_EQ(readAll(source), sourceBytes);

    // Names that begin with "-" are passed as absolute paths, never as options.
    const auto previous = fs::current_path();
    // The working directory belongs to the whole process, so it must be put back. EXPECT_NO_THROW
    // catches an exception from the conversion, and the line that restores it still runs.
    fs::current_path(home.home());
    writeFile("-source.img", sourceBytes);
    EXPECT_NO_THROW(DiskImageService::convertToASIF("-source.img", "-converted.asif"));
    fs::current_path(previous);
    EXPECT_TRUE(DiskImage::looksLikeDiskImage(file("-converted.asif")));
}

TEST_F(ConvertToASIFTest, PassesTheCommandLineAsAList) {
    const auto argsFile = file("args.txt");
    // Writes each argument on a line of its own, so an argument split at a space would show up as
    // an extra line. The exit code 1 ends the conversion there, and the script need not produce an
    // image.
    script("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + argsFile.string() +
           "'; done\nexit 1");
    const auto spaced = file("my source; $(touch pwned).img");
    writeFile(spaced, sourceBytes);
    EXPECT_THROW(DiskImageService::convertToASIF(spaced, destination), DiskImageError);
    EXPECT_EQ(readAll(argsFile), "image\ncreate\nfrom\n--format\nASIF\n" + spaced.string() + "\n" +
                                     destination.string() + "\n");
    // If a shell had interpreted the name, `touch` would have created this file. Where it landed
    // would depend on the working directory, so both likely places are checked.
    EXPECT_FALSE(fs::exists(home.home() / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(ConvertToASIFTest, Failures) {
    const std::string dst = destination.string();
    struct Case {
        const char* name;
        std::string body;
        std::string message;
    };
    // Text on standard error is preferred, but only after trimming: white space alone falls back
    // to the exit code. The byte written by \377 is 0xFF, which never occurs in UTF-8, and is
    // replaced by U+FFFD (EF BF BD). An exit code of 0 is not enough, since the result must also
    // open as an image; the empty message marks that case, where only the start of the detail is
    // fixed.
    const Case cases[] = {
        {"exit status without text", "echo partial > '" + dst + "'\nexit 3",
         "Could not convert disk image: diskutil exited with code 3"},
        {"white space only", "printf ' \\n\\t\\n' >&2\nexit 2",
         "Could not convert disk image: diskutil exited with code 2"},
        {"error text, trimmed", "echo partial > '" + dst + "'\nprintf '\\n  Could not open source.\\n\\n' >&2\nexit 1",
         "Could not convert disk image: Could not open source."},
        {"ill-formed UTF-8 replaced", "printf 'bad \\377 byte\\n' >&2\nexit 1",
         "Could not convert disk image: bad \xEF\xBF\xBD byte"},
        {"success but no image", "echo 'not an image' > '" + dst + "'\nexit 0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.body);
        try {
            DiskImageService::convertToASIF(source, destination);
            ADD_FAILURE() << "no error";
        } catch (const DiskImageError& error) {
            EXPECT_EQ(error.kind(), DiskImageError::Kind::convertFailed);
            if (c.message.empty()) {
                EXPECT_EQ(error.detail().rfind("the converted image didn't open: ", 0), 0u)
                    << error.detail();
            } else {
                EXPECT_EQ(std::string(error.what()), c.message);
            }
        }
        // Checked after every case, including those whose script wrote "partial" or a false image,
        // so nothing is left that could be taken for a finished conversion.
        EXPECT_FALSE(fs::exists(destination));
        EXPECT_EQ(readAll(source), sourceBytes);
    }
    EXPECT_TRUE(logLines.empty());
}

TEST_F(ConvertToASIFTest, ExhaustionFromDiskutil) {
    script("printf 'hdiutil: attach failed - kIOReturnNoResources\\n' >&2\nexit 1");
    try {
        DiskImageService::convertToASIF(source, destination);
        ADD_FAILURE() << "no error";
    } catch (const DiskImageResourcesExhausted& error) {
        EXPECT_EQ(std::string(error.what()), kRestartMessage);
        // Here the detail is diskutil's trimmed text alone. There is no domain or code to add,
        // because the failure came from a tool's output and not from an error object.
        EXPECT_EQ(error.detail(), "hdiutil: attach failed - kIOReturnNoResources");
    }
    EXPECT_EQ(logLines, std::vector<std::string>{"[Service] " + std::string(kLogPrefix) +
                                                 "hdiutil: attach failed - kIOReturnNoResources"});
}

TEST_F(ConvertToASIFTest, DiskutilThatCannotStart) {
    platform::setToolOverride("/usr/sbin/diskutil", file("no-such-tool"));
    try {
        DiskImageService::convertToASIF(source, destination);
        ADD_FAILURE() << "no error";
    } catch (const DiskImageError& error) {
        EXPECT_EQ(error.kind(), DiskImageError::Kind::convertFailed);
        // A tool that never started has no exit code or output, so it gets its own prefix. That
        // prefix is 27 characters long, and the size check below requires a reason after it.
        EXPECT_EQ(error.detail().rfind("could not launch diskutil: ", 0), 0u) << error.detail();
        EXPECT_GT(error.detail().size(), 27u);
    }
}

}  // namespace
}  // namespace corvane
