#include "runner/provisioning/cloudinit/seed_image.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/utf8.h"
#include "base/uuid.h"
#include "models/disks/disk_image_service.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/unicode.h"
#include "runner/provisioning/cloudinit/ssh_host_key.h"
#include "runner/provisioning/cloudinit/user_data.h"
#include "runner/provisioning/guesttools/fixed_size_image.h"

namespace corvane::provisioning {

namespace fs = std::filesystem;

SeedImageError::SeedImageError(std::string description)
    : platform::Error(std::string(kSeedImageErrorDomain), static_cast<long>(SeedImageErrorCode::hdiutilFailed),
                      std::move(description)) {}

SeedImageError SeedImageError::hdiutilFailed(const std::string& text) {
    return SeedImageError("Couldn't build the cloud-init seed image: " + text);
}

namespace seed_image {

namespace {

void writePlain(const fs::path& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "wbe");
    if (file == nullptr) throw platform::FileError::fromErrno(errno, path, "write");
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const int code = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) throw platform::FileError::fromErrno(code != 0 ? code : EIO, path, "write");
}

// Only the owner may read a file that holds the host's private key.
void makePrivate(const fs::path& path) {
    if (::chmod(path.c_str(), 0600) != 0) throw platform::FileError::fromErrno(errno, path, "protect");
}

}  // namespace

void runHdiutil(const std::vector<std::string>& arguments) {
    const auto result = platform::runProcess(platform::toolPath("/usr/bin/hdiutil"), arguments);
    if (result.exitStatus == 0) return;
    const std::string message =
        isValidUTF8(result.standardError) ? platform::trimmedWhitespace(result.standardError) : std::string();
    if (auto detail = DiskImageService::explainResourceExhaustion(message)) throw DiskImageResourcesExhausted(*detail);
    if (!message.empty()) throw SeedImageError::hdiutilFailed(message);
    throw SeedImageError::hdiutilFailed("hdiutil exited " + std::to_string(result.exitStatus));
}

fs::path build(const CloudInitConfig& config, const std::vector<std::string>& macAddresses,
               const fs::path& destination) {
    const HostKeyPair key = ssh_host_key::generate(destination, "corvane-host-key@" + config.hostname);
    const CloudInitSeedDocuments documents = renderSeedDocuments(config, macAddresses, key);

    const fs::path finalImage = destination / "seed.iso";
    const fs::path staging = fs::temp_directory_path() / ("corvane-seed-" + UUID::random().string());
    const fs::path newImage = destination / (".seed-" + UUID::random().string() + ".iso");

    fs::create_directories(staging.parent_path());
    // The documents hold the host's private key: the folder is the owner's alone.
    if (::mkdir(staging.c_str(), 0700) != 0) throw platform::FileError::fromErrno(errno, staging, "create the folder");
    struct Cleanup {
        fs::path staging, image;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(staging, ignored);
            fs::remove(image, ignored);
        }
    } cleanup{staging, newImage};

    writePlain(staging / "meta-data", documents.metaData);
    writePlain(staging / "user-data", documents.userData);
    if (documents.networkConfig) writePlain(staging / "network-config", *documents.networkConfig);

    runHdiutil({"makehybrid", "-iso", "-joliet", "-iso-volume-name", "CIDATA", "-joliet-volume-name", "CIDATA", "-o",
                newImage.string(), staging.string()});
    makePrivate(newImage);
    padImageToFixedSize(newImage, kSeedImageSize);

    const auto existing = platform::tryReadFile(finalImage, 1ull << 32);
    const auto fresh = platform::tryReadFile(newImage, 1ull << 32);
    if (existing && fresh && *existing == *fresh) {
        struct stat info {};
        if (::stat(finalImage.c_str(), &info) == 0 && (info.st_mode & 077) != 0) makePrivate(finalImage);
        return finalImage;
    }
    if (::rename(newImage.c_str(), finalImage.c_str()) != 0)
        throw platform::FileError::fromErrno(errno, finalImage, "replace");
    return finalImage;
}

}  // namespace seed_image

}  // namespace corvane::provisioning
