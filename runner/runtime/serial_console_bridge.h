// Connects a VM's serial port to the console log in its bundle and to one
// interactive client at a time on the Unix socket <vm-id>.tty in the runner
// socket folder. Only this user's (or root's) processes are served there:
// another user's connection is closed unread, with a WARN line.
//
// Threads: one pump of guest output, one accept loop and one input pump per
// client run besides the owner; they hold the bridge's state weakly, so
// dropping the bridge (on any thread) never waits for them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/uuid.h"

namespace corvane::platform {
class UniqueFd;
}

namespace corvane::runtime {

// What a second client reads before it is closed (44 bytes).
inline constexpr std::string_view kConsoleBusyText = "Console busy: another client is connected.\r\n";
// console.log moves to console.log.1 once it holds this many bytes.
inline constexpr std::uint64_t kConsoleLogRotationBytes = 16'777'216;

class SerialConsoleBridge {
public:
    // None when the socket can't be set up (socket pair, path over 103
    // bytes, bind or listen); no socket file is left behind then. A log that
    // can't be opened leaves the console working without it.
    // `socketFolder` is the runner socket folder (provisioning::privateSocketDirectory()).
    static std::unique_ptr<SerialConsoleBridge> make(const UUID& vmID,
                                                     const std::filesystem::path& logURL,
                                                     const std::filesystem::path& socketFolder);
    ~SerialConsoleBridge();
    SerialConsoleBridge(const SerialConsoleBridge&) = delete;
    SerialConsoleBridge& operator=(const SerialConsoleBridge&) = delete;

    // The guest end of the serial line: the machine's serial port reads and
    // writes it.
    const std::shared_ptr<platform::UniqueFd>& guestHandle() const;
    const std::filesystem::path& socketPath() const;

    struct State;

private:
    explicit SerialConsoleBridge(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// The bridge, or none with the WARN line that the console log alone is
// attached (the caller then attaches console.log write-only).
std::unique_ptr<SerialConsoleBridge> makeConsoleBridgeOrWarn(const UUID& vmID,
                                                             const std::filesystem::path& logURL,
                                                             const std::filesystem::path& socketFolder);

inline constexpr std::string_view kConsoleBridgeUnavailableText =
    "Serial console bridge unavailable; console.log stays write-only (no vz console).";

}  // namespace corvane::runtime
