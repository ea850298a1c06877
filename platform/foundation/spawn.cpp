/*
 * Starts a child with exactly the descriptors it is given, an empty signal mask and default signal
 * actions. spawnChild first turns the options into a Plan of descriptor steps and into null-ended
 * argument vectors, then picks one of three routes: a plain posix_spawn, the same through a
 * short-lived middle process for a detached child, or a hand-written fork and exec for a child
 * that must end with its parent. The last two report back over a close-on-exec pipe. Failures come
 * back as a pid of -1 with an errno value.
 */
#include "platform/foundation/spawn.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/foundation/unique_fd.h"

extern char** environ;

namespace corvane::platform {

namespace fs = std::filesystem;

ChildDescriptor ChildDescriptor::handed(int number, int parentFD) {
    ChildDescriptor descriptor;
    descriptor.number = number;
    descriptor.parentFD = parentFD;
    return descriptor;
}

ChildDescriptor ChildDescriptor::opened(int number, std::string path, int openFlags, mode_t mode) {
    ChildDescriptor descriptor;
    descriptor.number = number;
    descriptor.path = std::move(path);
    descriptor.openFlags = openFlags;
    descriptor.mode = mode;
    return descriptor;
}

// Descriptor 0 is opened for reading and any other for writing.
ChildDescriptor ChildDescriptor::nullDevice(int number) {
    return opened(number, "/dev/null", number == 0 ? O_RDONLY : O_WRONLY, 0);
}

namespace {

// What the child's descriptor table is made of, worked out before the child
// exists so that the child itself only makes system calls.
struct Plan {
    // Copies of the handed descriptors, all at numbers above every number
    // the child is given, so that placing one never overwrites another that
    // is still to be placed (a descriptor handed at the number of another).
    // Close-on-exec, and ours: they go when the plan does.
    std::vector<UniqueFd> parked;
    std::vector<std::pair<int, int>> moves;     // parked descriptor, child number
    std::vector<const ChildDescriptor*> opens;  // opened for the child, in order
    std::vector<int> gaps;                      // numbers from 3 up to the highest given that aren't given
    int closeFrom = 3;                          // this and everything above is closed
};

// Answers 0 or an errno value. For the numbers 0, 1 and 5 the highest is 5, so closeFrom is 6 and
// the gaps are 3 and 4. When it fails halfway, the copies made so far are closed along with the
// plan.
int makePlan(const SpawnOptions& options, Plan& plan) {
    // Starting at 2 keeps closeFrom at 3 or more, so a standard stream that isn't given stays as
    // the parent has it.
    int highest = 2;
    for (const auto& descriptor : options.descriptors) {
        if (descriptor.number < 0) return EBADF;
        for (const auto& other : options.descriptors)
            if (&other != &descriptor && other.number == descriptor.number) return EINVAL;
        highest = std::max(highest, descriptor.number);
    }
    plan.closeFrom = highest + 1;
    for (int number = 3; number <= highest; ++number) {
        const bool given = std::any_of(options.descriptors.begin(), options.descriptors.end(),
                                       [&](const ChildDescriptor& d) { return d.number == number; });
        if (!given) plan.gaps.push_back(number);
    }
    for (const auto& descriptor : options.descriptors) {
        // A negative parentFD marks a descriptor to be opened in the child. The plan keeps a
        // pointer into the options, which must therefore outlive it.
        if (descriptor.parentFD < 0) {
            plan.opens.push_back(&descriptor);
            continue;
        }
        // Takes the lowest free number from closeFrom up. To hand 5 over as 6 and 6 as 5, the
        // copies go to 7 or above, and neither placement can then destroy the other's source.
        UniqueFd parked(::fcntl(descriptor.parentFD, F_DUPFD_CLOEXEC, plan.closeFrom));
        if (!parked) return errno;
        plan.moves.emplace_back(parked.get(), descriptor.number);
        plan.parked.push_back(std::move(parked));
    }
    return 0;
}

// The child's argument and environment vectors, pointing into the caller's
// strings.
struct Vectors {
    std::vector<char*> argv;
    std::vector<char*> envp;
    // An empty vector means that no environment was given. A given but empty list still holds its
    // closing null, so that child gets no variables instead of the parent's.
    char** environment() { return envp.empty() ? environ : envp.data(); }
};

// The pointers stay valid only while the caller's strings live unchanged. The casts are there
// because exec takes non-const pointers, though it doesn't write through them.
Vectors makeVectors(const std::string& program, const std::vector<std::string>& argv,
                    const std::optional<std::vector<std::string>>& environment) {
    Vectors vectors;
    // Without arguments the program's path serves as argv[0].
    if (argv.empty()) vectors.argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : argv) vectors.argv.push_back(const_cast<char*>(argument.c_str()));
    vectors.argv.push_back(nullptr);
    if (environment) {
        for (const auto& entry : *environment) vectors.envp.push_back(const_cast<char*>(entry.c_str()));
        vectors.envp.push_back(nullptr);
    }
    return vectors;
}

// posix_spawn's form of the plan, with the clean signal state.
class SpawnActions {
public:
    SpawnActions(const Plan& plan, SpawnOptions::Group group) {
        posix_spawn_file_actions_init(&actions_);
        // File actions run in the order they are added. dup2 leaves close-on-exec off on the new
        // number, so the placed descriptor survives exec while its parked copy doesn't.
        for (const auto& [parked, number] : plan.moves) posix_spawn_file_actions_adddup2(&actions_, parked, number);
        for (const ChildDescriptor* open : plan.opens)
            posix_spawn_file_actions_addopen(&actions_, open->number, open->path.c_str(), open->openFlags, open->mode);
        for (int gap : plan.gaps) posix_spawn_file_actions_addclose(&actions_, gap);
        // This comes last because the parked copies sit at closeFrom and above; closing them
        // earlier would leave the moves without a source.
        posix_spawn_file_actions_addclosefrom_np(&actions_, plan.closeFrom);

        posix_spawnattr_init(&attributes_);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes_, &none);
        // Every signal the parent ignored goes back to its default action
        // (caught ones are reset by exec anyway).
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigdefault(&attributes_, &all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (group == SpawnOptions::Group::newSession) flags |= POSIX_SPAWN_SETSID;
        if (group == SpawnOptions::Group::newProcessGroup) {
            flags |= POSIX_SPAWN_SETPGROUP;
            // Zero makes the child the leader of a new group numbered by its own pid.
            posix_spawnattr_setpgroup(&attributes_, 0);
        }
        posix_spawnattr_setflags(&attributes_, flags);
    }
    ~SpawnActions() {
        posix_spawnattr_destroy(&attributes_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    // Gives back the error number itself, 0 for success, as posix_spawn does; errno isn't used.
    int spawn(pid_t* pid, const char* program, Vectors& vectors, bool searchPath) const {
        return searchPath
                   ? ::posix_spawnp(pid, program, &actions_, &attributes_, vectors.argv.data(), vectors.environment())
                   : ::posix_spawn(pid, program, &actions_, &attributes_, vectors.argv.data(), vectors.environment());
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// Reads exactly `size` bytes unless the writer goes first; answers the count.
std::size_t readFully(int fd, void* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // A result of 0 means that all write ends are closed, which gives a short count. An
        // interrupted read is tried again.
        const ssize_t n = ::read(fd, static_cast<char*>(data) + done, size - done);
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    return done;
}

// Both ends are included, and a range with first above last does nothing.
void closeRange(int first, int last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) == 0) return;
    rlimit limit{};
    // Without close_range the numbers are closed one by one up to the soft descriptor limit, or
    // below 65536 when that is unlimited or unknown, as a loop to INT_MAX would take far too long.
    const int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                        ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX))
                        : 65536;
    for (int fd = first; fd <= last && fd < top; ++fd) ::close(fd);
}

[[noreturn]] void reportAndExit(int report) {
    // Saved first, because the write may change errno.
    const int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

// The child side of a forked start; only system calls from here on. The
// errno of the step that failed goes back on `report`.
[[noreturn]] void runForkedChild(const Plan& plan, const SpawnOptions& options, pid_t parent, int report,
                                 const char* program, Vectors& vectors) {
    auto fail = [report] { reportAndExit(report); };
    if (options.endWithParent) {
        // The kernel ties this to the thread that forked, so a child started this way also ends
        // when that thread does, even if the process lives on.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
        if (::getppid() != parent) ::_exit(127);  // the parent went before the request took hold
    }
    if (options.group == SpawnOptions::Group::newSession && ::setsid() < 0) fail();
    if (options.group == SpawnOptions::Group::newProcessGroup && ::setpgid(0, 0) != 0) fail();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    // Ignored signals stay ignored across exec, so they have to be reset here. SIGKILL and SIGSTOP
    // can't be changed and are left out.
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &fallback, nullptr);
    for (const auto& [parked, number] : plan.moves)
        if (::dup2(parked, number) < 0) fail();
    for (const ChildDescriptor* open : plan.opens) {
        const int fd = ::open(open->path.c_str(), open->openFlags, open->mode);
        if (fd < 0) fail();
        // open takes the lowest free number: asked for 5 it may get 3, which is then copied to 5
        // and closed.
        if (fd != open->number) {
            if (::dup2(fd, open->number) < 0) fail();
            ::close(fd);
        }
    }
    for (int gap : plan.gaps) ::close(gap);
    // The report pipe lies at closeFrom or above and must stay open until exec, so the closing
    // goes around it. With closeFrom 3 and the pipe at 7, it covers 3 to 6 and then 8 and up.
    closeRange(plan.closeFrom, report - 1);
    closeRange(report + 1, INT_MAX);
    if (options.searchPath) ::execvpe(program, vectors.argv.data(), vectors.environment());
    else ::execve(program, vectors.argv.data(), vectors.environment());
    // exec returns only when it failed, so errno still holds the reason.
    reportAndExit(report);
}

// Forks by hand because posix_spawn has no setting for a parent-death signal. The pipe carries the
// errno of a failed step, and its closing without one stands for success.
SpawnResult spawnForked(const Plan& plan, const SpawnOptions& options, const char* program, Vectors& vectors) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {-1, errno};
    UniqueFd readEnd(ends[0]), firstWriteEnd(ends[1]);
    // Above every number the child is given, so placing them leaves it be.
    UniqueFd writeEnd(::fcntl(firstWriteEnd.get(), F_DUPFD_CLOEXEC, plan.closeFrom));
    if (!writeEnd) return {-1, errno};
    firstWriteEnd.reset();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return {-1, errno};
    if (pid == 0) runForkedChild(plan, options, parent, writeEnd.get(), program, vectors);
    // While the parent held this end, the read below would never see the pipe close.
    writeEnd.reset();
    int error = 0;
    // A successful exec closes the child's end without writing, so nothing is read and the pid
    // goes to the caller, who has to wait for it.
    if (readFully(readEnd.get(), &error, sizeof error) != sizeof error) return {pid, 0};
    int status = 0;
    // The failed child is collected here, since the caller gets no pid to wait for.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A reported errno of zero becomes ECHILD, so that a failure can't read as success.
    return {-1, error != 0 ? error : ECHILD};
}

// The middle process starts the program and exits at once, so the program is no child of the
// caller, who gets its pid but can't wait for it.
SpawnResult spawnDetached(const SpawnActions& actions, const char* program, Vectors& vectors, bool searchPath) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {-1, errno};
    UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    const pid_t middle = ::fork();
    if (middle < 0) return {-1, errno};
    if (middle == 0) {
        SpawnResult started;
        // The result crosses the pipe as raw bytes, so SpawnResult must stay a plain struct
        // without pointers or owned memory.
        started.error = actions.spawn(&started.pid, program, vectors, searchPath);
        (void)!::write(writeEnd.get(), &started, sizeof started);
        ::_exit(0);
    }
    writeEnd.reset();
    SpawnResult started;
    const std::size_t got = readFully(readEnd.get(), &started, sizeof started);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // The middle process ended before it wrote a full result, so what it started is unknown.
    if (got != sizeof started) return {-1, ECHILD};
    if (started.error != 0) started.pid = -1;
    return started;
}

}  // namespace

// endWithParent is looked at first and wins over detached, since a detached program's parent exits
// right away.
SpawnResult spawnChild(const fs::path& program, const std::vector<std::string>& argv, const SpawnOptions& options) {
    Plan plan;
    if (const int error = makePlan(options, plan); error != 0) return {-1, error};
    const std::string path = program.string();
    // The vectors point into path, argv and the options, all of which live until this function
    // returns.
    Vectors vectors = makeVectors(path, argv, options.environment);
    if (options.endWithParent) return spawnForked(plan, options, path.c_str(), vectors);
    const SpawnActions actions(plan, options.group);
    if (options.detached) return spawnDetached(actions, path.c_str(), vectors, options.searchPath);
    SpawnResult result;
    result.error = actions.spawn(&result.pid, path.c_str(), vectors, options.searchPath);
    // The pid is unspecified after a failed posix_spawn, so it is set to -1 like on the other
    // routes.
    if (result.error != 0) result.pid = -1;
    return result;
}

}  // namespace corvane::platform
