// What the About window shows of the running bundle's information.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/bundle_info.h"

namespace corvane::app {

inline constexpr std::string_view kAboutScene = "about-corvane";
inline constexpr std::string_view kAboutDescription =
    "Linux and macOS virtual machines on your Mac, with snapshots, networks, and a CLI.";
inline constexpr std::string_view kDocumentationURL = "https://halvorn.com/corvane/docs/";
inline constexpr std::string_view kChangelogURL = "https://halvorn.com/corvane/changelog/";
inline constexpr std::string_view kFixedCopyrightLine = "\xC2\xA9 Halvorn. All rights reserved.";

// "Version 1.4 (212)", an em dash for a value that is missing or not text.
std::string aboutVersionLine(const platform::BundleInfoDictionary& info);
// "GitCommit" unless missing, not text, empty or "unknown".
std::optional<std::string> aboutGitCommit(const platform::BundleInfoDictionary& info);
std::string aboutCopyrightLine(const platform::BundleInfoDictionary& info);

}  // namespace corvane::app
