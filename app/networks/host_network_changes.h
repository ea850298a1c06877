// What the host network inventory is built from, read cheaply: the kernel's
// interfaces with their flags and addresses, its neighbour table, and the
// files the interface listing and the lease look-up read (the shared
// networks' registry, the network configuration's state, the DHCP leases).
// Two equal stamps mean the inventory's tools would print the same, so a
// periodic refresh can skip running them.
#pragma once

#include <string>

namespace corvane::app {

// Reads no tool and starts no process: a few system calls and small files,
// so it can run on the main queue at every refresh pass.
std::string hostNetworkChangeStamp();

}  // namespace corvane::app
