/*
 * Turns entries of a bundle's information dictionary into display text, each read through
 * platform::infoText, with a fallback where that yields nothing usable.
 */
#include "app/shell/about_info.h"

namespace corvane::app {

std::string aboutVersionLine(const platform::BundleInfoDictionary& info)
{
    constexpr const char* dash = "\xE2\x80\x94";
    return "Version " + platform::infoText(info, "CFBundleShortVersionString").value_or(dash) + " (" +
           platform::infoText(info, "CFBundleVersion").value_or(dash) + ")";
}

std::optional<std::string> aboutGitCommit(const platform::BundleInfoDictionary& info)
{
    auto commit = platform::infoText(info, "GitCommit");
    if (!commit || commit->empty() || *commit == "unknown") return std::nullopt;
    return commit;
}

std::string aboutCopyrightLine(const platform::BundleInfoDictionary& info)
{
    // value_or replaces only an absent value, so an empty string from infoText would be returned
    // as it is.
    return platform::infoText(info, "NSHumanReadableCopyright").value_or(std::string(kFixedCopyrightLine));
}

}  // namespace corvane::app
