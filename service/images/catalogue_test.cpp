/*
 * Checks which bytes count as a catalogue and what the look-ups return, mostly by signing sample
 * text with a test key at run time, so a changed sample needs no new signature. Tables of cases
 * drive the refusals, look-ups, version numbers and URL entries. One test checks the shipped files
 * against the built-in key, and another writes files to a temporary folder for loadCatalog. The
 * overrides set here hold for the whole process, not for one test.
 */
#include "service/images/catalogue.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/date.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "service/images/testing/catalogue_signing.h"

namespace corvane::service {
namespace {

using testing::signWithTestKey;

// The order and count of entries matter: tests index into the list and expect six. noble-daily
// stands before jammy and carries that id as an alias, Debian-13 has a capital in its id, and
// macos-mixed has an os that differs from macos only in case; each of these decides a look-up
// below.
const std::string kCatalogue = R"({
  "version": 3,
  "generatedAt": "2025-06-01T10:00:00Z",
  "images": [
    {"id": "noble-daily", "name": "Ubuntu daily", "family": "ubuntu", "version": "24.04", "arch": "arm64",
     "url": "https://images.example/noble-daily.img", "aliases": ["jammy"]},
    {"id": "jammy", "name": "Ubuntu 22.04", "family": "ubuntu", "version": "22.04", "arch": "arm64",
     "url": "https://images.example/jammy.img", "digest": "sha256:ABCDEF", "checksumURL": null},
    {"id": "debian-12", "name": "Debian 12", "family": "debian", "version": "12", "arch": "arm64",
     "url": "https://images.example/debian-12.qcow2", "aliases": ["bookworm"], "extra": "ignored"},
    {"id": "Debian-13", "name": "Debian 13", "family": "debian", "version": "13", "arch": "arm64",
     "url": "https://images.example/debian-13.qcow2"},
    {"id": "macos-15.1", "name": "macOS 15.1", "family": "macos", "version": "15.1", "arch": "arm64",
     "url": "https://images.example/UniversalMac_15.1_24B83_Restore.ipsw", "os": "macos", "aliases": ["sequoia"]},
    {"id": "macos-mixed", "name": "Mixed case", "family": "macos", "version": "1", "arch": "arm64",
     "url": "https://images.example/mixed.ipsw", "os": "macOS"}
  ]
})";

TEST(SignedCatalogue, ASignatureEndingInALineBreakVerifies) {
    const auto catalogue = verifiedCatalog(kCatalogue, signWithTestKey(kCatalogue) + "\n");
    ASSERT_TRUE(catalogue.has_value());
    EXPECT_EQ(catalogue->version, 3);
    EXPECT_EQ(formatISO8601Plain(catalogue->generatedAt), "2025-06-01T10:00:00Z");
    ASSERT_EQ(catalogue->images.size(), 6u);
    EXPECT_EQ(catalogue->images[1].digest, "sha256:ABCDEF");
    // An explicit null, as in this entry, and a key that is left out, as for the digest in the
    // next check, both decode to an absent value.
    EXPECT_EQ(catalogue->images[1].checksumURL, std::nullopt);
    EXPECT_EQ(catalogue->images[0].digest, std::nullopt);
    // White space of any kind around the Base64 text is allowed.
    EXPECT_TRUE(verifiedCatalog(kCatalogue, "  \t" + signWithTestKey(kCatalogue) + "\r\n\n").has_value());
}

TEST(SignedCatalogue, WhatDoesNotVerifyOrDecodeIsNoCatalogue) {
    const std::string signature = signWithTestKey(kCatalogue);
    // This and the next two texts get correct signatures of their own, so it is the decoding that
    // has to refuse them, not the signature check.
    const std::string fractional = R"({"version": 1, "generatedAt": "2025-06-01T10:00:00.5Z", "images": []})";
    const std::string noArch = R"({"version": 1, "generatedAt": "2025-06-01T10:00:00Z", "images": [
        {"id": "a", "name": "A", "family": "f", "version": "1", "url": "https://x.example/a.img"}]})";
    const std::string notJSON = "this is not a catalogue";
    struct Case {
        const char* what;
        std::string bytes;
        std::string signature;
    };
    // The first case is refused because trimming stops at the ends of the text. In the last, 40
    // Base64 characters are ten whole groups and decode to 30 bytes: valid Base64, but too short
    // for the 64 bytes of a signature.
    const Case cases[] = {
        {"a signature broken over two lines", kCatalogue, signature.substr(0, 40) + "\n" + signature.substr(40)},
        {"a space after signing", kCatalogue + " ", signature},
        {"fractional seconds", fractional, signWithTestKey(fractional)},
        {"an entry without arch", noArch, signWithTestKey(noArch)},
        {"signed text that is not JSON", notJSON, signWithTestKey(notJSON)},
        {"no signature", kCatalogue, ""},
        {"a signature that isn't Base64", kCatalogue, "not base64!"},
        {"a signature of the wrong length", kCatalogue, signature.substr(0, 40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(verifiedCatalog(c.bytes, c.signature), std::nullopt);
    }
}

// The sample also writes its time with an offset of two hours instead of Z, so this form has to
// decode as well.
TEST(SignedCatalogue, AnEntryWithoutDigestIsFine) {
    const std::string bytes = R"({"version": 1, "generatedAt": "2025-06-01T10:00:00+02:00", "images": [
        {"id": "a", "name": "A", "family": "f", "version": "1", "arch": "arm64", "url": "https://x.example/a.img"}]})";
    const auto catalogue = verifiedCatalog(bytes, signWithTestKey(bytes));
    ASSERT_TRUE(catalogue.has_value());
    EXPECT_EQ(catalogue->images.at(0).digest, std::nullopt);
}

TEST(SignedCatalogue, LookUpsTakeTheIdBeforeAnAliasAndKeepMacOSApart) {
    const auto catalogue = verifiedCatalog(kCatalogue, signWithTestKey(kCatalogue));
    ASSERT_TRUE(catalogue.has_value());
    // An absent id means the query must find nothing. wantMacOS picks the group to search, which
    // is why the same query can appear twice with different results.
    struct Case {
        const char* query;
        bool wantMacOS;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {"jammy", false, "jammy"},            // an earlier entry's alias loses to the id
        {"Debian-12", false, "debian-12"},    // the query is lower-cased
        {"BOOKWORM", false, "debian-12"},
        {"debian-13", false, std::nullopt},   // stored as Debian-13: found by no query
        {"Debian-13", false, std::nullopt},
        {"Debian 12", false, std::nullopt},   // names are never compared
        {" jammy", false, std::nullopt},      // nor is the query trimmed
        {"macos-15.1", false, std::nullopt},  // a restore image is no cloud image
        {"macos-15.1", true, "macos-15.1"},
        {"Sequoia", true, "macos-15.1"},
        {"jammy", true, std::nullopt},
        {"macos-mixed", true, std::nullopt},  // "macOS" isn't exactly "macos"
        {"macos-mixed", false, "macos-mixed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const auto entry = findCatalogEntry(c.query, *catalogue, c.wantMacOS);
        EXPECT_EQ(entry ? std::optional<std::string>(entry->id) : std::nullopt, c.id);
    }
}

TEST(SignedCatalogue, InstallerVersionsComeFromTheSecondPieceOfTheName) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::int64_t>> version;
    };
    // Splitting drops empty pieces, so the doubled underscores in the fourth name still leave
    // 15.x.2 second, and its x is skipped. UniversalMac_15.1.ipsw has just two pieces, one short
    // of the three required, and beta holds no number at all.
    const Case cases[] = {
        {"UniversalMac_15.1_24B83_Restore.ipsw", std::vector<std::int64_t>{15, 1}},
        {"UniversalMac_15.1_24B83_Restore.IPSW", std::vector<std::int64_t>{15, 1}},
        {"UniversalMac_14.6.1_23G93_Restore.ipsw", std::vector<std::int64_t>{14, 6, 1}},
        {"UniversalMac__15.x.2__24B83_Restore.ipsw", std::vector<std::int64_t>{15, 2}},
        {"UniversalMac_15.1.ipsw", std::nullopt},
        {"UniversalMac_beta_24B83_Restore.ipsw", std::nullopt},
        {"UniversalMac_15.1_24B83_Restore.img", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(installerVersion(c.name), c.version);
    }
}

TEST(SignedCatalogue, RestoreImageURLsGetAnEntryOfTheirOwn) {
    struct Case {
        const char* url;
        std::optional<std::string> id, name, version;
    };
    // The second to fourth URLs show how the numbers are written: a lone 15 gains .0, a patch of 0
    // disappears and a patch of 1 stays. Custom has no version piece, so its id is the lower-cased
    // stem and its name the stem as written. Capitals in scheme or extension don't matter, but
    // plain http is refused.
    const Case cases[] = {
        {"https://updates.example/a/UniversalMac_15.1_24B83_Restore.ipsw", "macos-15.1", "macOS 15.1 (24B83)", "15.1"},
        {"https://updates.example/UniversalMac_15_24A335_Restore.ipsw", "macos-15.0", "macOS 15.0 (24A335)", "15.0"},
        {"https://updates.example/UniversalMac_15.1.0_24B83_Restore.ipsw", "macos-15.1", "macOS 15.1 (24B83)", "15.1"},
        {"https://updates.example/UniversalMac_15.1.1_24B91_Restore.ipsw", "macos-15.1.1", "macOS 15.1.1 (24B91)",
         "15.1.1"},
        {"HTTPS://updates.example/Custom.IPSW", "macos-custom", "Custom", ""},
        {"https://updates.example/Custom.ipsw", "macos-custom", "Custom", ""},
        {"http://updates.example/UniversalMac_15.1_24B83_Restore.ipsw", std::nullopt, std::nullopt, std::nullopt},
        {"https://updates.example/disk.img", std::nullopt, std::nullopt, std::nullopt},
        {"not a url", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto entry = installerEntryForURL(c.url);
        // An assertion, since the checks below dereference both sides; it also makes sure that a
        // refused URL leaves the loop body at the next line.
        ASSERT_EQ(entry.has_value(), c.id.has_value());
        if (!entry) continue;
        EXPECT_EQ(entry->id, *c.id);
        EXPECT_EQ(entry->name, *c.name);
        EXPECT_EQ(entry->version, *c.version);
        EXPECT_EQ(entry->family, "macos");
        EXPECT_EQ(entry->arch, "arm64");
        EXPECT_EQ(entry->os, "macos");
        EXPECT_EQ(entry->url, c.url);
        EXPECT_EQ(entry->digest, std::nullopt);
        EXPECT_EQ(entry->aliases, std::nullopt);
        EXPECT_EQ(entry->checksumURL, std::nullopt);
        EXPECT_EQ(entry->note, std::nullopt);
    }
}

TEST(SignedCatalogue, TheShippedCatalogueVerifiesWithTheBuiltInKey) {
    // Clears whatever key an earlier test in this process left behind; otherwise the shipped files
    // would be checked against that one.
    catalogue_testing::setPublicKeyOverride("");
    const std::filesystem::path folder = CORVANE_SHIPPED_CATALOG_DIR;
    const auto catalogue = verifiedCatalog(platform::readFile(folder / "catalog.json"),
                                           platform::readFile(folder / "catalog.json.sig"));
    ASSERT_TRUE(catalogue.has_value());
    // A signed catalogue with no images would verify too, so this needs its own check.
    EXPECT_FALSE(catalogue->images.empty());
}

TEST(SignedCatalogue, LoadingReadsBothFilesOfTheCatalogueFolder) {
    corvane::testing::TempDir folder;
    catalogue_testing::setCatalogDirectoryOverride(folder.path());
    // Three stages follow: an empty folder, then the catalogue without its signature, then both.
    // Only the last gives a catalogue.
    EXPECT_EQ(loadCatalog(), std::nullopt);
    platform::writeFileAtomically(folder.path() / "catalog.json", kCatalogue);
    EXPECT_EQ(loadCatalog(), std::nullopt);
    platform::writeFileAtomically(folder.path() / "catalog.json.sig", signWithTestKey(kCatalogue) + "\n");
    const auto catalogue = loadCatalog();
    ASSERT_TRUE(catalogue.has_value());
    EXPECT_EQ(catalogue->images.size(), 6u);
    // Another key: the same files are no catalogue.
    catalogue_testing::setPublicKeyOverride("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    EXPECT_EQ(loadCatalog(), std::nullopt);
    // Both overrides are put back to unset, as the temporary folder and this other key mean
    // nothing to tests that run later in the process.
    catalogue_testing::setPublicKeyOverride("");
    catalogue_testing::setCatalogDirectoryOverride("");
}

TEST(SignedCatalogue, TheEmptyCatalogueHasVersionOneAndTheDistantPast) {
    const CloudImageCatalog empty = emptyCatalog();
    EXPECT_EQ(empty.version, 1);
    // The date that emptyCatalog sets prints as the first day of year 1.
    EXPECT_EQ(formatISO8601Plain(empty.generatedAt), "0001-01-01T00:00:00Z");
    EXPECT_TRUE(empty.images.empty());
}

}  // namespace
}  // namespace corvane::service
