// images-harness: drives the image downloads from outside, for tests and
// checks; built into the build folder only, never into the installed tree.
// It logs to the service log of the HOME it runs under.
//
//   images-harness catalog <dir>                      "bundled <n>" or "none"
//   images-harness download <url> <dest> [--pinned]
//   images-harness fetch <url> <base> [--digest D]    the file, its SHA-256 and SHA-512
//   images-harness checksum <file> <list URL>         the expected digest
//   images-harness xz <src> <dst>
//   images-harness runtime [--url U --digest D]       the cached runtime archive
//   images-harness template <image> <location> <name> [--source-file-name N]
//                                                     a template from the image; its bundle
//                                                     (the location is registered when no
//                                                     storage location has that folder)
//   images-harness qcow2 <file>                       the header's fields as JSON
//   images-harness raw <src> <dst>                    a qcow2 image's content into a raw file;
//                                                     "size <n>" and "written <n>"
//   images-harness convert <src> <dst>                a raw or qcow2 image into a new ASIF disk;
//                                                     "size <n>", "written <n>", "digest <d>"
//   images-harness flatten <out> <layer>...           a layered disk (base first) into one image;
//                                                     "size <n>" and "written <n>"
//
// --cancel-after <bytes> binds the work to an operation and marks that
// operation cancelled once the progress reports reach that many bytes.
// Errors print their text; the exit status is then 1 (2 for bad usage).
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "models/storage/storage_location_store.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "service/core/cancelled_operations.h"
#include "service/images/catalogue.h"
#include "service/images/checksum_list.h"
#include "service/images/cloud_image_converter.h"
#include "service/images/cloud_templates.h"
#include "service/images/disk_stack_flattener.h"
#include "service/images/downloader.h"
#include "service/images/image_fetch.h"
#include "service/images/runtime_bundle.h"
#include "service/images/xz_decompressor.h"

namespace {

using namespace corvane;
using namespace corvane::service;

int usage() {
    std::cerr << "usage: images-harness catalog <dir> | download <url> <dest> [--pinned] | fetch <url> <base> "
                 "[--digest D] | checksum <file> <list URL> | xz <src> <dst> | runtime [--url U --digest D] | "
                 "template <image> <location> <name> [--source-file-name N] | qcow2 <file> | raw <src> <dst> | "
                 "convert <src> <dst> | flatten <out> <layer>..."
                 " [--cancel-after <bytes>]\n";
    return 2;
}

platform::URL urlArgument(const std::string& text) {
    auto url = platform::URL::parse(text);
    if (!url) throw std::invalid_argument(text + " isn't a URL. Give an absolute http or https address.");
    return *url;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    bool pinned = false;
    std::optional<std::string> digest, url, sourceFileName;
    std::optional<long long> cancelAfter;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--pinned") pinned = true;
        else if (arg == "--digest" && i + 1 < argc) digest = argv[++i];
        else if (arg == "--url" && i + 1 < argc) url = argv[++i];
        else if (arg == "--source-file-name" && i + 1 < argc) sourceFileName = argv[++i];
        else if (arg == "--cancel-after" && i + 1 < argc) cancelAfter = std::atoll(argv[++i]);
        else if (arg.rfind("--", 0) == 0) return usage();
        else positional.push_back(arg);
    }
    if (positional.empty()) return usage();
    const std::string& command = positional[0];
    // Outside the installed tree the disk commands and the pinned download
    // use the built stand-ins, as the service does from the installed tree
    // (curl's adds the trust file of the system root and no proxy).
    platform::setToolOverride("/usr/sbin/diskutil", CORVANE_BUILT_DISKUTIL);
    platform::setToolOverride("/usr/bin/curl", CORVANE_BUILT_CURL);

    const UUID operation = UUID::random();
    std::optional<OperationScope> scope;
    if (cancelAfter) scope.emplace(operation);
    std::atomic<bool> marked{false};
    const auto sawBytes = [&](long long bytes) {
        if (cancelAfter && bytes >= *cancelAfter && !marked.exchange(true)) cancelledOperationIDs().insert(operation);
    };

    try {
        if (command == "catalog" && positional.size() == 2) {
            catalogue_testing::setCatalogDirectoryOverride(positional[1]);
            const auto catalogue = loadCatalog();
            if (catalogue) std::cout << "bundled " << catalogue->images.size() << "\n";
            else std::cout << "none\n";
        } else if (command == "download" && positional.size() == 3) {
            Downloader::start(urlArgument(positional[1]), positional[2], pinned, volumeAvailableSpace,
                              [&](const DownloadProgress& progress) {
                                  std::cout << progress.text() << "\n" << std::flush;
                                  sawBytes(progress.received);
                              });
        } else if (command == "fetch" && positional.size() == 3) {
            const auto source = urlArgument(positional[1]);
            const std::filesystem::path partial = std::filesystem::path(positional[2]) /
                                                  std::string(kDownloadsFolderName) /
                                                  (source.lastPathComponent() + ".partial");
            const FetchedImage image =
                fetchImage(source, digest, positional[2], source.lastPathComponent(),
                           [&](const std::string& text, double) {
                               std::cerr << text << "\n";
                               std::error_code ignored;
                               const auto size = std::filesystem::file_size(partial, ignored);
                               if (!ignored) sawBytes(static_cast<long long>(size));
                           });
            std::cout << image.file.string() << "\n" << image.digests.sha256 << "\n" << image.digests.sha512 << "\n";
        } else if (command == "checksum" && positional.size() == 3) {
            std::cout << vendorChecksum(positional[1], positional[2]) << "\n";
        } else if (command == "xz" && positional.size() == 3) {
            XZDecompressor::decompress(positional[1], positional[2], nullptr);
        } else if (command == "runtime" && positional.size() == 1) {
            if (url || digest) {
                if (!url || !digest) return usage();
                runtime_bundle_testing::setSourceOverride(std::make_pair(*url, *digest));
            }
            // The archive's hidden download file isn't named to us: the mark
            // follows the first progress report once the threshold is 0 or less.
            const auto file = fetchRuntimeBundle([&](const std::string& text, double) {
                std::cerr << text << "\n";
                if (cancelAfter && *cancelAfter <= 0) sawBytes(0);
            });
            std::cout << file.string() << "\n";
        } else if (command == "template" && positional.size() == 4) {
            const std::filesystem::path image = positional[1];
            const std::filesystem::path location = platform::standardizedPath(positional[2]);
            StorageLocationStore::mutate([&](StorageLocationRegistry& registry) {
                for (const StorageLocation& known : registry.locations)
                    if (platform::standardizedPath(known.url) == location) return;
                registry.locations.push_back({UUID::random(), location.filename().string(), location});
            });
            const FileDigests digests = digestFileQuietly(image);
            CloudImageSource record;
            record.digest = digests.sha256;
            record.sha512 = digests.sha512;
            record.sourceFileName = sourceFileName.value_or(image.filename().string());
            const VMItem made = makeCloudImageTemplate(image, positional[3], record, location,
                                                       [](const std::string& text, double fraction) {
                                                           std::cerr << text << " " << fraction << "\n";
                                                       });
            std::cout << made.bundleURL.string() << "\n";
        } else if (command == "qcow2" && positional.size() == 2) {
            const QCOW2Image image(positional[1]);
            const auto& header = image.header();
            std::cout << nlohmann::json{{"version", header.version},
                                        {"clusterBits", header.clusterBits},
                                        {"virtualSize", header.virtualSize},
                                        {"l1Size", header.l1Size},
                                        {"l1TableOffset", header.l1TableOffset},
                                        {"incompatibleFeatures", header.incompatibleFeatures}}
                             .dump()
                      << "\n";
        } else if (command == "raw" && positional.size() == 3) {
            const QCOW2Image image(positional[1]);
            const int fd = ::open(positional[2].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) throw platform::FileError::fromErrno(errno, positional[2], "create");
            struct Closer {
                int fd;
                ~Closer() { ::close(fd); }
            } closer{fd};
            if (::ftruncate(fd, static_cast<off_t>(image.header().virtualSize)) != 0)
                throw platform::FileError::fromErrno(errno, positional[2], "size");
            SparseFileSink sink(fd);
            std::uint64_t written = 0;
            image.copyData(8 << 20, {}, [&](std::uint64_t offset, const QCOW2Image::Extent& extent) {
                if (extent.kind != QCOW2Image::Extent::Kind::data) return;
                sink.write(extent.bytes, offset);
                written += extent.bytes.size();
            });
            if (::fsync(fd) != 0) throw platform::FileError::fromErrno(errno, positional[2], "write");
            std::cout << "size " << image.header().virtualSize << "\nwritten " << written << "\n";
        } else if (command == "convert" && positional.size() == 3) {
            const auto result = CloudImageConverter::convert(positional[1], positional[2], [&](double fraction) {
                std::cerr << fraction << "\n";
            });
            std::cout << "size " << result.contentSize << "\nwritten " << result.bytesWritten << "\ndigest "
                      << result.digest << "\n";
        } else if (command == "flatten" && positional.size() >= 3) {
            const std::vector<std::filesystem::path> layers(positional.begin() + 2, positional.end());
            const auto result = DiskStackFlattener::flatten(layers, positional[1],
                                                            [](const std::string& phase, double fraction) {
                                                                std::cerr << phase << " " << fraction << "\n";
                                                            });
            std::cout << "size " << result.size << "\nwritten " << result.dataWritten << "\n";
        } else {
            return usage();
        }
    } catch (const std::exception& error) {
        std::cout << error.what() << "\n";
        return 1;
    }
    return 0;
}
