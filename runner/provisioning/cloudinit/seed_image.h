// The NoCloud seed disc of a cloud-init VM: "seed.iso" in the VM's bundle, an
// ISO 9660 image with Joliet names labelled "CIDATA" that holds meta-data,
// user-data and network-config. Rebuilt at every start, it replaces the old
// file only when its bytes change, and always has the same size.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "models/config/cloud_init_config.h"
#include "platform/foundation/error.h"

namespace corvane::provisioning {

inline constexpr std::string_view kSeedImageErrorDomain = "com.halvorn.corvane.CloudInitSeedImage.BuildError";
enum class SeedImageErrorCode : long { hdiutilFailed = 1 };
constexpr std::string_view errorDomain(SeedImageErrorCode) { return kSeedImageErrorDomain; }

class SeedImageError : public platform::Error {
public:
    // "Couldn't build the cloud-init seed image: <text>"
    static SeedImageError hdiutilFailed(const std::string& text);

private:
    explicit SeedImageError(std::string description);
};

namespace seed_image {

// Loads or makes the VM's host key in `destination`, renders the documents
// and builds "seed.iso" there; returns its path. Blocks while the tools run.
// Throws the host key's, the file system's, the launch's, SeedImageError or
// DiskImageResourcesExhausted. On failure the existing seed.iso is as it was
// and nothing temporary is left behind. The image (it carries the host's
// private key) is readable by its owner only.
std::filesystem::path build(const CloudInitConfig& config, const std::vector<std::string>& macAddresses,
                            const std::filesystem::path& destination);

// Runs "/usr/bin/hdiutil" and waits; throws as above.
void runHdiutil(const std::vector<std::string>& arguments);

}  // namespace seed_image

}  // namespace corvane::provisioning
