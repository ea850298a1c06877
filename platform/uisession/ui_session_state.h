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
#include <string_view>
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

// A connection's requests, as its thread reads them: one line taken from the
// front of `buffer` (without its line feed), none until a whole one is there.
std::optional<std::string> takeRequestLine(std::string& buffer);
// Whether a buffer that holds no whole line has grown past any request.
bool requestLineTooLong(const std::string& buffer);
// The request a line holds: a JSON object; none for anything else, which is
// answered "Send one JSON object per line." without reaching the program.
std::optional<nlohmann::json> readRequestLine(std::string_view line);
// The reply to a request on the main queue: {"ok": true, "result": ...} or
// {"ok": false, "error": text}.
nlohmann::json answerRequest(const nlohmann::json& request);

}  // namespace corvane::uisession
