/*
 * Feeds lists built in memory to parseChecksumList, then lets vendorChecksum fetch one from HTTP
 * servers on the loopback address. The parsing table asks for disk.img each time, so a case
 * differs just in its list and the digest expected. Failures of the fetch go through failureText,
 * which turns them into text, so wording and error code are checked together. A second server
 * counts its connections, to show whether an address that isn't https was contacted.
 */
#include "service/images/checksum_list.h"

#include <gtest/gtest.h>

#include "platform/testsupport/loopback_http_server.h"
#include "platform/testsupport/temp_home.h"
#include "service/images/image_import_error.h"

namespace corvane::service {
namespace {

const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kHex64Upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
// kHex64 must be defined above this line, as initialisation runs top to bottom within a file. 64 +
// 64 digits make the length of a SHA-512 digest.
const std::string kHex128 = kHex64 + "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

TEST(ChecksumLists, LinesOfEitherStyleGiveTheFilesDigest) {
    struct Case {
        const char* what;
        std::string list;
        std::optional<std::string> digest;
    };
    // Length, not label, decides the prefix: the BSD case says SHA256 yet carries 128 digits and
    // yields sha512:. Upper-case digits come back in lower case, and a 40-digit digest counts as
    // no answer.
    const Case cases[] = {
        {"GNU with LF", "ffff  other.img\n" + kHex64 + "  disk.img\n", "sha256:" + kHex64},
        {"GNU with CR LF", "# comment\r\n" + kHex64 + "  disk.img\r\n", "sha256:" + kHex64},
        {"binary marker, upper case", kHex64Upper + " *disk.img", "sha256:" + kHex64},
        {"BSD with a 128-digit digest", "SHA256 (disk.img) = " + kHex128, "sha512:" + kHex128},
        {"BSD name with parentheses", "X (disk (1).img) = " + kHex64, std::nullopt},
        {"a folder path before the name", kHex64 + "  ./images/disk.img", "sha256:" + kHex64},
        {"a name that merely ends with it", kHex64 + "  mydisk.img", std::nullopt},
        {"SHA-1 only", "da39a3ee5e6b4b0d3255bfef95601890afd80709  disk.img", std::nullopt},
        {"armour lines skipped",
         "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n" + kHex64 +
             "  disk.img\n-----BEGIN PGP SIGNATURE-----\niQIz\n-----END PGP SIGNATURE-----\n",
         "sha256:" + kHex64},
        {"a BSD line for another file isn't read as GNU", "SHA256 (other.img) = " + kHex64 + "  disk.img",
         std::nullopt},
        {"first qualifying line wins", kHex64 + "  disk.img\n" + kHex128 + "  disk.img", "sha256:" + kHex64},
        {"line separators", "x\xE2\x80\xA8" + kHex64 + "  disk.img\xC2\x85", "sha256:" + kHex64},
        {"not hex", std::string(64, 'g') + "  disk.img", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parseChecksumList("disk.img", c.list), c.digest);
    }
    // Same line as in the table, now asked for by its full name: the inner parentheses belong to
    // the name.
    EXPECT_EQ(parseChecksumList("disk (1).img", "X (disk (1).img) = " + kHex64), "sha256:" + kHex64);
}

// Only ImageImportError is caught; another exception leaves the function and fails the test. A
// call that returns normally gives "no error", which then shows up in the failed comparison.
std::string failureText(const std::function<void()>& call) {
    try {
        call();
    } catch (const ImageImportError& error) {
        EXPECT_TRUE(error.is(ImageImportErrorCode::checksumUnavailable));
        return error.what();
    }
    return "no error";
}

TEST(ChecksumLists, TheListIsFetchedOverHTTPSOnly) {
    corvane::testing::TempHome home;
    corvane::testing::LoopbackHTTPServer::trustTestCA(home.systemRoot());
    corvane::testing::LoopbackHTTPServer server({}, [](const auto& request, auto& responder) {
        if (request.target == "/SHA256SUMS") {
            const std::string body = kHex64 + "  disk.img\n";
            responder.sendHead(200, {}, static_cast<std::int64_t>(body.size()));
            responder.sendBody(body);
        } else {
            responder.sendHead(404, {}, 0);
        }
    });
    corvane::testing::LoopbackHTTPServer plain({"127.0.0.1", false}, [](const auto&, auto& responder) {
        responder.sendHead(200, {}, 0);
    });
    EXPECT_EQ(vendorChecksum("disk.img", server.baseURL() + "/SHA256SUMS"), "sha256:" + kHex64);
    EXPECT_EQ(failureText([&] { vendorChecksum("other.img", server.baseURL() + "/SHA256SUMS"); }),
              "Couldn't read the vendor's checksum for other.img: SHA256SUMS doesn't list it");
    EXPECT_EQ(failureText([&] { vendorChecksum("disk.img", server.baseURL() + "/gone"); }),
              "Couldn't read the vendor's checksum for disk.img: Download failed: HTTP 404 from 127.0.0.1");
    const std::string http = plain.baseURL() + "/SHA256SUMS";
    EXPECT_EQ(failureText([&] { vendorChecksum("disk.img", http); }),
              "Couldn't read the vendor's checksum for disk.img: " + http + " isn't an https URL");
    // The scheme is matched by case, so HTTPS in capitals is refused as well.
    EXPECT_EQ(failureText([&] { vendorChecksum("disk.img", "HTTPS://127.0.0.1/x"); }),
              "Couldn't read the vendor's checksum for disk.img: HTTPS://127.0.0.1/x isn't an https URL");
    // The http address was refused before a connection was opened.
    EXPECT_EQ(plain.connections(), 0u);
}

}  // namespace
}  // namespace corvane::service
