// The still preview of one VM's screen as plain values: which states are
// captured, busy or startable, the refresh task's key, each state's badge,
// pill and overlay, the play symbol's size, and the refresh loop itself,
// which asks the service for a frame on the whole second nearest 3 s after
// the previous attempt ended.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/library/library_types.h"
#include "platform/ui/named_colour.h"
#include "protocol/payloads/install_payloads.h"
#include "runner/runtime/run_state.h"

namespace corvane::app {

inline constexpr double kFrameRefreshInterval = 3.0;  // after the previous attempt ended
inline constexpr double kFrameRequestTimeout = 5.0;
inline constexpr std::string_view kDoubleClickHint = "Double-click to open";

// The runner's frames are asked for in these states.
bool isCaptureState(runtime::VMRuntimeState state);
// These get the busy pill at the bottom.
bool isBusyState(runtime::VMRuntimeState state);
// These are covered by Start or Resume.
bool isStartableState(runtime::VMRuntimeState state);

// "<id>|true" while the VM is captured and the tile visible, else "<id>|false".
std::string previewTaskKey(const UUID& id, runtime::VMRuntimeState state, bool isVisible);

struct DisplayTileLook {
    std::string stateText;
    ui::NamedColour dotColour = ui::NamedColour::secondaryLabel;
    bool capturesFrames = false;
    bool showsBusyPill = false;
    std::optional<std::string> startTitle;  // "Start" or "Resume"
};
DisplayTileLook displayTileLook(runtime::VMRuntimeState state);

// The play symbol's point size: 0.34 × the tile's height, within 36…120.
double playSymbolSize(double tileHeight);

// The PNG bytes of a reply's frame; none for an absent or malformed frame.
std::optional<std::string> frameBytes(const CaptureFramePayload& payload);

// Asks for frames until cancelled: one request at a time, the next one on
// the whole second nearest 3 s after the previous ended (the shared ticks); none while the library's current record is
// gone or not captured. Failures are silent; `frame` gets each frame's
// bytes, and keeps the last one when they aren't a picture. `attempted`, when
// given, is called after each request, whatever came of it: what waits for a
// frame moves on in the same wake as the reply.
asio::awaitable<void> pollPreview(VMLibrary& library, UUID id, std::function<void(std::string png)> frame,
                                  std::function<void()> attempted = {});

// Start (stopped) or Resume (suspended), read at the press; else nothing.
void startOrResume(VMLibrary& library, const UUID& id);
// One transfer per dropped file, in order.
void transferDroppedFiles(VMLibrary& library, const UUID& id, const std::vector<std::filesystem::path>& files);
// The double-click: the runner's own window.
void openRunnerWindow(VMLibrary& library, const UUID& id);

}  // namespace corvane::app
