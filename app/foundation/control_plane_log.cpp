/*
 * Keeps one process-wide rotating file log, made on first use and shared by the path lookup, the
 * stop and the line writer.
 */
#include "app/foundation/control_plane_log.h"

#include <cstdio>

#include "platform/foundation/system_log.h"

namespace corvane::app {

platform::RotatingFileLog& guiLog() {
    static platform::RotatingFileLog log("CorvaneGUI.log");
    return log;
}

std::filesystem::path guiLogPath() { return guiLog().fileURL(); }

void stopGUILogFile() { guiLog().stop(); }

void controlPlaneLog(std::string_view message) {
    platform::systemLog("com.halvorn.Corvane", "Runtime", platform::LogLevel::info, message);
    guiLog().write("[ControlPlane]", message);
}

std::string durationText(double seconds) {
    char text[64];
    // Rounds to one decimal: 1.26 gives "1.3 seconds".
    std::snprintf(text, sizeof text, "%.1f seconds", seconds);
    return text;
}

}  // namespace corvane::app
