// What a driver sends a program's UI session, line by line as a connection
// reads it, answered on the main queue as the socket's thread has it answered:
// against a program with a menu-bar extra, three windows (two with drop
// targets, one of them disabled), a waiting alert and a waiting open panel.
// Every line gets one reply object, "ok" and a result or an error text; a
// line that isn't a JSON object never reaches the program; a disabled item
// or target is never used; nothing crashes. First byte 0 mod 4: the bytes as
// the connection gets them (two lines at most); otherwise one request drawn
// from the bytes (no run pays for text that doesn't parse). What an input
// consumed (an answered alert, a closed window) is laid out again for the
// next; the rest stays as the input left it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dispatch/queue.h"
#include "platform/fuzzsupport/fuzz_support.h"
#include "platform/uisession/ui_session.h"
#include "platform/uisession/ui_session_state.h"

namespace {

using namespace corvane;
using namespace corvane::uisession;
using corvane::fuzzing::fail;
using Json = nlohmann::json;

// What the program's models were asked to do by the current input.
struct Calls {
    int opened = 0, drops = 0, hovers = 0, notified = 0, alertsAnswered = 0, panelsAnswered = 0;
    bool disabledUsed = false;
};
Calls calls;

void setUpOnce() {
    static const bool done = [] {
        corvane::fuzzing::useOwnHome("ui-session-request-fuzz");
        Session::shared().setMenuBarExtra([] {
            MenuBarExtra menu;
            menu.label.symbol = "paperplane";
            menu.items.push_back({MenuItem::Kind::text, "Corvane Agent 1.0", false, std::nullopt, nullptr});
            menu.items.push_back({MenuItem::Kind::item, "Open", true, std::string("cmd-o"), [] { ++calls.opened; }});
            menu.items.push_back({MenuItem::Kind::divider, "", true, std::nullopt, nullptr});
            menu.items.push_back(
                {MenuItem::Kind::item, "Quit", false, std::string("cmd-q"), [] { calls.disabledUsed = true; }});
            return menu;
        });
        Session::shared().observeDistributedNotification("com.halvorn.corvane.changed", [] { ++calls.notified; });
        return true;
    }();
    (void)done;
}

void openWindows(Session& session);

// What an input consumed (an answered alert or panel, a closed window) is
// laid out again; the rest stays from the input before.
void armModels() {
    auto& session = Session::shared();
    static bool alertWaiting = false, panelWaiting = false;
    if (!session.isWindowOpen("send-files") || !session.isWindowOpen("locked") || !session.isWindowOpen("about")) {
        openWindows(session);
    }
    if (!alertWaiting || calls.alertsAnswered > 0) {
        ui::Alert alert;
        alert.messageText = "Receive 2 files?";
        alert.buttonTitles = {"Receive", "Cancel"};
        session.runModalAlert(std::move(alert), [](ui::ModalResponse) { ++calls.alertsAnswered; });
        alertWaiting = true;
    }
    if (!panelWaiting || calls.panelsAnswered > 0) {
        session.runOpenPanel(OpenPanel{"Send Files", "Send", true, true, true},
                             [](std::optional<std::vector<std::string>>) { ++calls.panelsAnswered; });
        panelWaiting = true;
    }
}

void openWindows(Session& session) {
    WindowModel drop;
    drop.identifier = "send-files";
    drop.title = "Send Files";
    drop.width = 320;
    drop.height = 200;
    drop.content = [] { return Json{{"text", "Drop files here"}}; };
    drop.hasDropTarget = true;
    drop.dropEnabled = [] { return true; };
    drop.onHover = [](bool) { ++calls.hovers; };
    drop.onDrop = [](std::vector<std::optional<std::string>>) { ++calls.drops; };
    session.openWindow(std::move(drop));
    WindowModel locked;
    locked.identifier = "locked";
    locked.title = "Locked";
    locked.hasDropTarget = true;
    locked.dropEnabled = [] { return false; };
    locked.onHover = [](bool) { calls.disabledUsed = true; };
    locked.onDrop = [](std::vector<std::optional<std::string>>) { calls.disabledUsed = true; };
    session.openWindow(std::move(locked));
    WindowModel plain;
    plain.identifier = "about";
    plain.title = "About";
    session.openWindow(std::move(plain));
}

const std::vector<std::string> kCommands = {"identify", "menu", "windows", "alert",  "panel", "click", "key",
                                            "answer",   "choose", "cancel", "hover", "drop", "close", "notify"};
const std::vector<std::string> kKeys = {"title", "key", "button", "paths", "window", "on", "items", "name"};
const std::vector<std::string> kTexts = {"identify", "menu", "windows", "alert", "panel", "click", "key", "answer",
                                         "choose", "cancel", "hover", "drop", "close", "notify", "Open", "Quit",
                                         "cmd-o", "cmd-q", "Receive", "Cancel", "send-files", "locked", "about",
                                         "com.halvorn.corvane.changed", "/Users/alice/a.txt"};

// The connection's bytes: as they are, or one drawn request.
std::string connectionBytes(const std::uint8_t* data, std::size_t size) {
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 4 == 0) return std::string(rest);
    // Every drawn request names a command: one without is refused at once.
    Json request = corvane::fuzzing::jsonTreeFrom(rest.substr(rest.empty() ? 0 : 1), kKeys, kTexts);
    request["command"] = kCommands[rest.empty() ? 0 : static_cast<unsigned char>(rest[0]) % kCommands.size()];
    return request.dump() + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    setUpOnce();
    armModels();
    calls = Calls{};
    std::string buffer = connectionBytes(data, size);
    // What the connection reads after the last line feed waits for more and
    // is never answered.
    int lines = 0;
    while (auto line = takeRequestLine(buffer)) {
        if (++lines > 2) break;
        const auto request = readRequestLine(*line);
        if (!request) continue;
        if (!request->is_object()) fail("A request that isn't an object reached the program.");
        const Json reply = answerRequest(*request);
        if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean())
            fail("A reply without its ok.");
        if (reply["ok"].get<bool>() ? !reply.contains("result") : !reply["error"].is_string())
            fail("A reply without its result or error.");
        (void)reply.dump(-1, ' ', false, Json::error_handler_t::replace);
        // What the request posted runs before the next line, as on the main queue.
        while (dispatch::pollMainLoop() > 0) {
        }
    }
    if (calls.disabledUsed) fail("A disabled item or drop target was used.");
    if (calls.alertsAnswered > 1 || calls.panelsAnswered > 1) fail("One alert or panel answered twice.");
    return 0;
}
