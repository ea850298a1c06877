// The guest-tools disc: one hybrid disc image that a macOS guest sees as the
// HFS+ volume "Corvane Agent" (the agent application and a link to
// /Applications) and a Linux guest as the ISO 9660 and Joliet disc
// "CORVANE_AGENT" (the Linux agent's folder and "install-linux.sh"). Built
// with `hdiutil makehybrid`, kept in a cache folder that every runner of the
// user shares, and rebuilt only when a digest over its inputs changes;
// runners serialise builds through a lock file in that folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"

namespace corvane::provisioning {

inline constexpr std::string_view kGuestToolsImageErrorDomain = "com.halvorn.corvane.GuestToolsImageManager.ImageError";

enum class GuestToolsImageErrorCode : long { hdiutilFailed = 1, agentAppNotFound = 2 };
constexpr std::string_view errorDomain(GuestToolsImageErrorCode) { return kGuestToolsImageErrorDomain; }

class GuestToolsImageError : public platform::Error {
public:
    // "Failed to create Corvane Agent image: <message>" (also when empty).
    static GuestToolsImageError hdiutilFailed(const std::string& message);
    // "CorvaneAgent.app was not found in the app bundle or development checkout."
    static GuestToolsImageError agentAppNotFound();

private:
    GuestToolsImageError(GuestToolsImageErrorCode code, std::string description);
};

// The ISO 9660 and Joliet label; Linux guests find the disc by it.
inline constexpr std::string_view kGuestToolsVolumeLabel = "CORVANE_AGENT";

class GuestToolsImageManager {
public:
    struct LockPolicy {
        std::chrono::milliseconds interval{100};
        int attempts = 1200;  // two minutes
    };

    // The manager of the running runner (its bundle is the main bundle).
    static GuestToolsImageManager& shared();

    // A manager whose inputs are looked for around `runnerBundle`.
    explicit GuestToolsImageManager(std::filesystem::path runnerBundle);
    GuestToolsImageManager(std::filesystem::path runnerBundle, LockPolicy lock);

    const std::string imageName = "CorvaneAgent";
    const std::string volumeName = "Corvane Agent";

    // Makes sure the cached image matches the current inputs and returns
    // "CorvaneAgent.iso" in the cache folder. Blocks while another runner
    // builds (polling its lock) and while hdiutil runs. Throws
    // GuestToolsImageError, DiskImageResourcesExhausted, a POSIX ETIMEDOUT
    // error when another runner holds the lock for two minutes, or the file
    // system's errors. A failed build leaves no image.
    std::filesystem::path prepareImageIfNeeded();

    // The cached image when the file exists, stale or not; never builds.
    std::optional<std::filesystem::path> imageURL() const;

    // "Corvane/_GuestImage" under the user's Application Support folder.
    std::filesystem::path cacheDirectory() const;

    // The inputs, tried in a fixed order of 17 places around the bundle.
    std::filesystem::path locateAgentApp() const;  // or agentAppNotFound
    std::optional<std::filesystem::path> locateLinuxGuestFiles() const;

    // SHA-256 over the recipe, the label and volume name, the installer
    // script when there are Linux files, and the names and contents of the
    // input folders' files; 64 lower-case hexadecimal digits.
    std::string computeDigest(const std::vector<std::filesystem::path>& inputs,
                              const std::optional<std::string>& linuxFolderName) const;
    // The same digest, kept between runs: while every input file has the
    // identity it had when the kept digest was made (device, inode, size,
    // modification and change times to the nanosecond), the kept one is
    // answered without reading the files; otherwise it is computed and kept
    // anew. Kept in digestMemoFile().
    std::string currentDigest(const std::vector<std::filesystem::path>& inputs,
                              const std::optional<std::string>& linuxFolderName) const;
    // "Library/Caches/com.halvorn.corvane/GuestToolsInputs" under the home
    // folder: a cache, which the uninstaller removes with the product's.
    std::filesystem::path digestMemoFile() const;
    // Called with each file whose contents are read for a digest.
    std::function<void(const std::filesystem::path&)> onFileDigested;
    bool isImageCurrent(const std::string& digest) const;

    // The POSIX shell script "install-linux.sh" for the Linux folder's name.
    static std::string installLinuxScript(const std::string& linuxFolderName);

    // Runs "/usr/bin/hdiutil"; throws DiskImageResourcesExhausted or
    // hdiutilFailed with its trimmed standard error.
    static void runHdiutil(const std::vector<std::string>& arguments);

private:
    struct ListedFolder;
    static std::vector<ListedFolder> listInputs(const std::vector<std::filesystem::path>& inputs);
    std::string digestOf(const std::vector<ListedFolder>& folders, const std::optional<std::string>& linuxFolderName) const;
    std::vector<std::filesystem::path> candidates(const std::string& name) const;
    int acquireBuildLock() const;
    std::filesystem::path buildImage(const std::filesystem::path& agentApp,
                                     const std::optional<std::filesystem::path>& linuxFiles,
                                     const std::string& digest) const;

    std::filesystem::path runnerBundle_;
    LockPolicy lock_;
};

}  // namespace corvane::provisioning
