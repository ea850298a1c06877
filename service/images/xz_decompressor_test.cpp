#include "service/images/xz_decompressor.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <random>
#include <stdexcept>

#include "platform/compression/testing/xz_encoding.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "service/images/testing/xz_samples.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using testing::xzCompress;

std::string randomishContent(std::size_t size) {
    std::mt19937 generator(7);
    std::string content(size, '\0');
    // Half random, half repeated, so that it compresses a little.
    for (std::size_t i = 0; i < size; ++i) content[i] = (i / 4096) % 2 ? 'z' : static_cast<char>(generator());
    return content;
}

// Whether a thread of this process is the decompressor's writer (it is
// named so), read from /proc.
bool writerThreadRunning() {
    std::error_code error;
    for (fs::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error)) {
        const auto name = platform::tryReadFile(it->path() / "comm");
        if (name && *name == "xz-writer\n") return true;
    }
    return false;
}

// Like a disk image, and quick to pack: in every 32 KiB, 4 KiB of noise and
// then a repeated text, so that output grows at an even pace along the
// archive.
std::string imageLikeContent(std::size_t size) {
    std::string content(size, '\0');
    std::mt19937_64 generator(11);
    for (std::size_t i = 0; i < size; i += 8) {
        if (i % 32768 < 4096) {
            const std::uint64_t value = generator();
            for (std::size_t k = 0; k < 8 && i + k < size; ++k) content[i + k] = static_cast<char>(value >> (8 * k));
        } else {
            for (std::size_t k = 0; k < 8 && i + k < size; ++k) content[i + k] = "raw disk "[(i + k) % 9];
        }
    }
    return content;
}

struct XZDecompressorTest : ::testing::Test {
    corvane::testing::TempDir folder;
    fs::path at(const char* name) const { return folder.path() / name; }
};

TEST_F(XZDecompressorTest, OnlyTheStreamMagicMakesAnXZFile) {
    platform::writeFileAtomically(at("five"), std::string("\xFD\x37\x7A\x58\x5A", 5));
    platform::writeFileAtomically(at("empty"), "");
    platform::writeFileAtomically(at("magic"), std::string("\xFD\x37\x7A\x58\x5A\x00", 6));
    platform::writeFileAtomically(at("real.xz"), xzCompress("hello"));
    platform::writeFileAtomically(at("text"), "hello world");
    fs::create_directory(at("folder"));
    struct Case {
        const char* name;
        bool xz;
    };
    for (const Case& c : {Case{"five", false}, Case{"empty", false}, Case{"missing", false}, Case{"folder", false},
                          Case{"text", false}, Case{"magic", true}, Case{"real.xz", true}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(XZDecompressor::isXZFile(at(c.name)), c.xz);
    }
}

TEST_F(XZDecompressorTest, UnpacksTheArchiveAndReportsProgressUpToOne) {
    const std::string content = randomishContent(9 * 1024 * 1024 + 17);
    platform::writeFileAtomically(at("image.xz"), xzCompress(content));
    platform::writeFileAtomically(at("image"), "an older file that the new one replaces, longer than nothing");
    std::vector<double> reports;
    XZDecompressor::decompress(at("image.xz"), at("image"), [&](double fraction) { reports.push_back(fraction); });
    EXPECT_EQ(platform::readFile(at("image")), content);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), 1.0);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_LE(reports[i], 1.0);
        if (i > 0 && i + 1 < reports.size()) {
            EXPECT_GE(reports[i] - reports[i - 1], 0.01);
        }
    }
}

TEST_F(XZDecompressorTest, ATruncatedOrEmptyArchiveIsCorruptAndTheOutputStays) {
    const std::string content = randomishContent(3 * 1024 * 1024);
    const std::string archive = xzCompress(content);
    platform::writeFileAtomically(at("cut.img.xz"), archive.substr(0, archive.size() / 2));
    platform::writeFileAtomically(at("empty.xz"), "");
    for (const char* name : {"cut.img.xz", "empty.xz"}) {
        SCOPED_TRACE(name);
        try {
            XZDecompressor::decompress(at(name), at("out"), nullptr);
            ADD_FAILURE() << "no error";
        } catch (const XZDecompressor::DecompressError& error) {
            EXPECT_TRUE(error.is(XZErrorCode::corrupt));
            EXPECT_STREQ(error.what(), (std::string(name) + " isn't a valid xz archive, or is truncated.").c_str());
        }
        EXPECT_TRUE(fs::exists(at("out")));
        // What was decoded before the cut was written.
        if (std::string(name) == "cut.img.xz") {
            EXPECT_GT(fs::file_size(at("out")), 0u);
        }
    }
}

TEST_F(XZDecompressorTest, ALinkAtTheDestinationIsReplacedNotWrittenThrough) {
    platform::writeFileAtomically(at("a.xz"), xzCompress("new content"));
    platform::writeFileAtomically(at("elsewhere"), "kept");
    fs::create_symlink(at("elsewhere"), at("out"));
    XZDecompressor::decompress(at("a.xz"), at("out"), nullptr);
    EXPECT_FALSE(fs::is_symlink(at("out")));
    EXPECT_EQ(platform::readFile(at("out")), "new content");
    EXPECT_EQ(platform::readFile(at("elsewhere")), "kept");
}

TEST_F(XZDecompressorTest, ASecondStreamIsIgnored) {
    platform::writeFileAtomically(at("two.xz"), xzCompress("first stream") + xzCompress("second stream"));
    XZDecompressor::decompress(at("two.xz"), at("out"), nullptr);
    EXPECT_EQ(platform::readFile(at("out")), "first stream");
}

TEST_F(XZDecompressorTest, AMissingSourceOrAnUncreatableDestinationSaySo) {
    EXPECT_THROW(XZDecompressor::decompress(at("missing.xz"), at("out"), nullptr), platform::Error);
    platform::writeFileAtomically(at("a.xz"), xzCompress("a"));
    try {
        XZDecompressor::decompress(at("a.xz"), folder.path() / "no-such-folder" / "out.img", nullptr);
        ADD_FAILURE() << "no error";
    } catch (const XZDecompressor::DecompressError& error) {
        EXPECT_STREQ(error.what(), "Couldn't unpack the archive: couldn't create out.img");
    }
}

TEST_F(XZDecompressorTest, SingleAndMultiBlockFilesUnpackByteForByte) {
    // Several times the output buffers, the last one short: one block as
    // single-threaded `xz` writes it, one block stating its sizes, and blocks
    // the decoder takes side by side.
    const std::string content = imageLikeContent(13 * 1024 * 1024 + 4097);
    platform::writeFileAtomically(at("streamed.img.xz"), platform::testing::xzStreamed(content, 1));
    platform::writeFileAtomically(at("one.img.xz"), xzCompress(content));
    platform::writeFileAtomically(at("blocks.img.xz"), platform::testing::xzInBlocks(content, 1024 * 1024, 1));
    for (const char* name : {"streamed.img.xz", "one.img.xz", "blocks.img.xz"}) {
        SCOPED_TRACE(name);
        XZDecompressor::decompress(at(name), at("out"), nullptr);
        EXPECT_TRUE(platform::readFile(at("out")) == content);
        EXPECT_FALSE(writerThreadRunning());
    }
}

TEST_F(XZDecompressorTest, ADamagedArchiveIsCorruptAfterWhatCameBeforeTheDamageIsWritten) {
    const std::string content = imageLikeContent(12 * 1024 * 1024);
    std::string archive = platform::testing::xzStreamed(content, 1);
    // Flipped bits three quarters in: about 9 MiB decode before them.
    for (std::size_t i = archive.size() * 3 / 4; i < archive.size() * 3 / 4 + 64; ++i)
        archive[i] = static_cast<char>(archive[i] ^ 0x5A);
    platform::writeFileAtomically(at("damaged.img.xz"), archive);
    try {
        XZDecompressor::decompress(at("damaged.img.xz"), at("out"), nullptr);
        ADD_FAILURE() << "no error";
    } catch (const XZDecompressor::DecompressError& error) {
        EXPECT_TRUE(error.is(XZErrorCode::corrupt));
        EXPECT_STREQ(error.what(), "damaged.img.xz isn't a valid xz archive, or is truncated.");
    }
    EXPECT_FALSE(writerThreadRunning());
    const std::string written = platform::readFile(at("out"));
    ASSERT_GE(written.size(), 8u * 1024 * 1024);
    EXPECT_TRUE(written.compare(0, 8 * 1024 * 1024, content, 0, 8 * 1024 * 1024) == 0);
}

struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("cancelled") {}
};

TEST_F(XZDecompressorTest, AProgressCallbackThatThrowsEndsTheRunWithItsException) {
    const std::string content = imageLikeContent(16 * 1024 * 1024);
    platform::writeFileAtomically(at("image.xz"), platform::testing::xzStreamed(content, 1));
    bool writerSeen = false;
    double stoppedAt = 0;
    EXPECT_THROW(XZDecompressor::decompress(at("image.xz"), at("out"),
                                            [&](double fraction) {
                                                writerSeen = writerSeen || writerThreadRunning();
                                                if (fraction >= 0.5) {
                                                    stoppedAt = fraction;
                                                    throw Cancelled();
                                                }
                                            }),
                 Cancelled);
    // The writer ran during the run and ended with it.
    EXPECT_TRUE(writerSeen);
    EXPECT_FALSE(writerThreadRunning());
    EXPECT_LT(stoppedAt, 1.0);
    const std::string written = platform::readFile(at("out"));
    EXPECT_GT(written.size(), 0u);
    EXPECT_LT(written.size(), content.size());
    EXPECT_TRUE(written.compare(0, written.size(), content, 0, written.size()) == 0);
}

// Unpacks `archive` in a child process whose files may not grow past
// `limit` bytes; the child exits 0 when the write's failure came out of the
// call as a file error saying the file grew too large, with the writer
// ended.
int unpackWithFileSizeLimit(const fs::path& archive, const fs::path& out, rlim_t limit) {
    const pid_t child = ::fork();
    if (child == 0) {
        // Past the limit a write fails with EFBIG instead of a signal.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit bound{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) ::_exit(10);
        try {
            XZDecompressor::decompress(archive, out, nullptr);
            ::_exit(11);
        } catch (const platform::FileError& error) {
            ::_exit(error.code() == EFBIG && !writerThreadRunning() ? 0 : 12);
        } catch (...) {
            ::_exit(13);
        }
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(XZDecompressorTest, AWriteThatFailsIsReportedWhereverItFalls) {
    // The second buffer fails: mid-way through a long file, and as the last
    // buffer of a short one (found only when the run ends).
    const rlim_t limit = 5 * 1024 * 1024;
    for (const auto& [name, size] : {std::pair("long.xz", 12u << 20), std::pair("short.xz", 6u << 20)})
        platform::writeFileAtomically(at(name), platform::testing::xzStreamed(imageLikeContent(size), 1));
    // Blocks decoded side by side: the same writer, beside the decoder's threads.
    platform::writeFileAtomically(at("blocks.xz"),
                                  platform::testing::xzInBlocks(imageLikeContent(12u << 20), 1u << 20, 1));
    for (const char* name : {"long", "short", "blocks"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(unpackWithFileSizeLimit(at((std::string(name) + ".xz").c_str()), at(name), limit), 0);
        EXPECT_EQ(fs::file_size(at(name)), limit);
    }
}

}  // namespace
}  // namespace corvane::service
