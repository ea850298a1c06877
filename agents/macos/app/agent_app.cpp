/*
 * Builds the agent's menu and drop-zone window from the view model's state and passes chosen or
 * dropped files back to it. The session gets functions rather than finished values, so each call
 * reflects the connection at that moment. Callbacks that only need the view model hold it weakly,
 * while the others capture this, so the AgentApp must outlive the menu and window it hands out.
 * The window's hover and drop callbacks share isTargeted_ with dropZoneContent().
 */
#include "agents/macos/app/agent_app.h"

#include <signal.h>

#include <nlohmann/json.hpp>

#include "platform/dispatch/queue.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/files.h"

namespace corvane::macagent {

namespace {

constexpr const char* kWindowIdentifier = "send-files";
constexpr const char* kWindowTitle = "Send Files to Host";

}  // namespace

// Reads only the fixed start of the file: 8 signature bytes, a 4-byte length, "IHDR" at 12, width
// at 16 and height at 20, hence the minimum of 24 bytes.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pngSize(const std::string& bytes)
{
    static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (bytes.size() < 24 || bytes.compare(0, 8, reinterpret_cast<const char*>(kSignature), 8) != 0 ||
        bytes.compare(12, 4, "IHDR") != 0)
        return std::nullopt;
    // PNG numbers are big-endian: 00 00 01 00 is 256. Going through unsigned char keeps bytes from
    // 0x80 up from being sign-extended.
    auto word = [&](std::size_t at) {
        return (std::uint32_t(static_cast<unsigned char>(bytes[at])) << 24) |
               (std::uint32_t(static_cast<unsigned char>(bytes[at + 1])) << 16) |
               (std::uint32_t(static_cast<unsigned char>(bytes[at + 2])) << 8) |
               std::uint32_t(static_cast<unsigned char>(bytes[at + 3]));
    };
    const auto width = word(16), height = word(20);
    // menuBarIconSize() divides by the height, so zero must not get through.
    if (width == 0 || height == 0) return std::nullopt;
    return std::pair{width, height};
}

AgentApp::AgentApp() : viewModel_(std::make_shared<AgentViewModel>()) {}

// None when no icon can be read or it isn't a PNG; menu() then shows a symbol instead.
std::optional<std::pair<double, double>> AgentApp::menuBarIconSize()
{
    const auto& bundle = platform::Bundle::main().location();
    auto image = platform::tryReadFile(bundle / "Contents" / "Resources" / "AppIcon.png", 16 << 20);
    if (!image) {
        // The application's icon, when the bundle names another one.
        if (const auto& info = platform::Bundle::main().infoDictionary()) {
            if (const auto icon = platform::infoText(*info, "CFBundleIconFile")) {
                // The key may leave out the extension: "Icon" becomes "Icon.png", while "Icon.png"
                // stays as it is.
                const auto name = icon->ends_with(".png") ? *icon : *icon + ".png";
                image = platform::tryReadFile(bundle / "Contents" / "Resources" / name, 16 << 20);
            }
        }
    }
    const auto size = image ? pngSize(*image) : std::nullopt;
    if (!size) return std::nullopt;
    // The cast comes before the division, so the ratio keeps its fraction: 1024 by 512 gives 44 by
    // 22.
    return std::pair{static_cast<double>(size->first) / static_cast<double>(size->second) * 22.0, 22.0};
}

uisession::MenuBarExtra AgentApp::menu() const
{
    using Item = uisession::MenuItem;
    // Read once, so the symbol and both file items agree within one menu.
    const bool connected = viewModel_->isConnected();
    uisession::MenuBarExtra extra;
    if (const auto size = menuBarIconSize())
        extra.label.imageSize = size;
    else
        extra.label.symbol = connected ? "wrench.and.screwdriver.fill" : "wrench.and.screwdriver";
    // A menu kept by the session doesn't keep the view model alive; once that is gone, a click
    // does nothing.
    std::weak_ptr<AgentViewModel> weak = viewModel_;
    extra.items = {
        Item{Item::Kind::text, "Status: " + viewModel_->statusMessage(), true, std::nullopt, nullptr},
        Item{Item::Kind::divider, "", true, std::nullopt, nullptr},
        Item{Item::Kind::item, "Send Files to Host...", connected, std::nullopt,
             [weak] {
                 if (const auto self = weak.lock()) self->chooseFilesToSend();
             }},
        Item{Item::Kind::item, "Open Drop Zone", connected, std::nullopt,
             [this] { const_cast<AgentApp*>(this)->openDropZone(); }},
        Item{Item::Kind::divider, "", true, std::nullopt, nullptr},
        Item{Item::Kind::item, "About Corvane Agent", true, std::nullopt,
             [] {
                 const auto& info = platform::Bundle::main().infoDictionary();
                 const auto version = info ? platform::infoText(*info, "CFBundleShortVersionString") : std::nullopt;
                 uisession::Session::shared().showAboutPanel("Corvane Agent", version.value_or(""));
             }},
        Item{Item::Kind::item, "Quit", true, std::string("cmd-q"),
             [weak] {
                 if (const auto self = weak.lock(); self && self->terminate) self->terminate();
             }},
    };
    return extra;
}

nlohmann::json AgentApp::dropZoneContent() const
{
    const bool connected = viewModel_->isConnected();
    return nlohmann::json{
        {"icon", connected ? "arrow.up.doc.fill" : "wifi.slash"},
        {"title", kWindowTitle},
        {"status", viewModel_->statusMessage()},
        {"dropLabel", "Drop files or folders here"},
        {"targeted", isTargeted_},
        {"dropEnabled", connected},
        {"button", {{"title", "Choose Files"}, {"symbol", "folder"}, {"enabled", connected}}},
    };
}

void AgentApp::openDropZone()
{
    // The view is made anew each time its window opens.
    isTargeted_ = false;
    uisession::WindowModel window;
    window.identifier = kWindowIdentifier;
    window.title = kWindowTitle;
    window.width = 420;
    window.height = 260;
    window.content = [this] { return dropZoneContent(); };
    window.hasDropTarget = true;
    // Asked at call time, so a host that connects while the window is open enables the drop.
    window.dropEnabled = [this] { return viewModel_->isConnected(); };
    window.onHover = [this](bool on) { isTargeted_ = on; };
    window.onDrop = [this](std::vector<std::optional<std::string>> items) {
        // Cleared here so that the highlight ends with the drop, whether or not a hover-off call
        // follows.
        isTargeted_ = false;
        handleDrop(items);
    };
    uisession::Session::shared().openWindow(std::move(window));
}

// Items without a location are left out and the rest keep their order. If none remain, the posted
// task sends nothing.
void AgentApp::handleDrop(const std::vector<std::optional<std::string>>& items)
{
    std::vector<std::string> locations;
    for (const auto& item : items)
        if (item) locations.push_back(*item);
    // The drop counts as accepted at once; the hand-over follows on the main queue.
    std::weak_ptr<AgentViewModel> weak = viewModel_;
    // The list is moved into the task, which runs after this method has returned.
    dispatch::Queue::main().post([weak, locations = std::move(locations)] {
        const auto self = weak.lock();
        if (self && !locations.empty()) self->sendFilesToHost(locations);
    });
}

void AgentApp::applicationDidFinishLaunching()
{
    ::signal(SIGPIPE, SIG_IGN);
    // Set before start(), so the status line can be shown while the view model is starting.
    uisession::Session::shared().setMenuBarExtra([this] { return menu(); });
    viewModel_->start();
}

}  // namespace corvane::macagent
