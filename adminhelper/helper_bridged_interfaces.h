// The list of host interfaces VMs of users other than root may be bridged
// to (netconfig's bridged-interfaces file), which the network preferences'
// bridged choice sets through the helper and the network fabric's daemon
// reads. The helper alone writes it: root's file in root's folder, so no
// one else can widen it.
#pragma once

#include <string>
#include <vector>

namespace corvane::HelperBridgedInterfaces {

// Replaces the list with these names (an empty list removes the file).
// Throws platform::Error, its description the caller's sentence, for a name
// that isn't an interface's or too many of them, and for a folder on the
// way that isn't root's.
void set(const std::vector<std::string>& names);

}  // namespace corvane::HelperBridgedInterfaces
