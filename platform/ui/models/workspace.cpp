#include "platform/ui/models/workspace.h"

#include <mutex>

#include "platform/foundation/system_log.h"

namespace corvane::ui {

namespace {
std::mutex gMutex;
WorkspaceRecorder& recorder()
{
    static auto* instance = new WorkspaceRecorder();
    return *instance;
}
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

void openInWorkspace(std::string_view path)
{
    if (const auto r = current(); r.open) return r.open(std::string(path));
    platform::systemLog("com.halvorn.corvane", "workspace", platform::LogLevel::info,
                        "Open " + std::string(path));
}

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
