// The runner's own defaults ("com.halvorn.corvane.runner"): whether the user
// has been told once what hiding the window means.
#pragma once

#include <filesystem>

namespace corvane::runner {

// "$HOME/Library/Preferences/com.halvorn.corvane.runner.plist".
std::filesystem::path runnerPreferencesFile();

// `HideWindowExplained`; false when the file or the key is missing.
bool hideWindowExplained();
// Sets it, keeping the file's other keys; a failure to write is ignored
// (the explanation then comes again next time).
void setHideWindowExplained(bool explained);

}  // namespace corvane::runner
