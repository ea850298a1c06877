/*
 * Maps a network mode to its label; any mode but hostOnly reads as shared.
 */
#include "app/viewkit/network_mode_label.h"

namespace corvane::app {

std::string_view modeLabel(CustomNetworkConfig::NetworkMode mode)
{
    return mode == CustomNetworkConfig::NetworkMode::hostOnly ? "Host Only" : "Shared (NAT)";
}

}  // namespace corvane::app
