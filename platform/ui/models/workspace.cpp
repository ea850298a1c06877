/*
 * Hands each workspace call to the recorder's function for it, or falls back to a log entry when
 * that function is empty; a ".command" path is tried in a terminal before it is logged. The
 * recorder is one process-wide object behind a mutex, and each call works on its own copy.
 */
#include "platform/ui/models/workspace.h"

#include <cerrno>
#include <sys/wait.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/spawn.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/tools.h"


namespace corvane::ui {

namespace {
std::mutex gMutex;
// The caller holds gMutex while it uses the reference. The object is never deleted, so its
// functions aren't destroyed during exit.
WorkspaceRecorder& recorder()
{
    static auto* instance = new WorkspaceRecorder();
    return *instance;
}
// Returns a copy so that the lock is free again before a recorder function runs; such a function
// may then call setWorkspaceRecorder() without deadlocking.
WorkspaceRecorder current()
{
    std::lock_guard guard(gMutex);
    return recorder();
}
}  // namespace

void revealInFileViewer(std::string_view path)
{
    if (const auto r = current(); r.reveal) return r.reveal(std::string(path));
    platform::systemLog("com.halvorn.corvane", "workspace", platform::LogLevel::info,
                        "Reveal " + std::string(path));
}

namespace {

// A ".command" file is a shell script the user asked to run: it runs in a
// terminal window of its own, the terminal reaped when it ends.
bool runInTerminal(const std::string& script)
{
    const auto terminal = platform::toolPath(kTerminalTool);
    platform::SpawnOptions options;
    options.group = platform::SpawnOptions::Group::newSession;
    const platform::SpawnResult started = platform::spawnChild(terminal, {terminal.string(), "-e", script}, options);
    if (!started) return false;
    const pid_t pid = started.pid;
    // waitpid() blocks until the terminal ends, so it gets a detached thread; without it the ended
    // child would stay a zombie. Only an interrupted wait is repeated.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace

void openInWorkspace(std::string_view path)
{
    if (const auto r = current(); r.open) return r.open(std::string(path));
    // A terminal that fails to start falls through to the log entry.
    if (path.ends_with(".command") && runInTerminal(std::string(path))) return;
    platform::systemLog("com.halvorn.corvane", "workspace", platform::LogLevel::info,
                        "Open " + std::string(path));
}

// Without a recorder the call is logged and returns true; false can only come from a recorder.
bool setIcon(std::string_view path, const std::optional<std::vector<IconRepresentation>>& icon)
{
    if (const auto r = current(); r.setIcon) return r.setIcon(std::string(path), icon);
    platform::systemLog("com.halvorn.corvane", "workspace", platform::LogLevel::info,
                        (icon ? "Set the icon of " : "Remove the icon of ") + std::string(path));
    return true;
}

void setWorkspaceRecorder(WorkspaceRecorder replacement)
{
    std::lock_guard guard(gMutex);
    recorder() = std::move(replacement);
}

}  // namespace corvane::ui
