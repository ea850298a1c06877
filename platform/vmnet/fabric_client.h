// Inside the vmnet stand-in and for the fabric's tests: the client calls of
// the fabric's daemon below Network.
#pragma once

#include <optional>
#include <string>

#include "platform/vmnet/fabric_protocol.h"

namespace corvane::vmnet::fabric {

// Asks the daemon to make (or keep) the network's fabric. None when it
// stands, else why not (logged).
std::optional<std::string> ensureNetwork(const std::string& id, const std::string& generation);

// The daemon's status reply (root only), or none with why not.
std::optional<Reply> daemonStatus(std::string* why);

}  // namespace corvane::vmnet::fabric
