// The application's log of its connection to the background service: every
// line goes to the system log (subsystem "com.halvorn.Corvane", category
// "Runtime") and, tagged "[ControlPlane]", to "CorvaneGUI.log" in the logs
// folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/foundation/rotating_file_log.h"

namespace corvane::app {

// The application's rotating log, "CorvaneGUI.log"; made on first use.
platform::RotatingFileLog& guiLog();
// Where guiLog writes (found again at each call: HOME decides it).
std::filesystem::path guiLogPath();

// From now on the lines go to the system log only (the uninstaller removes
// the logs folder).
void stopGUILogFile();

// Writes one line to both logs; never fails towards the caller.
void controlPlaneLog(std::string_view message);

// The standard text of a duration in log lines: the seconds with one decimal
// and the word seconds ("1.0 seconds", "120.0 seconds").
std::string durationText(double seconds);

}  // namespace corvane::app
