#include "platform/foundation/console_session.h"

#include <mutex>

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

}  // namespace

std::optional<nlohmann::json> currentSessionDictionary() {
    std::lock_guard lock(sessionMutex());
    return sessionDictionary();
}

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

}  // namespace corvane::platform
