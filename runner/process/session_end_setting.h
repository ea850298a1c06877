// What a running VM does when the login session ends, as the application's
// setting "sessionEnd.vmAction" in its defaults (domain "com.halvorn.corvane")
// says: "suspend", or anything else for a shutdown.
#pragma once

#include <filesystem>

namespace corvane::runner {

// "$HOME/Library/Preferences/com.halvorn.corvane.plist".
std::filesystem::path applicationPreferencesFile();

// Reads the file afresh (a value the application wrote a moment ago
// counts): true only when the value is the text "suspend".
bool sessionEndActionIsSuspend();

}  // namespace corvane::runner
