// `corvane-ui`, the user of a UI session: it reads and answers the models of
// the session's programs through their sockets.
//   list                          "<pid> <bundle id>" per registered program
//   menu|windows|alert|panel <pid>  the model as one JSON line (alert and panel: null when none waits)
//   events <pid>                  the program's events as one JSON array
//   click <pid> <title>           a menu item; key <pid> cmd-q its key equivalent
//   answer <pid> <button>         the waiting alert
//   choose <pid> <path>...        the waiting panel; cancel <pid> cancels it
//   hover <pid> <window> on|off   a drag over the window's drop target
//   drop <pid> <window> <item>... a drop; "-" is an item without a file location
//   close <pid> <window>          closes a window
//   notify <name>                 a distributed notification to every program
// It prints one JSON line or nothing and exits 0; an error is one line on
// standard error and exit status 1.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/files.h"
#include "platform/uisession/ui_session.h"

using nlohmann::json;
namespace us = corvane::uisession;

namespace {

std::filesystem::path socketOf(const std::string& pidText)
{
    for (const auto& [pid, socket] : us::registeredSockets())
        if (std::to_string(pid) == pidText) return socket;
    throw us::DriverError("No program with pid " + pidText + " is registered with the UI session.");
}

void print(const json& value)
{
    std::printf("%s\n", value.dump().c_str());
}

int usage()
{
    std::fputs("usage: corvane-ui list | menu|windows|alert|panel|events <pid> | click <pid> <title> | key <pid> <key> |"
               " answer <pid> <button> | choose <pid> <path>... | cancel <pid> | hover <pid> <window> on|off |"
               " drop <pid> <window> <item>... | close <pid> <window> | notify <name>\n",
               stderr);
    return 1;
}

int run(const std::vector<std::string>& a)
{
    if (a.empty()) return usage();
    const auto& verb = a[0];
    if (verb == "list" && a.size() == 1) {
        for (const auto& [pid, socket] : us::registeredSockets()) {
            try {
                const auto identifier = us::sendRequest(socket, json{{"command", "identify"}});
                std::printf("%d %s\n", pid, identifier.is_string() ? identifier.get<std::string>().c_str() : "");
            } catch (const std::exception&) {
                // A stale socket: its program ended.
            }
        }
        return 0;
    }
    if (verb == "notify" && a.size() == 2) {
        us::postDistributedNotification(a[1]);
        return 0;
    }
    if (a.size() < 2) return usage();
    if (verb == "events" && a.size() == 2) {
        json events = json::array();
        if (const auto text = corvane::platform::tryReadFile(us::eventsFilePath())) {
            std::size_t start = 0;
            while (start < text->size()) {
                auto end = text->find('\n', start);
                if (end == std::string::npos) end = text->size();
                auto event = json::parse(text->substr(start, end - start), nullptr, false);
                if (event.is_object() && event.contains("pid") && event["pid"].dump() == a[1]) events.push_back(event);
                start = end + 1;
            }
        }
        print(events);
        return 0;
    }
    const auto socket = socketOf(a[1]);
    json request = {{"command", verb}};
    if ((verb == "menu" || verb == "windows" || verb == "alert" || verb == "panel" || verb == "cancel") && a.size() == 2) {
    } else if (verb == "click" && a.size() == 3) {
        request["title"] = a[2];
    } else if (verb == "key" && a.size() == 3) {
        request["key"] = a[2];
    } else if (verb == "answer" && a.size() == 3) {
        request["button"] = a[2];
    } else if (verb == "choose" && a.size() >= 3) {
        request["paths"] = std::vector<std::string>(a.begin() + 2, a.end());
    } else if (verb == "hover" && a.size() == 4 && (a[3] == "on" || a[3] == "off")) {
        request["window"] = a[2];
        request["on"] = a[3] == "on";
    } else if (verb == "drop" && a.size() >= 4) {
        request["window"] = a[2];
        json items = json::array();
        for (std::size_t i = 3; i < a.size(); ++i) items.push_back(a[i] == "-" ? json(nullptr) : json(a[i]));
        request["items"] = items;
    } else if (verb == "close" && a.size() == 3) {
        request["window"] = a[2];
    } else {
        return usage();
    }
    const auto result = us::sendRequest(socket, request);
    if (verb == "menu" || verb == "windows" || verb == "alert" || verb == "panel") print(result);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
