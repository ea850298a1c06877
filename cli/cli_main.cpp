// corvane (also tarn): the command-line tool of Corvane.
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"

int main(int argc, char** argv) {
    // A reader that goes away (ssh, a pager) ends a write, not the program.
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    corvane::cli::Terminal terminal{std::cin, std::cout, std::cerr, STDIN_FILENO, STDOUT_FILENO,
                                    ::isatty(STDOUT_FILENO) == 1};
    const int status = corvane::cli::runCommandLine(arguments, terminal);
    std::cout.flush();
    std::cerr.flush();
    return status;
}
