// corvane-request: one request to CorvaneService, or its events for a while.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "service/tools/request_driver.h"

namespace {

// Appends the decimal digits of `value` to `out` at `length`.
void appendNumber(char* out, std::size_t& length, long value) {
    char digits[24];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && count < sizeof digits);
    while (count > 0) out[length++] = digits[--count];
}

void appendText(char* out, std::size_t& length, const char* text, std::size_t size) {
    std::memcpy(out + length, text, size);
    length += size;
}

// A driver a test waits on can only report its end as a status: before it
// dies of SIGTERM it names on standard error the process that sent it, so a
// request ended from outside says by whom. Async-signal-safe.
void reportTermination(int number, siginfo_t* info, void*) {
    char line[160];
    std::size_t length = 0;
    static const char kStart[] = "corvane-request: ended by SIGTERM from pid ";
    appendText(line, length, kStart, sizeof kStart - 1);
    const long sender = info != nullptr ? static_cast<long>(info->si_pid) : 0;
    appendNumber(line, length, sender);
    char path[40];
    std::size_t pathLength = 0;
    appendText(path, pathLength, "/proc/", 6);
    appendNumber(path, pathLength, sender);
    appendText(path, pathLength, "/comm", 6);  // with its terminating zero
    if (const int fd = ::open(path, O_RDONLY | O_CLOEXEC); fd >= 0) {
        char name[32];
        const ssize_t read = ::read(fd, name, sizeof name);
        ::close(fd);
        if (read > 1) {
            appendText(line, length, " (", 2);
            appendText(line, length, name, static_cast<std::size_t>(read) - 1);  // without its newline
            appendText(line, length, ")", 1);
        }
    }
    appendText(line, length, ".\n", 2);
    (void)!::write(STDERR_FILENO, line, length);
    // Delivered again once this handler returns, now to end the process.
    ::signal(number, SIG_DFL);
    ::raise(number);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction termination {};
    termination.sa_sigaction = reportTermination;
    termination.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&termination.sa_mask);
    ::sigaction(SIGTERM, &termination, nullptr);
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const int status = corvane::service::runRequestDriver(arguments, std::cout, std::cerr);
    std::cout.flush();
    std::cerr.flush();
    return status;
}
