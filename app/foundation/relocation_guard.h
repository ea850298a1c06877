// The relocation guard's building blocks: whether this copy runs from a
// translocated location, where a permanent copy goes, the installed copies
// and their versions, the processes running from a copy, stopping an
// installed copy's service and installing this copy in its place.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace corvane::app::AppRelocationGuard {

// Errors with a full sentence for the user.
class RelocationError : public std::runtime_error {
public:
    enum class Kind { alreadyRunning, serviceStillRunning };
    static RelocationError alreadyRunning(const std::filesystem::path& bundle);
    static RelocationError serviceStillRunning();
    Kind kind() const { return kind_; }

private:
    RelocationError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

// A bundle's short version and build, each absent when unreadable.
struct BundleVersion {
    std::optional<std::string> shortVersion;
    std::optional<std::string> build;
};

struct ProcessRecord {
    pid_t pid = 0;
    std::string executableName;
};

inline constexpr std::string_view kTranslocationMarker = "/AppTranslocation/";
inline constexpr std::string_view kRunnerExecutable = "CorvaneVMRunner";
inline constexpr std::string_view kServiceExecutable = "CorvaneService";

// The main bundle's path contains "/AppTranslocation/".
bool isTranslocated();
bool isTranslocated(const std::filesystem::path& bundle);
// "/Applications" when writable, else "~/Applications"; plus the bundle's name.
std::filesystem::path destinationURL(const std::filesystem::path& bundle);
// "/Applications/<name>" then "/Applications/Corvane.app", those that exist.
std::vector<std::filesystem::path> installedCopies(const std::filesystem::path& bundle);
BundleVersion bundleVersion(const std::filesystem::path& bundle);
// "an unknown version", or "<short or ?> (<build>)".
std::string versionLabel(const BundleVersion& version);
// Numeric string order: digit runs by value, other characters by code.
int compareNumerically(std::string_view a, std::string_view b);
// Both builds present and non-empty, and `other` not before `current`.
bool isAtLeast(const std::optional<std::string>& current, const std::optional<std::string>& other);
// The processes whose executable lies inside `bundle` (links resolved).
std::vector<ProcessRecord> processesRunning(const std::filesystem::path& bundle);

// Asks the installed copy's service to shut down (through `sendShutdown`,
// whose outcome is ignored) and waits up to 50 × 100 ms for its processes to
// end; throws serviceStillRunning after that.
asio::awaitable<void> stopService(std::filesystem::path installed, std::function<asio::awaitable<void>()> sendShutdown);
// Creates the parent folder, moves what is at `destination` to the Trash,
// copies `source` there and clears its quarantine with xattr. Throws the
// platform's error.
void installCopy(const std::filesystem::path& source, const std::filesystem::path& destination);

// One application-modal alert: the index of the button chosen comes back
// (0 for the first; any other answer counts as not the first).
struct Alert {
    std::string title;
    std::string text;
    std::vector<std::string> buttons;
    bool critical = false;
};

// What the guard asks of the application around it.
struct Environment {
    std::function<void()> activateSelf;
    // Shown without blocking the main queue; the caller waits for the answer.
    std::function<asio::awaitable<int>(Alert)> presentAlert;
    // The bundles of the running applications with this bundle's identifier.
    std::function<std::vector<std::filesystem::path>()> runningInstances;
    std::function<void(const std::filesystem::path&)> activateInstance;
    // Opens the bundle as a new, activated instance; `completed` runs when
    // the open ends, whatever its outcome.
    std::function<void(const std::filesystem::path&, std::function<void()> completed)> openBundle;
    std::function<void()> terminate;
    // The title of an operation the service must not be cut off from.
    std::function<asio::awaitable<std::optional<std::string>>()> runningOperations;
    // The shutdown request to the service (outcome ignored).
    std::function<asio::awaitable<void>()> sendShutdown;
};

// The whole guard: false when this copy isn't translocated (nothing shown);
// true otherwise, and every path then ends with this instance terminating.
asio::awaitable<bool> run(Environment environment);
asio::awaitable<bool> run(Environment environment, std::filesystem::path bundle);

}  // namespace corvane::app::AppRelocationGuard
