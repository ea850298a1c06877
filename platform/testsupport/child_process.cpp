/*
 * Holds a forked child at a blocking read on a pipe until start() sends it one byte; end of file
 * there instead makes it exit with 1. wait() reaps the child and forgets its pid, so the
 * destructor doesn't reap twice.
 */
#include "platform/testsupport/child_process.h"

#include <signal.h>

#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane::testing {

void resetSignalsForExec() {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number) {
        // These two can't be given an action; sigaction would only fail.
        if (number == SIGKILL || number == SIGSTOP) continue;
        ::sigaction(number, &standard, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

ChildProcess::ChildProcess(std::function<void()> work) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // The child drops its copy of the write end first: while it held one, its own read could not
    // see end of file.
    if (pid_ == 0) {
        ::close(pipeFds[1]);
        char go;
        int status = 1;
        if (::read(pipeFds[0], &go, 1) == 1) {
            try {
                work();
                status = 0;
            } catch (...) {
                status = 2;
            }
        }
        // Skip the parent's atexit handlers and static destructors.
        ::_exit(status);
    }
    ::close(pipeFds[0]);
    go_ = pipeFds[1];
}

ChildProcess::~ChildProcess() {
    if (go_ >= 0) ::close(go_);  // a child never started exits with 1
    if (pid_ > 0) wait();
}

void ChildProcess::start() {
    if (go_ < 0) return;
    [[maybe_unused]] const auto written = ::write(go_, "g", 1);
    ::close(go_);
    go_ = -1;
}

// Call start() first: this blocks until the child ends, and the child stays at its read until
// then.
int ChildProcess::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    const pid_t waited = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (waited < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace corvane::testing
