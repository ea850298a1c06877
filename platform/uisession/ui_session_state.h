// The state of the process's UI session and its socket's line transport,
// shared by the source that serves the socket and registers the program
// (ui_session.cpp), the one that renders its models and answers the
// driver's requests (ui_session_requests.cpp) and the driver's side
// (ui_session_client.cpp): split so that none compiles for long. Private to
// platform/uisession.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/unique_fd.h"
#include "platform/uisession/ui_session.h"

namespace corvane::uisession {

namespace line_transport {

// Where a socket goes when its path under the home folder is too long.
std::filesystem::path fallbackSocketDirectory();
sockaddr_un unixAddress(const std::filesystem::path& path);
// The whole line, or false when the peer went away.
bool sendLine(int fd, const std::string& line);
// One line from the descriptor; none at the end of the stream (or past
// the longest request).
std::optional<std::string> readLine(int fd, std::string& buffer);

}  // namespace line_transport

struct PendingAlert {
    ui::Alert alert;
    std::function<void(ui::ModalResponse)> completion;
};

struct PendingPanel {
    OpenPanel panel;
    std::function<void(std::optional<std::vector<std::string>>)> completion;
};

struct Session::State {
    mutable std::mutex mutex;  // guards the fields the socket threads read
    std::string bundleIdentifier;
    std::optional<std::filesystem::path> socket;
    platform::UniqueFd listener;

    // Main queue only.
    std::function<MenuBarExtra()> menu;
    std::vector<WindowModel> windows;
    std::optional<PendingAlert> alert;
    std::optional<PendingPanel> panel;
    PanelResponder panelResponder;
    std::multimap<std::string, std::function<void()>, std::less<>> observers;
};

}  // namespace corvane::uisession
