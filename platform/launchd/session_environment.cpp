/*
 * Captures five desktop-session variables from the process, keeps them in one JSON file, and
 * merges them into the environment that jobs get. Recording runs from ofThisProcess through
 * recordSessionEnvironment to the file; jobEnvironment goes the other way, through
 * recordedSessionEnvironment and environmentWithSession. Values are tested with usable() on
 * capture, on reading the file and again when entries are built, so a hand-edited file can't bring
 * in a value that capture would refuse.
 */
#include "platform/launchd/session_environment.h"

#include <cstdlib>

#include "base/field_table.h"
#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/launchd/launchd.h"

extern char** environ;

namespace corvane::launchd {

namespace fs = std::filesystem;

CORVANE_DEFINE_RECORD(SessionEnvironment,
    field("DISPLAY", &SessionEnvironment::display),
    field("WAYLAND_DISPLAY", &SessionEnvironment::waylandDisplay),
    field("XAUTHORITY", &SessionEnvironment::xauthority),
    field("XDG_RUNTIME_DIR", &SessionEnvironment::xdgRuntimeDir),
    field("DBUS_SESSION_BUS_ADDRESS", &SessionEnvironment::sessionBusAddress))

namespace {

constexpr std::size_t kMaxValueBytes = 4096;

// The members in the order of kSessionVariableNames.
std::array<std::optional<std::string>*, kSessionVariableNames.size()> members(SessionEnvironment& session) {
    // Callers pair index i here with index i of kSessionVariableNames, so a swap would compile and
    // mix up variables. A name added there without a pointer here leaves a null pointer that the
    // loops would dereference.
    return {&session.display, &session.waylandDisplay, &session.xauthority, &session.xdgRuntimeDir,
            &session.sessionBusAddress};
}
std::array<const std::optional<std::string>*, kSessionVariableNames.size()> members(const SessionEnvironment& session) {
    return {&session.display, &session.waylandDisplay, &session.xauthority, &session.xdgRuntimeDir,
            &session.sessionBusAddress};
}

// A value that can stand in an environment entry and a one-line file.
bool usable(const std::string& value) {
    // The length 3 is explicit because the set includes a NUL, at which the literal would
    // otherwise end. A value of 4096 bytes passes, one of 4097 doesn't.
    return value.size() <= kMaxValueBytes && value.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos;
}

bool isSessionEntry(std::string_view entry) {
    // The character after the name must be '=': "DISPLAY=:0" matches, "DISPLAY_NUMBER=1" doesn't.
    for (const auto name : kSessionVariableNames)
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') return true;
    return false;
}

}  // namespace

SessionEnvironment SessionEnvironment::ofThisProcess() {
    SessionEnvironment session;
    const auto targets = members(session);
    for (std::size_t i = 0; i < kSessionVariableNames.size(); ++i) {
        const char* value = std::getenv(std::string(kSessionVariableNames[i]).c_str());
        // A variable set to the empty string counts as not set.
        if (value && *value && usable(value)) *targets[i] = std::string(value);
    }
    return session;
}

bool SessionEnvironment::hasDisplay() const {
    return (display && !display->empty()) || (waylandDisplay && !waylandDisplay->empty());
}

std::vector<std::string> SessionEnvironment::entries() const {
    std::vector<std::string> out;
    const auto values = members(*this);
    for (std::size_t i = 0; i < kSessionVariableNames.size(); ++i)
        if (*values[i] && usable(**values[i])) out.push_back(std::string(kSessionVariableNames[i]) + "=" + **values[i]);
    return out;
}

fs::path sessionEnvironmentFile() { return supervisorStateDirectory() / "session.json"; }

bool recordSessionEnvironment(const SessionEnvironment& session) {
    if (!session.hasDisplay()) return false;
    try {
        const fs::path file = sessionEnvironmentFile();
        fs::create_directories(file.parent_path());
        platform::writeFileAtomically(file, encodeJSON(session) + "\n", 0600);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool importSessionEnvironment() { return recordSessionEnvironment(SessionEnvironment::ofThisProcess()); }

std::optional<SessionEnvironment> recordedSessionEnvironment() {
    const auto text = platform::tryReadFile(sessionEnvironmentFile(), 1 << 16);
    if (!text) return std::nullopt;
    try {
        SessionEnvironment session = decodeJSON<SessionEnvironment>(*text);
        // A bad value is dropped alone; the session's other variables are still returned.
        for (auto* value : members(session))
            if (*value && !usable(**value)) value->reset();
        return session;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<std::string> environmentWithSession(const std::vector<std::string>& base,
                                                const std::optional<SessionEnvironment>& session) {
    std::vector<std::string> out;
    // Removal happens even when no session is given, so this process's own DISPLAY doesn't slip
    // through to a job. Doing it before the append keeps a session variable from appearing twice.
    for (const auto& entry : base)
        if (!isSessionEntry(entry)) out.push_back(entry);
    if (session) {
        const auto added = session->entries();
        out.insert(out.end(), added.begin(), added.end());
    }
    return out;
}

std::vector<std::string> jobEnvironment() {
    std::vector<std::string> base;
    // The list ends at a null pointer, and environ itself may be null once the environment has
    // been cleared.
    for (char** entry = environ; entry && *entry; ++entry) base.emplace_back(*entry);
    return environmentWithSession(base, recordedSessionEnvironment());
}

}  // namespace corvane::launchd
