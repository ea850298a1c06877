// When a change of a custom network takes effect. Its name and firewall
// apply at once; every other setting is built into the network's live
// instance, which the VMs running on it keep until the last of them lets go
// of it (the instance is then made again from the stored settings).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models/networks/custom_network_config.h"

namespace corvane {

inline constexpr std::string_view kTakesEffectNow = "The change takes effect now.";

// Whether going from `before` to `after` changes what the live instance is
// built from (anything but the name, the firewall and the hand-over data).
bool changeNeedsNewInstance(const CustomNetworkConfig& before, const CustomNetworkConfig& after);

// One sentence: "The change takes effect now." when nothing waits (no VM
// named, or nothing the instance is built from changed); else "The change
// takes effect once "A" stops: until then it keeps the network as it was."
// (or "once "A" and "B" have all stopped: until then they keep ...", more
// than three names as ""A", "B" and 2 more").
std::string changeTakesEffectText(const CustomNetworkConfig& before, const CustomNetworkConfig& after,
                                  const std::vector<std::string>& runningUsers);

}  // namespace corvane
