/*
 * Runs image files through templateFromImageFile and checks the template made, the folders left on
 * disk and the progress reported on the way. The fixture below prepares one small disk and its xz
 * form, writes the files to import into a Desktop folder under the test's home, and collects the
 * progress of imports started with add(). The tests go from a plain import through repeated
 * content, two imports at once and catalogue matches to a cancelled and a failed conversion. In
 * those last two the unpacked copy has to disappear while the file the user gave has to stay.
 */
#include "service/images/image_file_templates.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/security/digests.h"
#include "service/core/cancelled_operations.h"
#include "service/images/image_import_error.h"
#include "service/images/testing/template_fixture.h"
#include "service/images/testing/xz_samples.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace image_testing;

std::string sha512Hex(std::string_view bytes) {
    return security::lowerHex(security::digestBytes(security::DigestAlgorithm::sha512, bytes));
}

class ImageFileTemplatesTest : public TemplateFixture {
protected:
    ImageFileTemplatesTest() {
        disk_ = rawGPTDisk(1024 * 1024, false, 11);
        xz_ = service::testing::xzCompress(disk_);
    }
    fs::path file(const std::string& name, const std::string& bytes) {
        const fs::path made = home_.folder() / "Desktop" / name;
        writeFile(made, bytes);
        return made;
    }
    VMItem add(const fs::path& image, std::size_t at = 0, const std::string& fallback = "Fallback") {
        // `at` picks the storage location by its index in folders_, and `fallback` is the name the
        // template gets when no catalogue entry matches the file.
        return templateFromImageFile(
            [this](const std::string& text, double fraction) {
                // One test calls add() from two threads, so both may append here at the same
                // moment. The tests that read reports_ do so without the lock, after their imports
                // have returned.
                std::lock_guard guard(lock_);
                reports_.emplace_back(text, fraction);
            },
            image, folders_[at], fallback, copier());
    }
    // The digest lands in two entries, the macOS one and the Debian one, so a lookup that finds
    // Debian has also passed over the macOS entry before it. `os` is raw JSON pasted in after the
    // digest's closing quote, so it has to begin with a comma, as in ,"os":"linux"; left empty,
    // the Debian entry has no os key.
    std::string catalogueWith(const std::string& digest, const std::string& os = "") const {
        return R"({"version":1,"generatedAt":"2026-06-01T10:00:00Z","images":[
{"id":"macos-15","name":"macOS 15","family":"macos","version":"15","arch":"arm64","os":"macos",
 "url":"https://updates.test/U_15.1_A_Restore.ipsw","digest":")" + digest + R"("},
{"id":"nodigest","name":"No Digest","family":"ubuntu","version":"1","arch":"arm64",
 "url":"https://images.test/none.img"},
{"id":"debian-12","name":"Debian 12","family":"debian","version":"12","arch":"arm64",
 "url":"https://images.test/debian-12.raw","digest":")" + digest + "\"" + os + R"(}]})";
    }

    std::string disk_, xz_;
    std::mutex lock_;
    std::vector<std::pair<std::string, double>> reports_;
};

TEST_F(ImageFileTemplatesTest, AnXZFileIsUnpackedConvertedAndItsCopyRemoved) {
    const fs::path given = file("disk.raw.xz", xz_);
    const VMItem made = add(given);
    EXPECT_EQ(made.config.name, "Fallback");
    ASSERT_TRUE(made.config.cloudImage);
    const CloudImageSource& record = *made.config.cloudImage;
    // Both plain digests are taken over the compressed bytes as they were given, and carry no
    // algorithm prefix. contentDigest below covers the unpacked disk and does have one, so the two
    // must not be compared with each other.
    EXPECT_EQ(record.digest, sha256Hex(xz_));
    EXPECT_EQ(record.sha512, sha512Hex(xz_));
    EXPECT_EQ(record.sourceFileName, "disk.raw.xz");
    EXPECT_FALSE(record.catalogID);
    EXPECT_FALSE(record.sourceURL);
    EXPECT_FALSE(record.vendorDigest);
    EXPECT_EQ(record.contentDigest, "sha256:" + sha256Hex(disk_));
    // Reads the converted disk back and compares it with the raw bytes, which shows that unpacking
    // and converting kept the content whole.
    EXPECT_EQ(imageContent({made.bundleURL / "disk.asif"}), disk_);
    EXPECT_TRUE(fs::exists(given));
    // The Downloads folder itself has to go, not just the copy inside it.
    EXPECT_FALSE(fs::exists(folders_[0] / "Templates" / "Downloads"));

    // Checking 0 to 0.1, unpacking 0.1 to 0.3, converting 0.3 to 1.
    ASSERT_FALSE(reports_.empty());
    // The 1e-9 absorbs floating-point rounding at the phase borders: 0.1 + 0.2, for example, gives
    // 0.30000000000000004 in doubles and would fail a bare comparison with 0.3.
    for (const auto& [text, fraction] : reports_) {
        if (text == "Checking disk.raw.xz") {
            EXPECT_LE(fraction, 0.1 + 1e-9);
        } else if (text == "Unpacking disk.raw.xz") {
            EXPECT_TRUE(fraction >= 0.1 && fraction <= 0.3 + 1e-9) << fraction;
        } else {
            EXPECT_EQ(text, "Converting Fallback");
            EXPECT_GE(fraction, 0.3 - 1e-9);
        }
    }
    EXPECT_EQ(reports_.back().second, 1.0);
}

TEST_F(ImageFileTemplatesTest, TheSameContentUnderAnotherNameGivesTheSameTemplate) {
    const VMItem first = add(file("a.img", disk_));
    // Drops the first import's reports, so that back() below can only come from the second import.
    reports_.clear();
    const VMItem second = add(file("b.raw", disk_), 0, "Other");
    EXPECT_EQ(second.config.id, first.config.id);
    EXPECT_EQ(templates().size(), 1u);
    // A twin found: nothing after the checking phase.
    ASSERT_FALSE(reports_.empty());
    EXPECT_LE(reports_.back().second, 0.1);
    EXPECT_EQ(reports_.back().first, "Checking b.raw");
    EXPECT_TRUE(fs::exists(home_.folder() / "Desktop" / "b.raw"));

    // In another location: copied there, not converted again.
    const VMItem copy = add(file("c.raw", disk_), 1);
    // Read after all three imports, so a count of 1 also says that the second import, into the
    // same location, needed no copy.
    EXPECT_EQ(copies_, 1);
    EXPECT_EQ(copy.bundleURL.parent_path(), folders_[1] / "Templates");
}

TEST_F(ImageFileTemplatesTest, OneFileAddedTwiceAtOnceGivesOneTemplate) {
    const fs::path given = file("same.img", disk_);
    std::optional<VMItem> other;
    std::thread second([&] { other = add(given); });
    const VMItem first = add(given);
    // `other` is written on the second thread and must not be read before this join.
    second.join();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->config.id, first.config.id);
    EXPECT_EQ(templates().size(), 1u);
}

TEST_F(ImageFileTemplatesTest, TheCatalogueNamesAnImageByEitherDigestInAnyCase) {
    const auto upper = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    struct Case {
        // Makes the digest the catalogue will publish from the bytes of the file about to be
        // imported.
        std::function<std::string(const std::string&)> digestOf;
        bool matches;
    };
    const std::vector<Case> cases = {
        {[](const std::string& bytes) { return "sha256:" + sha256Hex(bytes); }, true},
        {[&](const std::string& bytes) { return upper("sha512:" + sha512Hex(bytes)); }, true},
        {[](const std::string&) { return "sha256:" + sha256Hex("another file"); }, false},
    };
    unsigned seed = 20;
    for (const Case& c : cases) {
        // The seeds run 21, 22, 23, giving each case a disk of its own. With repeated content, a
        // template from an earlier case could answer for a later one.
        const std::string bytes = rawGPTDisk(1024 * 1024, false, ++seed);
        const std::string digest = c.digestOf(bytes);
        writeCatalogue(catalogueWith(digest));
        // 21, 22 and 23 modulo 3 give the locations 0, 1 and 2.
        const VMItem made = add(file("img-" + std::to_string(seed) + ".img", bytes), seed % 3);
        ASSERT_TRUE(made.config.cloudImage);
        if (c.matches) {
            EXPECT_TRUE(made.config.name.starts_with("Debian 12")) << made.config.name;
            EXPECT_EQ(made.config.cloudImage->catalogID, "debian-12");
            EXPECT_EQ(made.config.cloudImage->sourceURL, "https://images.test/debian-12.raw");
            // The digest is recorded as the catalogue spells it, capitals included, not in a
            // normalised form.
            EXPECT_EQ(made.config.cloudImage->vendorDigest, digest);
        } else {
            EXPECT_EQ(made.config.name, "Fallback");
            EXPECT_FALSE(made.config.cloudImage->catalogID);
        }
        EXPECT_FALSE(made.config.cloudImage->guestOS);
    }
}

TEST_F(ImageFileTemplatesTest, MacOSEntriesAndTheOSOfAnEntryAreNeverTaken) {
    // The macOS entry carries the file's digest, and the cloud entry says "linux".
    writeCatalogue(catalogueWith("sha512:" + sha512Hex(disk_), R"(,"os":"linux")"));
    const VMItem made = add(file("FreeBSD-disk.img", disk_));
    EXPECT_EQ(made.config.name, "Debian 12");
    // The system agrees with the file's name, FreeBSD-disk.img, and not with the "linux" of the
    // entry that supplied the template's name.
    EXPECT_EQ(made.config.cloudImage->guestOS, "freebsd");
    EXPECT_EQ(made.config.cloudImage->vendorDigest, "sha512:" + sha512Hex(disk_));
}

TEST_F(ImageFileTemplatesTest, ACancelDuringTheConversionStopsTheImportAndRemovesTheCopy) {
    const std::string big = rawGPTDisk(6 * 1024 * 1024, false, 31);
    const fs::path given = file("big.raw.xz", service::testing::xzCompress(big));
    const UUID operation = UUID::random();
    std::string failure;
    {
        // The scope ties the import to this operation's id. The inner block ends it before the
        // checks below, the last of which expects the id to be gone from the cancelled set.
        const OperationScope scope(operation);
        failure = errorText([&] {
            templateFromImageFile(
                [&](const std::string& text, double) {
                    // Cancels from within the progress callback at the first conversion report,
                    // when unpacking is over and there is a copy to clean up.
                    if (text.starts_with("Converting ")) cancelledOperationIDs().insert(operation);
                },
                given, folders_[0], "Big", copier());
        });
    }
    EXPECT_EQ(failure, ImageImportError::cancelled().what());
    EXPECT_TRUE(fs::exists(given));
    EXPECT_FALSE(fs::exists(folders_[0] / "Templates" / "Downloads"));
    EXPECT_TRUE(templates().empty());
    EXPECT_FALSE(cancelledOperationIDs().contains(operation));
}

TEST_F(ImageFileTemplatesTest, AFailedConversionRemovesTheUnpackedCopyButNeverTheFile) {
    // Stands in for diskutil with a script that fails, so a conversion that gets as far as running
    // it can't succeed.
    home_.useDiskutilScript("echo 'no luck' >&2\nexit 1\n");
    const fs::path given = file("disk.raw.xz", xz_);
    EXPECT_NE(errorText([&] { add(given); }), "(no failure)");
    EXPECT_TRUE(fs::exists(given));
    EXPECT_FALSE(fs::exists(folders_[0] / "Templates" / "Downloads"));
    EXPECT_TRUE(templates().empty());
    // The .img extension isn't enough: 70,000 bytes of 'q' are refused for their content. The
    // failing script is still in place, so this exact message also shows that the refusal isn't a
    // conversion failure.
    const fs::path plain = file("plain.img", std::string(70'000, 'q'));
    EXPECT_EQ(errorText([&] { add(plain); }),
              "plain.img isn't a cloud image. Distributions publish these as qcow2 (.img, .qcow2) or raw (.raw, "
              "optionally .xz) disk images.");
    EXPECT_TRUE(fs::exists(plain));
}

}  // namespace
}  // namespace corvane::service
