// The fabric's daemon: serves the network fabric of this machine (or of the
// network namespace it runs in) on its Unix socket, one root process for
// every user's networks.
//
// A network's fabric lives while its record is in the registry: it is made
// at the first request naming the network and removed when the record goes
// (the registry folder is watched), or when the record's generation
// changes. A port's tap lives while the connection that asked for it is
// open. At its start the daemon takes over the networks a daemon before it
// served whose records still stand, and removes whatever else of the
// fabric's it finds (bridges and taps by their alias and name, tables by
// name, DHCP servers by their pid files). With no network and no port left
// it ends itself after a short while.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace corvane::vmnetd {

struct DaemonOptions {
    // How long the daemon stays with nothing to serve.
    std::chrono::milliseconds idleExit{10'000};
};

// Runs the daemon until it is idle; the exit status for main. Refuses (exit
// 1, said on standard error) where kernel networking may not be touched or
// a prerequisite is missing; exits 0 at once when another daemon serves.
int runDaemon(const DaemonOptions& options);

}  // namespace corvane::vmnetd
