/*
 * Looks up a guest user's groups, graphical session, environment and mounts, and runs work under a
 * user's identity. Nothing is cached: each call reads the account files, loginctl, the environment
 * or the mount table again. A source that can't be read gives a smaller or empty answer, while
 * asUser throws when it can't switch. The group list from supplementaryGroups has the form asUser
 * takes.
 */
#include "agents/linux/guest_ops.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "agents/common/system.h"
#include "agents/common/text_util.h"

extern char** environ;

namespace corvane::agent {

// Starts with the given gid and adds each group that names the user: for uid and gid 1000, alice
// and the line `share:x:2000:alice,bob`, the result is {1000, 2000}. An unknown uid or an
// unreadable /etc/group leaves just the gid.
std::vector<int> supplementaryGroups(int uid, int gid) {
    std::vector<int> groups{gid};
    const auto user = lookupGuestUserByUID(uid);
    if (!user) return groups;
    // The primary group counts as membership, as the account database says.
    const auto text = readGuestFile("/etc/group");
    if (!text) return groups;
    for (const auto& line : split(*text, '\n')) {
        const auto parts = split(line, ':');
        if (parts.size() < 4) continue;
        const auto id = parseInteger(parts[2]);
        if (!id) continue;
        // The account's primary group can differ from the gid passed in, and is then added as a
        // further group.
        bool member = *id == user->gid;
        for (const auto& name : split(parts[3], ','))
            if (trimSpace(name) == user->name) member = true;
        // Two lines may carry the same id, so the list is searched before adding.
        if (member && *id != gid &&
            std::find(groups.begin(), groups.end(), static_cast<int>(*id)) == groups.end())
            groups.push_back(static_cast<int>(*id));
    }
    return groups;
}

std::optional<GuestUser> activeGraphicalUser() {
    // The limit holds for each command, so the whole search can take longer when there are many
    // sessions.
    const CommandOptions options{std::chrono::seconds(5)};
    const auto sessions = runCommand("loginctl", {"list-sessions", "--no-legend"}, options);
    if (!sessions.ok()) return std::nullopt;
    for (const auto& line : split(sessions.output, '\n')) {
        const auto parts = fields(line);
        if (parts.size() < 3) continue;
        const auto shown = runCommand(
            "loginctl", {"show-session", parts[0], "-p", "Type", "-p", "State", "-p", "Name"}, options);
        if (!shown.ok()) continue;
        std::map<std::string, std::string> values;
        for (const auto& entry : split(shown.output, '\n')) {
            const auto eq = entry.find('=');
            if (eq == std::string::npos) continue;
            values[entry.substr(0, eq)] = std::string(trimSpace(entry.substr(eq + 1)));
        }
        // A property that wasn't printed reads as an empty string and fails the test. If the name
        // has no account, the search goes on to the next session.
        if ((values["Type"] == "wayland" || values["Type"] == "x11") && values["State"] == "active")
            if (auto user = lookupGuestUser(values["Name"])) return user;
    }
    return std::nullopt;
}

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
    return entries;
}

std::vector<std::string> sessionEnvironment(const std::optional<GuestUser>& user) {
    auto env = currentEnvironment();
    // 16 and 8 are the lengths of the two prefixes, so a variable that is set but empty doesn't
    // count as a display.
    for (const auto& entry : env)
        if ((startsWith(entry, "WAYLAND_DISPLAY=") && entry.size() > 16) ||
            (startsWith(entry, "DISPLAY=") && entry.size() > 8))
            return env;
    if (!user) return env;
    const std::string runtime = "/run/user/" + std::to_string(user->uid);
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    // The first socket that exists wins; with neither, only DISPLAY is offered.
    for (const char* socket : {"wayland-0", "wayland-1"}) {
        if (guestPathExists(runtime + "/" + socket)) {
            env.push_back(std::string("WAYLAND_DISPLAY=") + socket);
            break;
        }
    }
    env.push_back("DISPLAY=:0");
    const std::string xauthority = cleanPath(user->home + "/.Xauthority");
    if (guestPathExists(xauthority)) env.push_back("XAUTHORITY=" + xauthority);
    return env;
}

// Work runs directly if the process isn't root, and so can't switch, or if the target is root.
// Otherwise it gets a thread of its own, so the changed identity ends with that thread. The caller
// blocks until it is done.
void asUser(int uid, int gid, const std::vector<int>& groups, const std::function<void()>& work) {
    if (guestSystem().effectiveUID() != 0 || uid == 0) {
        work();
        return;
    }
    // An exception leaving the thread would end the process, so it is carried over and thrown
    // again after the join.
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            std::vector<gid_t> list{static_cast<gid_t>(gid)};
            for (int g : groups)
                if (g != gid) list.push_back(static_cast<gid_t>(g));
            // Per thread: the kernel call, not glibc's process-wide wrapper.
            if (::syscall(SYS_setgroups, list.size(), list.data()) != 0)
                throw SystemError::fromErrno("setgroups");
            ::syscall(SYS_setfsgid, gid);
            ::syscall(SYS_setfsuid, uid);
            // These calls don't report failure; they return the previous id. Passing -1 changes
            // nothing and so reads back what is in force.
            const int nowGID = static_cast<int>(::syscall(SYS_setfsgid, -1));
            const int nowUID = static_cast<int>(::syscall(SYS_setfsuid, -1));
            if (nowGID != gid || nowUID != uid) throw SystemError("could not take on the user's identity");
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

std::string unescapeMountField(std::string_view field) {
    if (field.find('\\') == std::string_view::npos) return std::string(field);
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            // A first digit of at most 3 keeps the value within a byte. `\040` gives (0 << 6) | (4
            // << 3) | 0 = 32, a space; anything else is copied as it stands.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// Compares the whole mount point, so a path below a mount or one with a trailing slash doesn't
// match. An unreadable table counts as not mounted.
bool isMounted(std::string_view guestPath) {
    const auto table = readGuestFile("/proc/self/mounts");
    if (!table) return false;
    for (const auto& line : split(*table, '\n')) {
        const auto parts = fields(line);
        if (parts.size() >= 2 && unescapeMountField(parts[1]) == guestPath) return true;
    }
    return false;
}

void ensureRunDir() {
    std::error_code ec;
    const std::string path = guestSystem().hostPath(kRunDir);
    // The error code keeps a failure from throwing. The chmod after it sets the mode whatever the
    // umask, also on a folder that was already there.
    std::filesystem::create_directories(path, ec);
    ::chmod(path.c_str(), 0755);
}

}  // namespace corvane::agent
