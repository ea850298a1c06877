// The graphical session's variables that the launch-agent stand-in hands to
// the jobs it starts, as a user session manager imports them: a program of
// the user's desktop session that registers or kickstarts a job (and the
// application, at every start) leaves its DISPLAY, WAYLAND_DISPLAY,
// XAUTHORITY, XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS (the session bus,
// through which a window follows the desktop's appearance) in the stand-in's
// state; jobs, and the
// programs they start, get exactly those, whatever environment the
// supervisor itself was started with. No other variable passes, and the
// values are data: they only ever go into a child's environment list.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/coding_fwd.h"

namespace corvane::launchd {

// The variables, by name.
inline constexpr std::array<std::string_view, 5> kSessionVariableNames = {
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};

// One session's variables; an absent one is not set in that session.
struct SessionEnvironment {
    std::optional<std::string> display;
    std::optional<std::string> waylandDisplay;
    std::optional<std::string> xauthority;
    std::optional<std::string> xdgRuntimeDir;
    std::optional<std::string> sessionBusAddress;
    CORVANE_RECORD(SessionEnvironment)

    // This process's variables.
    static SessionEnvironment ofThisProcess();
    // A session a window can be shown in: DISPLAY or WAYLAND_DISPLAY is set.
    bool hasDisplay() const;
    // "NAME=value" for each variable set, in the order of the names above.
    std::vector<std::string> entries() const;
};

// "$HOME/.corvane/launchd/session.json".
std::filesystem::path sessionEnvironmentFile();

// Keeps `session` as the one jobs get, replacing the one kept before whole
// (a variable the newer session lacks is gone), when it has a display; a
// program outside a desktop session (a terminal over ssh, a test driver)
// leaves the kept one as it is. Answers whether it was kept; a file that
// can't be written is not an error of the caller's (the jobs then get the
// session kept before).
bool recordSessionEnvironment(const SessionEnvironment& session);
// The same with this process's variables.
bool importSessionEnvironment();
// The session kept; none when none was, or its file doesn't read (values
// holding a line break or longer than 4096 bytes are dropped).
std::optional<SessionEnvironment> recordedSessionEnvironment();

// `base` ("NAME=value" entries) without any of the session's variables, and
// then the kept session's: what a job, or a program a job starts, is given.
std::vector<std::string> environmentWithSession(const std::vector<std::string>& base,
                                                const std::optional<SessionEnvironment>& session);
// This process's environment with the session kept now.
std::vector<std::string> jobEnvironment();

}  // namespace corvane::launchd
