// corvane-request: one request to CorvaneService, or its events for a while.
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "service/tools/request_driver.h"

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const int status = corvane::service::runRequestDriver(arguments, std::cout, std::cerr);
    std::cout.flush();
    std::cerr.flush();
    return status;
}
