// CorvaneNetworkHost: the per-user process that hosts the shared vmnet
// networks of the user's custom networks and lends them to runners.
#include <cstdio>

#include <unistd.h>

#include "networkhost/network_host_assembly.h"

int main() {
    const int status = corvane::networkhost::networkHostMain();
    std::fflush(nullptr);
    // Connection threads may still be blocked on their sockets; the networks
    // and connections end with the process, without running destructors
    // under those threads.
    ::_exit(status);
}
