// The driver's requests to the program's UI session and the models it reads,
// as JSON (see README.md); run on the main queue.
#include "platform/uisession/ui_session.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/dispatch/queue.h"
#include "platform/uisession/ui_session_state.h"

namespace corvane::uisession {

using Json = nlohmann::json;

namespace {

// Answers a driver's request against the program's current models, either rendering them as JSON
// or acting on them. Each request names a command: reading commands return a model, or null when
// there is none, and acting commands return null on success. A refusal is thrown as a DriverError,
// whose text is meant for the driver. Menu actions and the completions of alerts and panels are
// posted to the main queue and so run after the request is handled, while hover and drop handlers
// run within it.
const char* kindName(MenuItem::Kind kind)
{
    switch (kind) {
    case MenuItem::Kind::text: return "text";
    case MenuItem::Kind::item: return "item";
    case MenuItem::Kind::divider: return "divider";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "item";
}

const char* styleName(ui::AlertStyle style)
{
    switch (style) {
    case ui::AlertStyle::warning: return "warning";
    case ui::AlertStyle::informational: return "informational";
    case ui::AlertStyle::critical: return "critical";
    }
    return "warning";
}

// A missing key and a value of another type are refused alike, so callers get a text, though it
// may be empty.
std::string requiredText(const Json& request, const char* key)
{
    const auto it = request.find(key);
    if (it == request.end() || !it->is_string()) throw DriverError(fmt::format("The request needs a text \"{}\".", key));
    return it->get<std::string>();
}

}  // namespace

// Calls the provider at each query, so the answer shows the menu as it is now.
Json Session::menuJSON() const
{
    if (!state_->menu) return nullptr;
    const auto extra = state_->menu();
    Json label = Json::object();
    // An image size takes precedence over a symbol; with neither, the label is an empty object.
    if (extra.label.imageSize)
        label["image"] = {{"width", extra.label.imageSize->first}, {"height", extra.label.imageSize->second}};
    else if (extra.label.symbol)
        label["symbol"] = *extra.label.symbol;
    Json items = Json::array();
    for (const auto& item : extra.items) {
        Json entry = {{"kind", kindName(item.kind)}, {"title", item.title}, {"enabled", item.enabled}};
        // An item without a key equivalent has no "key" member at all, rather than a null one.
        if (item.key) entry["key"] = *item.key;
        items.push_back(std::move(entry));
    }
    return Json{{"label", std::move(label)}, {"items", std::move(items)}};
}

Json Session::windowsJSON() const
{
    Json windows = Json::array();
    for (const auto& window : state_->windows) {
        Json entry = {{"identifier", window.identifier}, {"title", window.title},
                      {"width", window.width}, {"height", window.height},
                      {"content", window.content ? window.content() : Json(nullptr)}};
        windows.push_back(std::move(entry));
    }
    return windows;
}

Json Session::alertJSON() const
{
    if (!state_->alert) return nullptr;
    const auto& alert = state_->alert->alert;
    return Json{{"style", styleName(alert.style)}, {"message", alert.messageText},
                {"informative", alert.informativeText}, {"buttons", alert.buttonTitles}};
}

Json Session::panelJSON() const
{
    if (!state_->panel) return nullptr;
    const auto& panel = state_->panel->panel;
    return Json{{"title", panel.title}, {"prompt", panel.prompt}, {"files", panel.files},
                {"folders", panel.folders}, {"multiple", panel.multiple}};
}

Json Session::handleRequest(const Json& request)
{
    const auto command = requiredText(request, "command");
    if (command == "identify") {
        // The bundle identifier is among the fields that the mutex guards; the models below belong
        // to the main queue and need no lock.
        std::lock_guard guard(state_->mutex);
        return state_->bundleIdentifier;
    }
    if (command == "menu") return menuJSON();
    if (command == "windows") return windowsJSON();
    if (command == "alert") return alertJSON();
    if (command == "panel") return panelJSON();
    if (command == "click" || command == "key") {
        if (!state_->menu) throw DriverError("The program has no menu.");
        const auto wanted = requiredText(request, command == "click" ? "title" : "key");
        // The first match decides: a disabled item ends the search with a refusal even if a later
        // item matches too.
        for (const auto& item : state_->menu().items) {
            // A click matches only real items, so the title of a text line is reported as not
            // found. A key matches an entry of any kind that carries it.
            const bool matches = command == "click" ? (item.kind == MenuItem::Kind::item && item.title == wanted)
                                                    : (item.key && *item.key == wanted);
            if (!matches) continue;
            if (!item.enabled) throw DriverError("disabled");
            // Posted rather than called, so the driver's answer doesn't wait for the action. An
            // item without an action still counts as clicked.
            if (item.action) dispatch::Queue::main().post(item.action);
            return nullptr;
        }
        throw DriverError(fmt::format("The menu has no item \"{}\".", wanted));
    }
    if (command == "answer") {
        if (!state_->alert) throw DriverError("No alert is waiting.");
        // Looked up before the alert is taken, so a wrong title leaves it waiting for another
        // answer.
        const auto response = ui::responseForTitle(state_->alert->alert, requiredText(request, "button"));
        if (!response) throw DriverError("The alert has no such button.");
        auto pending = std::move(*state_->alert);
        // Cleared before the completion runs: a second answer finds no alert, and the completion
        // may show a new one without it being wiped here.
        state_->alert.reset();
        dispatch::Queue::main().post([pending = std::move(pending), response = *response] { pending.completion(response); });
        return nullptr;
    }
    if (command == "choose" || command == "cancel") {
        if (!state_->panel) throw DriverError("No panel is waiting.");
        // Stays none for "cancel"; "choose" fills it with at least one path, so the completion can
        // tell the two apart.
        std::optional<std::vector<std::string>> chosen;
        if (command == "choose") {
            const auto paths = request.find("paths");
            if (paths == request.end() || !paths->is_array() || paths->empty())
                throw DriverError("Choose at least one path.");
            chosen.emplace();
            for (const auto& path : *paths) {
                // Thrown while the panel is still in place: after ["/a", 3] it goes on waiting,
                // and no part of the list is delivered.
                if (!path.is_string()) throw DriverError("Each chosen path is a text.");
                chosen->push_back(path.get<std::string>());
            }
        }
        auto pending = std::move(*state_->panel);
        state_->panel.reset();
        dispatch::Queue::main().post([pending = std::move(pending), chosen = std::move(chosen)] { pending.completion(chosen); });
        return nullptr;
    }
    if (command == "hover" || command == "drop" || command == "close") {
        const auto identifier = requiredText(request, "window");
        auto it = std::find_if(state_->windows.begin(), state_->windows.end(),
                               [&](const WindowModel& w) { return w.identifier == identifier; });
        if (it == state_->windows.end()) throw DriverError(fmt::format("No window \"{}\" is open.", identifier));
        // Handled before the drop target check, since a window without a target can be closed too.
        if (command == "close") {
            state_->windows.erase(it);
            return nullptr;
        }
        if (!it->hasDropTarget) throw DriverError("The window has no drop target.");
        // A window that gives no dropEnabled function counts as enabled.
        const bool enabled = !it->dropEnabled || it->dropEnabled();
        if (command == "hover") {
            const auto on = request.find("on");
            if (on == request.end() || !on->is_boolean()) throw DriverError("Say whether the drag is on or off.");
            // Hovering over a disabled target succeeds without telling the window, whereas a drop
            // on it is refused below.
            if (enabled && it->onHover) it->onHover(on->get<bool>());
            return nullptr;
        }
        if (!enabled) throw DriverError("disabled");
        std::vector<std::optional<std::string>> items;
        if (const auto list = request.find("items"); list != request.end() && list->is_array()) {
            // Entries that aren't texts keep their place as none: ["/a", null, "/b"] gives three
            // items, the middle one empty. Without a list the drop has no items.
            for (const auto& item : *list)
                items.push_back(item.is_string() ? std::optional<std::string>(item.get<std::string>()) : std::nullopt);
        }
        if (it->onDrop) it->onDrop(std::move(items));
        return nullptr;
    }
    if (command == "notify") {
        deliverDistributedNotification(requiredText(request, "name"));
        return nullptr;
    }
    throw DriverError(fmt::format("Unknown command \"{}\".", command));
}

}  // namespace corvane::uisession
