// The state of the process's UI session, shared by the source that serves
// its socket, registers the program and is the driver's side
// (ui_session.cpp) and the one that renders its models and answers the
// driver's requests (ui_session_requests.cpp): split so that neither
// compiles for long. Private to platform/uisession.
#pragma once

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
