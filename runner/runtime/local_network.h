// A custom network made inside this runner from its stored settings, when
// the network host can't provide it and no live one can be joined; and the
// wording of vmnet's statuses that the runner's network code shares.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "models/networks/custom_network_config.h"

namespace corvane::vmnet {
class Network;
}

namespace corvane::runtime {

// "success", ... ; "status <n>" for a code outside vmnet's table.
std::string vmnetStatusDescription(std::uint32_t status);

// "Could not reserve custom network '<name>': <status text>." and a hint.
std::string reservationFailureMessage(const CustomNetworkConfig& network, std::uint32_t status);

// Blocks the caller for the given seconds on the dispatch clock.
void sleepOnDispatchClock(double seconds);

// Checks and applies every setting in a fixed order, then creates the
// network, retrying a busy vmnet four times (0.2, 0.4, 0.8, 1.6 s). Throws
// VMError invalidConfig with the refusal's text. Blocks while it retries.
std::shared_ptr<vmnet::Network> makeLocalNetwork(const CustomNetworkConfig& network);

}  // namespace corvane::runtime
