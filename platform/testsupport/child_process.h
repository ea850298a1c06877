// Runs work in a forked copy of the test process, for tests of what several
// processes do to the same files at once.
#pragma once

#include <functional>
#include <sys/types.h>

namespace corvane::testing {

// For a forked child of a test that goes on to exec a program: unblocks every
// signal and puts each back to its default action. A child inherits its
// thread's signal mask across exec, and a test process whose dispatch layer
// blocked SIGTERM would otherwise start programs that SIGTERM can't end.
// Async-signal-safe.
void resetSignalsForExec();

// Forks at construction; the child waits until start() and then runs the
// work, exiting 0 when it returned, 2 when it threw. The parent does its own
// share between start() and wait().
class ChildProcess {
public:
    explicit ChildProcess(std::function<void()> work);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void start();
    // The child's exit status (-1 when it did not exit normally).
    int wait();

private:
    pid_t pid_ = -1;
    int go_ = -1;
};

}  // namespace corvane::testing
