#include "platform/foundation/console_session.h"

#include <mutex>

#include <nlohmann/json.hpp>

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

std::optional<nlohmann::json>& sessionDictionary() {
    static std::optional<nlohmann::json> dictionary = dictionaryFor(true, false);
    return dictionary;
}

// True only for a present key holding the Boolean `expected`; a missing key
// or a value of another kind decides nothing.
bool holdsBoolean(const nlohmann::json& dictionary, std::string_view key, bool expected) {
    auto it = dictionary.find(key);
    return it != dictionary.end() && it->is_boolean() && it->get<bool>() == expected;
}

}  // namespace

std::optional<nlohmann::json> currentSessionDictionary() {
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

void setConsoleSessionState(ConsoleSessionState state) {
    std::optional<nlohmann::json> dictionary;
    switch (state) {
    case ConsoleSessionState::usable: dictionary = dictionaryFor(true, false); break;
    case ConsoleSessionState::noSession: break;
    case ConsoleSessionState::locked: dictionary = dictionaryFor(true, true); break;
    case ConsoleSessionState::notOnConsole: dictionary = dictionaryFor(false, false); break;
    }
    setSessionDictionary(std::move(dictionary));
}

void setSessionDictionary(std::optional<nlohmann::json> dictionary) {
    std::lock_guard lock(sessionMutex());
    sessionDictionary() = std::move(dictionary);
}

void resetConsoleSession() { setConsoleSessionState(ConsoleSessionState::usable); }

ScopedConsoleSession::ScopedConsoleSession(ConsoleSessionState state) { setConsoleSessionState(state); }

ScopedConsoleSession::ScopedConsoleSession(std::optional<nlohmann::json> dictionary) {
    setSessionDictionary(std::move(dictionary));
}

ScopedConsoleSession::~ScopedConsoleSession() { resetConsoleSession(); }

}  // namespace corvane::platform
