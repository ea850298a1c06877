// CorvaneVMRunner's entry point. This build carries the "net-test"
// diagnostic mode; running and installing VMs come with the runner process.
#include <cstdio>
#include <string>
#include <vector>

#include "runner/runtime/network_diagnostics.h"

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "net-test") {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        corvane::runtime::runNetworkDiagnostics(std::vector<std::string>(argv + 2, argv + argc));
        return 0;
    }
    std::fputs("CorvaneVMRunner: Usage: CorvaneVMRunner run --vm-id <uuid> [--show-window 0|1] [--recovery]\n",
               stderr);
    return 64;
}
