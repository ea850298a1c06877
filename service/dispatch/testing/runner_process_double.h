// A process the registry takes for a runner (an executable named
// CorvaneVMRunner), started and reaped by the test itself, so that tests
// can signal it and see it end. Test-only, header-only.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

extern char** environ;

namespace corvane::service::dispatch_testing {

class RunnerProcessDouble {
public:
    // `holdOffSIGUSR1`: the signal stays blocked, as in a runner that
    // doesn't react to a hard power-off.
    RunnerProcessDouble(const std::filesystem::path& folder, bool holdOffSIGUSR1) {
        std::filesystem::create_directories(folder);
        const auto program = folder / "CorvaneVMRunner";
        if (!std::filesystem::exists(program)) {
            std::filesystem::copy_file("/bin/sleep", program);
            std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        }
        const std::string path = program.string();
        char seconds[] = "600";
        char* argv[] = {const_cast<char*>(path.c_str()), seconds, nullptr};
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t mask;
        sigemptyset(&mask);
        if (holdOffSIGUSR1) sigaddset(&mask, SIGUSR1);
        posix_spawnattr_setsigmask(&attributes, &mask);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        if (::posix_spawn(&pid_, path.c_str(), nullptr, &attributes, argv, environ) != 0) pid_ = 0;
        posix_spawnattr_destroy(&attributes);
    }
    ~RunnerProcessDouble() {
        if (alive()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Reaps the process once it has ended.
    bool alive() {
        if (pid_ <= 0 || reaped_) return false;
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
        return !reaped_;
    }

private:
    pid_t pid_ = 0;
    bool reaped_ = false;
};

}  // namespace corvane::service::dispatch_testing
