// vmnetd: the network fabric's root daemon (see daemon.h). Started on demand
// as a launch daemon by the vmnet stand-in's clients; ends itself when idle.
#include <cstring>
#include <iostream>

#include "platform/tools/vmnetd/daemon.h"

int main(int argc, char** argv)
{
    corvane::vmnetd::DaemonOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--idle-exit-ms") == 0 && i + 1 < argc) {
            options.idleExit = std::chrono::milliseconds(std::strtol(argv[++i], nullptr, 10));
        } else {
            std::cerr << "usage: vmnetd [--idle-exit-ms N]\n";
            return 2;
        }
    }
    return corvane::vmnetd::runDaemon(options);
}
