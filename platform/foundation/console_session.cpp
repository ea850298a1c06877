/*
 * Answers session queries from one process-wide dictionary guarded by a mutex. A query prefers the
 * dictionary a hook set in this process, then one built from the state file, then the stored
 * default. Setting a dictionary also raises a flag that shuts the file out, and a reset lowers it
 * again. The state is then derived from whichever dictionary was picked.
 */
#include "platform/foundation/console_session.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"

namespace corvane::platform {

namespace {

std::mutex& sessionMutex() {
    static std::mutex mutex;
    return mutex;
}

nlohmann::json dictionaryFor(bool onConsole, bool locked) {
    nlohmann::json dictionary = nlohmann::json::object();
    dictionary[std::string(kSessionOnConsoleKey)] = onConsole;
    dictionary[std::string(kSessionScreenIsLockedKey)] = locked;
    return dictionary;
}

// Hands out a reference to the shared value, so callers hold sessionMutex() for as long as they
// use it.
std::optional<nlohmann::json>& sessionDictionary() {
    static std::optional<nlohmann::json> dictionary = dictionaryFor(true, false);
    return dictionary;
}

// Set once a test in this process chooses a state; until then a state file
// under the system root speaks for programs run from outside.
bool& chosenInProcess() {
    static bool chosen = false;
    return chosen;
}

// The inverse of consoleSessionState: each dictionary reads back as the state it was built from.
// notOnConsole needs locked to be false, since the lock is tested first and would otherwise win.
std::optional<nlohmann::json> dictionaryForState(ConsoleSessionState state) {
    switch (state) {
    case ConsoleSessionState::usable: return dictionaryFor(true, false);
    case ConsoleSessionState::noSession: return std::nullopt;
    case ConsoleSessionState::locked: return dictionaryFor(true, true);
    case ConsoleSessionState::notOnConsole: return dictionaryFor(false, false);
    }
    return dictionaryFor(true, false);
}

// `{"state": "usable" | "noSession" | "locked" | "notOnConsole"}`, read at
// every query; an absent or unreadable file, or another word, changes nothing.
std::optional<ConsoleSessionState> stateFromFile() {
    auto text = tryReadFile(systemPath("/var/db/corvane-console.json"));
    if (!text) return std::nullopt;
    // With exceptions off, malformed text gives a discarded value, which is no object and so fails
    // the next check.
    nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
    if (!document.is_object()) return std::nullopt;
    auto it = document.find("state");
    if (it == document.end() || !it->is_string()) return std::nullopt;
    const std::string& word = it->get_ref<const std::string&>();
    if (word == "usable") return ConsoleSessionState::usable;
    if (word == "noSession") return ConsoleSessionState::noSession;
    if (word == "locked") return ConsoleSessionState::locked;
    if (word == "notOnConsole") return ConsoleSessionState::notOnConsole;
    return std::nullopt;
}

// True only for a present key holding the Boolean `expected`; a missing key
// or a value of another kind decides nothing.
bool holdsBoolean(const nlohmann::json& dictionary, std::string_view key, bool expected) {
    auto it = dictionary.find(key);
    return it != dictionary.end() && it->is_boolean() && it->get<bool>() == expected;
}

}  // namespace

std::optional<nlohmann::json> currentSessionDictionary() {
    {
        // This scope ends before the file is read, so no file access happens under the lock. The
        // mutex is not recursive: still holding it at the second lock below would deadlock.
        std::lock_guard lock(sessionMutex());
        if (chosenInProcess()) return sessionDictionary();
    }
    if (auto state = stateFromFile()) return dictionaryForState(*state);
    std::lock_guard lock(sessionMutex());
    return sessionDictionary();
}

ConsoleSessionState consoleSessionState(const std::optional<nlohmann::json>& dictionary) {
    if (!dictionary || !dictionary->is_object()) return ConsoleSessionState::noSession;
    if (holdsBoolean(*dictionary, kSessionScreenIsLockedKey, true)) return ConsoleSessionState::locked;
    if (holdsBoolean(*dictionary, kSessionOnConsoleKey, false)) return ConsoleSessionState::notOnConsole;
    return ConsoleSessionState::usable;
}

ConsoleSessionState consoleSessionState() { return consoleSessionState(currentSessionDictionary()); }

void setConsoleSessionState(ConsoleSessionState state) { setSessionDictionary(dictionaryForState(state)); }

// Dictionary and flag change under one lock, so a reader that sees the flag also sees the chosen
// dictionary, even when that is none.
void setSessionDictionary(std::optional<nlohmann::json> dictionary) {
    std::lock_guard lock(sessionMutex());
    sessionDictionary() = std::move(dictionary);
    chosenInProcess() = true;
}

void resetConsoleSession() {
    std::lock_guard lock(sessionMutex());
    sessionDictionary() = dictionaryFor(true, false);
    chosenInProcess() = false;
}

ScopedConsoleSession::ScopedConsoleSession(ConsoleSessionState state) { setConsoleSessionState(state); }

ScopedConsoleSession::ScopedConsoleSession(std::optional<nlohmann::json> dictionary) {
    setSessionDictionary(std::move(dictionary));
}

// Goes back to the default, not to what was set before, so the end of an inner scope also ends an
// outer one's choice.
ScopedConsoleSession::~ScopedConsoleSession() { resetConsoleSession(); }

}  // namespace corvane::platform
