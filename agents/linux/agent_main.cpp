#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agents/linux/agent.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    const int status = corvane::agent::agentMain(arguments);
    // Connection tasks may still run; the process ends without unwinding
    // objects they use.
    std::fflush(nullptr);
    std::_Exit(status);
}
