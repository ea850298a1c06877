// The user's UI session for programs that show no window of their own: a
// menu-bar extra, small windows with a drop target, modal alerts, open
// panels, the About panel and distributed notifications, all as models that
// a driver (`corvane-ui`, or a test in process) reads and answers.
//
// A program registers with its user's session: it then listens on
// "$HOME/.corvane/uisession/<pid>.sock" (or, when that path is too long for a
// socket, "<system root>/private/tmp/corvane-<uid>/uisession/<pid>.sock"),
// where only the same user or root may connect, one JSON object per line each
// way. Events (notifications, reveals, the About panel, activation, opened
// settings) are appended to "$HOME/.corvane/uisession/events.jsonl" with the
// program's pid, so they can be read after it ended.
//
// Models are read and changed on the main queue only. Alerts and panels wait
// for an answer while the main loop goes on; nothing answers by itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/ui/models/alert.h"

namespace corvane::uisession {

struct MenuItem {
    enum class Kind { text, item, divider };
    Kind kind = Kind::item;
    std::string title;
    bool enabled = true;
    // The key equivalent as "cmd-q"; none when the item has none.
    std::optional<std::string> key;
    std::function<void()> action;
};

// The label of a menu-bar extra: an image of a size in points, or a system symbol.
struct MenuLabel {
    std::optional<std::pair<double, double>> imageSize;
    std::optional<std::string> symbol;
};

struct MenuBarExtra {
    MenuLabel label;
    std::vector<MenuItem> items;
};

struct WindowModel {
    std::string identifier;
    std::string title;
    double width = 0, height = 0;
    // The program's own model of the content, read at every query.
    std::function<nlohmann::json()> content;
    // The window's drop target, when it has one.
    bool hasDropTarget = false;
    std::function<bool()> dropEnabled;
    std::function<void(bool)> onHover;
    // A drop: one entry per dropped item, none for an item that yields no file location.
    std::function<void(std::vector<std::optional<std::string>>)> onDrop;
};

struct OpenPanel {
    std::string title;
    std::string prompt;
    bool files = true, folders = false, multiple = false;
};

// A failed driver request: its text goes back to the driver.
class DriverError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Session {
public:
    // The process's session.
    static Session& shared();

    // Listens for the driver. Throws platform::Error when the socket can't be
    // made. Call once, from the main thread, before the main loop runs.
    void registerProgram(std::string bundleIdentifier);
    bool isRegistered() const;
    // The socket of this program (registered only).
    std::optional<std::filesystem::path> socketPath() const;

    // The menu-bar extra, built anew at every query.
    void setMenuBarExtra(std::function<MenuBarExtra()> provider);
    // Opens (or brings forward) a window; close() removes it.
    void openWindow(WindowModel window);
    void closeWindow(std::string_view identifier);
    bool isWindowOpen(std::string_view identifier) const;

    // Shows an application-modal alert; `completion` runs on the main queue
    // with the answer. The process's alert responder (platform/ui) answers
    // first when it picks a button; otherwise the alert waits for the driver.
    void runModalAlert(ui::Alert alert, std::function<void(ui::ModalResponse)> completion);
    // Shows an open panel; `completion` gets the chosen paths, or none when
    // cancelled. A panel responder, when set, answers at once.
    void runOpenPanel(OpenPanel panel, std::function<void(std::optional<std::vector<std::string>>)> completion);
    using PanelResponder = std::function<std::optional<std::optional<std::vector<std::string>>>(const OpenPanel&)>;
    void setPanelResponder(PanelResponder responder);

    // Records one event ("kind" and the fields given) in the events file.
    void appendEvent(std::string_view kind, nlohmann::json fields);
    // The About panel (an "about" event) and activation (an "activate" event).
    void showAboutPanel(std::string name, std::string version);
    void activateIgnoringOtherApps();

    // Distributed notifications: observers run on the main queue.
    void observeDistributedNotification(std::string name, std::function<void()> observer);
    // Delivers `name` to this program's observers now (main queue).
    void deliverDistributedNotification(std::string_view name);

    // The driver's requests, as the socket carries them; main queue only.
    // Answers the result, or throws DriverError.
    nlohmann::json handleRequest(const nlohmann::json& request);

    // The models as the driver reads them.
    nlohmann::json menuJSON() const;
    nlohmann::json windowsJSON() const;
    nlohmann::json alertJSON() const;
    nlohmann::json panelJSON() const;

    // Test hook: forgets the models, the responder and the observers.
    void resetForTesting();

    struct State;

private:
    Session();
    std::shared_ptr<State> state_;
};

// "$HOME/.corvane/uisession".
std::filesystem::path sessionDirectory();
// "<session>/events.jsonl".
std::filesystem::path eventsFilePath();
// Whether "<session>/settings.json" leaves notifications allowed.
bool notificationsAllowed();

// The sockets of the registered programs (both locations), pid and path.
std::vector<std::pair<pid_t, std::filesystem::path>> registeredSockets();
// One request to a registered program's socket; throws DriverError with the
// program's refusal, or platform::Error when it can't be reached.
nlohmann::json sendRequest(const std::filesystem::path& socket, const nlohmann::json& request);
// Posts a distributed notification to every registered program.
void postDistributedNotification(std::string_view name);

}  // namespace corvane::uisession
