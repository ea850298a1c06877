// macOS restore images: what an installation is made from. Here a restore
// image file is a JSON document of ours:
//   {"format": "corvane-restore-image-1", "build": text,
//    "configurations": [{"hardwareModel": base64, "supported": bool,
//                        "minimumCPUCount": int, "minimumMemorySize": int}]}
// with the configurations in ascending order of features. A file that isn't
// such a document fails to load with the framework's error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/vz/identity.h"

namespace corvane::vz {

// What one macOS configuration of an image needs of the host and the machine.
struct MacOSConfigurationRequirements {
    MacHardwareModel hardwareModel;
    long minimumSupportedCPUCount = 1;
    std::uint64_t minimumSupportedMemorySize = 0;
};

// What the framework tells of the newest restore image this Mac supports.
struct LatestSupportedRestoreImage {
    std::string url;
    long majorVersion = 0, minorVersion = 0, patchVersion = 0;
    std::string buildVersion;
};

class MacOSRestoreImage {
public:
    // Asks for the newest supported restore image (the host profile's
    // answer); the completion runs once, on a background queue, with the
    // image or the error, or never when the profile gives no answer.
    using LatestCompletion =
        std::function<void(std::optional<LatestSupportedRestoreImage>, std::optional<platform::Error>)>;
    static void fetchLatestSupported(LatestCompletion completion);

    struct Configuration {
        MacOSConfigurationRequirements requirements;
        bool supported = false;  // whether this host can run it at all
    };

    // Loads the image at `url` on a background queue; the completion runs
    // once, on the main queue, with the image or the error.
    using LoadCompletion = std::function<void(std::shared_ptr<MacOSRestoreImage>, std::optional<platform::Error>)>;
    static void load(std::filesystem::path url, LoadCompletion completion);
    // The same, blocking the caller; throws the error.
    static std::shared_ptr<MacOSRestoreImage> loadNow(const std::filesystem::path& url);

    // The text of a restore image file (for tests and tools that make one).
    static std::string document(const std::string& build, const std::vector<Configuration>& configurations);

    const std::filesystem::path& url() const { return url_; }
    const std::string& buildVersion() const { return build_; }
    // The last configuration this host supports; none when it supports none.
    std::optional<MacOSConfigurationRequirements> mostFeaturefulSupportedConfiguration() const;

    MacOSRestoreImage(std::filesystem::path url, std::string build, std::vector<Configuration> configurations)
        : url_(std::move(url)), build_(std::move(build)), configurations_(std::move(configurations)) {}

private:
    std::filesystem::path url_;
    std::string build_;
    std::vector<Configuration> configurations_;
};

}  // namespace corvane::vz
