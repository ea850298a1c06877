/*
 * Works out what was chosen for a login item by merging a machine-wide JSON file with the user's
 * own, and passes on requests to show the Login Items page. Both lookups go through one merge that
 * rereads the files on each call, so an edit takes effect at the next query. The two callbacks
 * that show the page are process-wide state behind one mutex; each is set on its own and copied
 * out before it runs.
 */
#include "platform/launchd/login_items.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/system_log.h"
#include "platform/launchd/launchd.h"

namespace corvane::launchd {

namespace detail {
bool approvalHookSet(std::string_view plistName);
}

namespace {

nlohmann::json readChoicesFile(const std::filesystem::path& file)
{
    const auto text = platform::tryReadFile(file, 1 << 20);
    if (!text) return nlohmann::json::object();
    // With exceptions off, malformed text parses to a discarded value, which is not an object, so
    // a broken file counts as an empty one.
    auto json = nlohmann::json::parse(*text, nullptr, false);
    return json.is_object() ? json : nlohmann::json::object();
}

// A machine's "off" or refusal is a policy the user can't lift; anything
// else of the machine's is a default the user's own choice replaces.
bool isPolicy(const nlohmann::json& entry) { return entry.is_object() || (entry.is_string() && entry == "off"); }

nlohmann::json readChoices()
{
    auto choices = readChoicesFile(loginItemsFile());
    // Kept in a named variable because items() only refers to the object it iterates, and a
    // temporary would be gone before the loop ran.
    const auto own = readChoicesFile(userLoginItemsFile());
    for (const auto& [key, entry] : own.items()) {
        const auto machine = choices.find(key);
        // With "held.plist" as "approval" here and "allow" in the user's file, the result is
        // "allow"; with "off" here, the user's entry is skipped.
        if (machine != choices.end() && isPolicy(*machine)) continue;
        // The user's file holds only the switch's two states.
        if (entry.is_string() && (entry == "allow" || entry == "approval")) choices[key] = entry;
    }
    return choices;
}

std::mutex gRecorderMutex;
std::function<void(const std::string&)>& settingsRecorder()
{
    // Never deleted, so the function object can still be reached while statics are destroyed at
    // exit. Callers hold gRecorderMutex.
    static auto* recorder = new std::function<void(const std::string&)>();
    return *recorder;
}
std::function<void()>& windowOpener()
{
    static auto* opener = new std::function<void()>();
    return *opener;
}

}  // namespace

std::filesystem::path registrationsDirectory() { return supervisorStateDirectory() / "agents"; }

std::filesystem::path loginItemsFile() { return platform::systemPath("/var/db/corvane-launchd/login-items.json"); }

std::filesystem::path userLoginItemsFile() { return supervisorStateDirectory() / "login-items.json"; }

LoginItemChoice loginItemChoice(std::string_view plistName)
{
    if (detail::approvalHookSet(plistName)) return {LoginItemChoice::Kind::approval, {}};
    const auto choices = readChoices();
    const auto it = choices.find(std::string(plistName));
    if (it == choices.end()) return {};
    if (it->is_string()) {
        const auto text = it->get<std::string>();
        if (text == "approval") return {LoginItemChoice::Kind::approval, {}};
        if (text == "off") return {LoginItemChoice::Kind::off, {}};
        // An unknown word counts as allow, the same as no entry.
        return {};
    }
    if (it->is_object()) {
        const auto error = it->find("error");
        if (error != it->end() && error->is_string()) return {LoginItemChoice::Kind::error, error->get<std::string>()};
    }
    return {};
}

std::optional<std::string> unregisterRefusal(std::string_view plistName)
{
    // The merge drops objects found in the user's file, so a refusal can only come from the
    // machine's.
    const auto choices = readChoices();
    const auto it = choices.find(std::string(plistName) + ".unregister");
    if (it == choices.end() || !it->is_object()) return std::nullopt;
    const auto error = it->find("error");
    if (error == it->end() || !error->is_string()) return std::nullopt;
    return error->get<std::string>();
}

void openSystemSettingsLoginItems()
{
    std::function<void(const std::string&)> recorder;
    std::function<void()> opener;
    {
        std::lock_guard guard(gRecorderMutex);
        // Copied under the lock and called after its release, so a callback may itself install a
        // new one without deadlocking on this non-recursive mutex.
        recorder = settingsRecorder();
        opener = windowOpener();
    }
    if (recorder) recorder("login-items");
    if (opener) opener();
    if (recorder || opener) return;
    platform::systemLog("com.halvorn.corvane", "launchd", platform::LogLevel::info,
                        "Open System Settings: Login Items");
}

void setLoginItemsWindowOpener(std::function<void()> opener)
{
    std::lock_guard guard(gRecorderMutex);
    windowOpener() = std::move(opener);
}

void setSettingsRecorder(std::function<void(const std::string& page)> recorder)
{
    std::lock_guard guard(gRecorderMutex);
    settingsRecorder() = std::move(recorder);
}

}  // namespace corvane::launchd
