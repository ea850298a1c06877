// A vendor's download site on loopback for the cloud-image tests: the image
// and the checksum list beside it (the image's SHA-256 and its file name),
// over HTTPS with the test CA that the system root given trusts, and the
// signed catalogue in an installed tree's Contents that names both, as the
// shipped catalogue names a vendor's. Ends its server when it goes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace corvane::testing {
class LoopbackHTTPServer;
}

namespace corvane::service::image_testing {

// The image's file name on the site and the catalogue entry's id.
inline constexpr const char* kLocalImageName = "debian-12-arm64.qcow2";
inline constexpr const char* kLocalCatalogueID = "debian-12-local";
inline constexpr const char* kLocalCatalogueName = "Debian 12 (this machine)";

class LocalCatalogue {
public:
    // `published` is the image as its vendor checksummed it; `served` what
    // the site hands out (the same bytes, unless a test damages them).
    // `contents` is the tree's Contents folder.
    LocalCatalogue(const std::filesystem::path& contents, const std::filesystem::path& systemRoot,
                   std::string published, std::string served);
    ~LocalCatalogue();
    LocalCatalogue(const LocalCatalogue&) = delete;
    LocalCatalogue& operator=(const LocalCatalogue&) = delete;

    const std::string& digest() const { return digest_; }
    // How many requests asked for the image itself.
    std::size_t imageRequests() const;

private:
    std::string digest_, image_, sums_;
    std::unique_ptr<corvane::testing::LoopbackHTTPServer> server_;
};

}  // namespace corvane::service::image_testing
