/*
 * Serves an image and its checksum list from a local HTTPS server and writes a signed catalogue
 * pointing at both. The digest comes from the published bytes while the server hands out the
 * served ones, so passing different bytes yields a download that fails its checksum. The
 * constructor does everything in order: trust, checksum text, server, then the catalogue, which
 * needs the server's address.
 */
#include "service/images/testing/local_catalogue.h"

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/security/digests.h"
#include "platform/testsupport/loopback_http_server.h"
#include "service/images/testing/catalogue_signing.h"

namespace corvane::service::image_testing {

namespace fs = std::filesystem;

LocalCatalogue::LocalCatalogue(const fs::path& contents, const fs::path& systemRoot, std::string published,
                               std::string served)
    : digest_(security::lowerHex(security::digestBytes(security::DigestAlgorithm::sha256, published))), image_(std::move(served)) {
    corvane::testing::LoopbackHTTPServer::trustTestCA(systemRoot);
    // The sha256sum layout: digest, two spaces, file name.
    sums_ = digest_ + "  " + kLocalImageName + "\n";
    // Made once, out of the handler: GCC 12 warns (wrongly) of a copy past
    // the end of the temporary that the sum made inside it.
    std::string imageTarget = "/debian/";
    imageTarget += kLocalImageName;
    // The handler reads `image_` and `sums_` through `this`, so both are set before the server
    // starts, and the class can't be copied.
    server_ = std::make_unique<corvane::testing::LoopbackHTTPServer>(
        corvane::testing::LoopbackHTTPServer::Options{},
        [this, imageTarget](const corvane::testing::RecordedRequest& request, corvane::testing::HTTPResponder& out) {
            // Drops the query; without a '?' find gives npos and the whole target stays.
            const std::string target = request.target.substr(0, request.target.find('?'));
            if (target == imageTarget)
                return corvane::testing::serveResource(request, out, {image_});
            if (target == "/debian/SHA256SUMS") return corvane::testing::serveResource(request, out, {sums_});
            out.sendHead(404, {}, 0);
        });
    const Json entry = {{"id", kLocalCatalogueID},
                        {"name", kLocalCatalogueName},
                        {"family", "debian"},
                        {"version", "12"},
                        {"arch", "arm64"},
                        {"url", server_->baseURL() + "/debian/" + kLocalImageName},
                        {"checksumURL", server_->baseURL() + "/debian/SHA256SUMS"},
                        {"aliases", Json::array({"debian-local"})}};
    // Kept as one string because the signature must cover exactly the bytes written to
    // catalog.json.
    const std::string text =
        Json{{"version", 1}, {"generatedAt", "2026-06-01T10:00:00Z"}, {"images", Json::array({entry})}}.dump();
    const fs::path folder = contents / "SharedSupport/CloudImageCatalog";
    fs::create_directories(folder);
    platform::writeFileAtomically(folder / "catalog.json", text);
    platform::writeFileAtomically(folder / "catalog.json.sig", testing::signWithTestKey(text) + "\n");
}

// Defined here, where the server's type is complete, as unique_ptr needs to delete it.
LocalCatalogue::~LocalCatalogue() = default;

std::size_t LocalCatalogue::imageRequests() const {
    std::size_t count = 0;
    // Adds one per matching target, so repeated requests count again and those for the checksum
    // list don't.
    for (const auto& request : server_->requests()) count += request.target.find(kLocalImageName) != std::string::npos;
    return count;
}

}  // namespace corvane::service::image_testing
