// Where a cloud image came from, and digest references to it.
#include <gtest/gtest.h>

#include "base/json_coding.h"
#include "models/config/cloud_image_source.h"

namespace corvane {
namespace {

// Hex letters rather than digits, so that upper-casing a digest changes its text and the
// letter-case rows below test something.
const std::string kSHA256(64, 'a');
const std::string kSHA512 = std::string(64, 'b') + std::string(64, 'c');

// A source as it stands before its template is made: only the two download facts are set, so
// contentDigest stays empty, virtualSize 0 and the optional fields absent.
CloudImageSource pulledSource() {
    CloudImageSource source;
    source.digest = kSHA256;
    source.sourceFileName = "noble-server-cloudimg-arm64.img";
    return source;
}

TEST(CloudImageSourceCoding, SourceBeforeItsTemplateWritesFourKeysAndReadsBackUnchanged) {
    const CloudImageSource source = pulledSource();
    const Json written = source.toJSON();
    // Absent optional fields leave no key at all, while the empty contentDigest and the zero size
    // are still written, because reading refuses a record without them.
    EXPECT_EQ(written, Json::parse(R"({"digest":")" + kSHA256 +
                                   R"(","sourceFileName":"noble-server-cloudimg-arm64.img",
                                   "contentDigest":"","virtualSize":0})"));
    EXPECT_EQ(fromJSON<CloudImageSource>(written), source);
}

TEST(CloudImageSourceCoding, FullRecordRoundTripsThroughText) {
    CloudImageSource source = pulledSource();
    source.catalogID = "ubuntu-24.04";
    source.sourceURL = "https://example.invalid/images/noble.img";
    source.contentDigest = "sha256:" + std::string(64, 'd');
    // About 3.76 trillion bytes, far beyond 32 bits, so a size narrowed on its way through the
    // text would not compare equal.
    source.virtualSize = 3'758'096'384ULL * 1000;
    source.vendorDigest = "sha512:" + kSHA512;
    source.guestOS = "freebsd";
    source.sha512 = kSHA512;
    EXPECT_EQ(decodeJSON<CloudImageSource>(encodeJSON(source, JSONStyle::pretty)), source);
}

TEST(CloudImageSourceCoding, RequiredAndOptionalKeys) {
    struct Case {
        const char* what;
        const char* key;
        Json value;
        bool erase;
        bool reads;
    };
    // When erase is set the value is ignored. The rows show that null is refused for a required
    // key but accepted for an optional one.
    const Case cases[] = {
        {"no digest", "digest", nullptr, true, false},
        {"no contentDigest", "contentDigest", nullptr, true, false},
        {"no sourceFileName", "sourceFileName", nullptr, true, false},
        {"no virtualSize", "virtualSize", nullptr, true, false},
        {"null digest", "digest", nullptr, false, false},
        {"negative size", "virtualSize", -1, false, false},
        {"fractional size", "virtualSize", 1.5, false, false},
        {"size as text", "virtualSize", "10", false, false},
        {"largest size", "virtualSize", UINT64_MAX, false, true},
        {"null sha512", "sha512", nullptr, false, true},
        {"null catalogID", "catalogID", nullptr, false, true},
        {"guestOS as number", "guestOS", 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built afresh for each row, so one row's damage can't make the next one fail for the
        // wrong reason.
        Json json = pulledSource().toJSON();
        if (c.erase) {
            json.erase(c.key);
        } else {
            json[c.key] = c.value;
        }
        if (c.reads) {
            EXPECT_NO_THROW(fromJSON<CloudImageSource>(json));
        } else {
            EXPECT_THROW(fromJSON<CloudImageSource>(json), DecodingError);
        }
    }
    // The table only shows that a null sha512 doesn't throw; this checks that it reads as absent.
    Json withNull = pulledSource().toJSON();
    withNull["sha512"] = nullptr;
    EXPECT_EQ(fromJSON<CloudImageSource>(withNull).sha512, std::nullopt);
}

TEST(CloudImageSourceTest, MatchesDigest) {
    CloudImageSource withSHA512 = pulledSource();
    withSHA512.sha512 = kSHA512;
    CloudImageSource withVendor = pulledSource();
    // The prefix is in upper case here, so the stored side must be folded as well as the
    // reference. As sha512 itself stays unset, only the publisher's text can give the match.
    withVendor.vendorDigest = "SHA512:" + kSHA512;

    auto upper = [](std::string s) {
        // std::toupper is undefined for negative values other than EOF, which a plain char can
        // hold, hence the cast to unsigned char.
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    struct Case {
        const char* what;
        const CloudImageSource* source;
        std::string reference;
        bool matches;
    };
    const CloudImageSource plain = pulledSource();
    const Case cases[] = {
        {"sha256 reference", &plain, "sha256:" + kSHA256, true},
        {"sha256 reference in upper case", &plain, upper("sha256:" + kSHA256), true},
        {"bare hex", &plain, kSHA256, false},
        {"surrounding blank", &plain, " sha256:" + kSHA256, false},
        {"other prefix", &plain, "sha-256:" + kSHA256, false},
        {"sha512 without stored sha512", &plain, "sha512:" + kSHA512, false},
        {"sha512 reference", &withSHA512, "sha512:" + kSHA512, true},
        {"sha512 in upper case", &withSHA512, upper("sha512:" + kSHA512), true},
        {"vendor digest, any case", &withVendor, "sha512:" + kSHA512, true},
        {"vendor digest still allows sha256", &withVendor, "sha256:" + kSHA256, true},
        {"empty reference", &plain, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.source->matchesDigest(c.reference), c.matches);
    }

    // Unlike the "bare hex" row, an unprefixed reference matches here, because the publisher's
    // text is itself unprefixed.
    CloudImageSource bareVendor = pulledSource();
    bareVendor.vendorDigest = kSHA256;
    EXPECT_TRUE(bareVendor.matchesDigest(kSHA256));
}

TEST(CloudImageSourceTest, AbsentAndEmptyGuestOSAreUnequal) {
    CloudImageSource a = pulledSource();
    CloudImageSource b = pulledSource();
    EXPECT_EQ(a, b);
    // Equal records have to hash alike, or unordered containers would miss them.
    EXPECT_EQ(std::hash<CloudImageSource>{}(a), std::hash<CloudImageSource>{}(b));
    // An optional holding an empty string is not equal to an empty optional, so the two must stay
    // distinct.
    b.guestOS = "";
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace corvane
