// The general pasteboard on the desktop's clipboard, through Qt's platform
// plugin (X11's CLIPBOARD selection, Wayland's data device). Made on the
// thread of the Qt application, after it exists; its calls may then come from
// any thread. Reads answer from a copy that follows the desktop's clipboard
// whenever it changes; writes go to that copy at once and to the desktop from
// the application's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/pasteboard/pasteboard.h"

namespace corvane::pasteboard {

// Whether Qt's platform plugin of that name has the desktop's clipboard (the
// offscreen, minimal and VNC ones have none).
bool isDesktopPlatform(std::string_view platformName);

// A backend on the desktop's clipboard whose change count starts at
// `firstChangeCount`.
std::shared_ptr<PasteboardBackend> makeDesktopPasteboard(std::int64_t firstChangeCount);

// Called once the program's Qt application exists: installs the desktop
// backend where the platform plugin has a clipboard and answers true, else
// keeps the in-memory store, says so once in the system log and answers false.
bool installDesktopPasteboard();
// Called before the Qt application goes: the in-memory store again.
void removeDesktopPasteboard();

}  // namespace corvane::pasteboard
