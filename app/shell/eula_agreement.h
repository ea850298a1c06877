// The end-user agreement gate: the agreement shipped in the bundle
// ("Contents/Resources/EULA.txt"), its acceptance record in the standard user
// defaults (bound to the built-in version and the file's SHA-256 digest), and
// the plain state of the gate's view.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {
class UserDefaults;
}

namespace corvane::app {

inline constexpr std::string_view kEULACurrentVersion = "2026-10-04";
inline constexpr std::string_view kEULAAcceptedVersionKey = "eula.acceptedVersion";
inline constexpr std::string_view kEULAAcceptedHashKey = "eula.acceptedHash";
inline constexpr std::string_view kEULAAcceptedAtKey = "eula.acceptedAt";
inline constexpr std::string_view kEULAVerificationFailedMessage =
    "That agreement couldn't be verified against the one shipped with this copy of Corvane. Please reinstall.";

struct LoadedAgreement {
    std::string text;
    std::string hash;
};

namespace EULAView {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string agreementDigest(std::string_view bytes);
// The agreement file of the running bundle; none outside an installed tree.
std::optional<std::filesystem::path> agreementFile();
// The file's text and digest; none when it is missing, unreadable or not UTF-8.
std::optional<LoadedAgreement> loadAgreement(const std::optional<std::filesystem::path>& file = agreementFile());

// False only when the agreement loads and the stored version and digest are
// this build's version and the file's digest (the version is compared first).
bool needsAcceptance(platform::UserDefaults& defaults,
                     const std::optional<std::filesystem::path>& file = agreementFile());
// Stores version, digest and time when `shownDigest` is the file's digest.
bool recordAcceptance(platform::UserDefaults& defaults, std::string_view shownDigest,
                      const std::optional<std::filesystem::path>& file = agreementFile());

}  // namespace EULAView

// The gate's state: what its body and footer show.
class EULAGateModel {
public:
    enum class Phase { unavailable, reading, ready };

    // Within this many points of the content's end counts as the end.
    static constexpr double kEndTolerance = 24;

    void setLoaded(std::optional<LoadedAgreement> agreement);
    const std::optional<std::string>& text() const { return text_; }
    const std::string& hash() const { return hash_; }
    bool scrolledToEnd() const { return scrolledToEnd_; }

    // One geometry report of the scroll view; reaching the end sticks.
    // Returns whether the state changed.
    bool reportGeometry(double contentHeight, double visibleBottom);

    Phase phase() const;
    bool agreeEnabled() const { return !hash_.empty() && scrolledToEnd_; }
    bool showsScrollHint() const { return phase() == Phase::reading; }

private:
    std::optional<std::string> text_;
    std::string hash_;
    bool scrolledToEnd_ = false;
    bool reachedEnd_ = false;
};

}  // namespace corvane::app
