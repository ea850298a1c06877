// The agent's application shell: its menu-bar extra and the drop-zone
// window "send-files" in the user's UI session, the launch, and the end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/macos/app/view_model.h"
#include "platform/uisession/ui_session.h"

namespace corvane::macagent {

class AgentApp {
public:
    AgentApp();

    // Ignores SIGPIPE, publishes the menu, then starts the view model.
    void applicationDidFinishLaunching();

    const std::shared_ptr<AgentViewModel>& viewModel() const { return viewModel_; }

    uisession::MenuBarExtra menu() const;
    void openDropZone();
    nlohmann::json dropZoneContent() const;
    // One drop: each item's file location, none for an item that yields none.
    void handleDrop(const std::vector<std::optional<std::string>>& items);

    // The menu-bar icon: "AppIcon" redrawn 22 points high, keeping its aspect.
    static std::optional<std::pair<double, double>> menuBarIconSize();

private:
    std::shared_ptr<AgentViewModel> viewModel_;
    bool isTargeted_ = false;
};

// The width and height of a PNG file; none when it isn't one.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pngSize(const std::string& bytes);

}  // namespace corvane::macagent
