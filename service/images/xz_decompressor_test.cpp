#include "service/images/xz_decompressor.h"

#include <gtest/gtest.h>

#include <random>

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

}  // namespace
}  // namespace corvane::service
