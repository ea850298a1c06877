/*
 * Decides whether an edit of a network must wait for its running VMs, and words the answer for the
 * user.
 */
#include "models/networks/network_change_timing.h"

namespace corvane {

namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string namesText(const std::vector<std::string>& names) {
    std::string text;
    // Three names are listed in full. From four on, two are shown and the rest counted, so "and 1
    // more" doesn't occur.
    const std::size_t shown = names.size() > 3 ? 2 : names.size();
    for (std::size_t i = 0; i < shown; ++i)
        text += (i == 0 ? "" : i + 1 == shown && shown == names.size() ? " and " : ", ") + quoted(names[i]);
    if (shown < names.size()) text += " and " + std::to_string(names.size() - shown) + " more";
    return text;
}

}  // namespace

// Puts the settings that need no new instance back to their old values and compares the rest. A
// setting added to the config therefore counts as needing a new instance, as long as the config's
// equality covers it.
bool changeNeedsNewInstance(const CustomNetworkConfig& before, const CustomNetworkConfig& after) {
    CustomNetworkConfig built = after;
    built.name = before.name;
    built.firewall = before.firewall;
    built.serializedNetwork = before.serializedNetwork;
    built.serializedByPID = before.serializedByPID;
    return !(built == before);
}

std::string changeTakesEffectText(const CustomNetworkConfig& before, const CustomNetworkConfig& after,
                                  const std::vector<std::string>& runningUsers) {
    if (runningUsers.empty() || !changeNeedsNewInstance(before, after)) return std::string(kTakesEffectNow);
    const bool one = runningUsers.size() == 1;
    return "The change takes effect once " + namesText(runningUsers) + (one ? " stops" : " have all stopped") +
           ": until then " + (one ? "it keeps" : "they keep") + " the network as it was.";
}

}  // namespace corvane
