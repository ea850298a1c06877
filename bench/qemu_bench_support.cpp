/*
 * Drives an engine's virtual machine through timed boots, saves and restores, and runs outside
 * programs for comparison. Engine calls are asynchronous, so they go through `run`, which turns
 * the main loop until the completion arrives and makes each one look synchronous to the timing
 * code. The guest profile set by `useTestGuest` or `useOwnDisks` is shared state outside the
 * arguments, so it has to be chosen before `bootSaveRestore` makes its machines.
 */
#include "bench/qemu_bench_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>

#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/unique_fd.h"
#include "platform/vz/vz_testing.h"

namespace corvane::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Sorted 1, 2, 3, 10 gives middle 2, so the even case averages indexes 1 and 2: (2 + 3) / 2 =
    // 2.5.
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

double cpuSeconds(int who)
{
    // Zeroed first, so a failed getrusage yields 0 rather than stray memory.
    rusage usage{};
    ::getrusage(who, &usage);
    auto toSeconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

bool run(const std::function<void(vz::Completion)>& operation)
{
    bool done = false;
    std::optional<platform::Error> result;
    dispatch::Queue::main().post([&] {
        operation([&](std::optional<platform::Error> error) {
            done = true;
            result = std::move(error);
        });
    });
    dispatch::runMainLoopUntil([&] { return done; }, 120s);
    if (result) std::fprintf(stderr, "failed: %s %s\n", result->what(), result->failureReason().value_or("").c_str());
    else if (!done) std::fprintf(stderr, "failed: the engine didn't end the operation in 120 s\n");
    return done && !result;
}

bool sparseCopy(const fs::path& from, const fs::path& to)
{
    platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    // O_TRUNC matters beyond the size: skipped blocks are never written, so an older file's bytes
    // would show through them.
    platform::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!in || !out) return false;
    std::string chunk(1 << 16, '\0');
    off_t offset = 0;
    for (ssize_t n; (n = ::read(in.get(), chunk.data(), chunk.size())) > 0; offset += n) {
        const std::string_view data(chunk.data(), static_cast<std::size_t>(n));
        // `continue` still runs `offset += n`, which leaves a hole of that length in the output.
        if (data.find_first_not_of('\0') == std::string_view::npos) continue;
        if (::pwrite(out.get(), data.data(), data.size(), offset) != n) return false;
    }
    // Trailing zeros were skipped too, so the length is set here: a 200000-byte file whose last
    // 3392 bytes are zero was written only up to 196608 at most.
    return ::ftruncate(out.get(), offset) == 0;
}

void useTestGuest(const fs::path& guest)
{
    vz::QEMUGuest qemu;
    qemu.kernel = (guest / "vmlinuz").string();
    qemu.initramfs = (guest / "initramfs.cpio.gz").string();
    // An unreadable cmdline file gives an empty command line; trimming keeps a text file's final
    // line feed out of the kernel's arguments.
    qemu.commandLine = trimmed(platform::tryReadFile(guest / "cmdline", 4096).value_or(""));
    vz::GuestProfile profile;
    profile.qemu = qemu;
    vz::testing::setGuestProfile("", profile);
}

void useOwnDisks()
{
    vz::GuestProfile profile;
    profile.qemu = vz::QEMUGuest{};
    vz::testing::setGuestProfile("", profile);
}

BootSaveRestore bootSaveRestore(const vz::VirtualMachineConfiguration& settings, const fs::path& state, int repeats)
{
    BootSaveRestore times;
    {
        auto machine = vz::VirtualMachine::make(settings);
        auto began = Clock::now();
        // Kept apart because `began` is reused for each save, while callers need the moment of the
        // start.
        times.began = began;
        if (!run([&](vz::Completion done) { machine->start(done); })) return times;
        // Running once qemu runs; booted at the guest's ready line.
        bool ready = false;
        dispatch::Queue::main().post([&] { ready = vz::testing::waitUntilGuestReady(*machine, 120s); });
        // Five seconds longer than the guest wait itself, so that wait can reach its own limit
        // first.
        dispatch::runMainLoopUntil([&] { return ready; }, 125s);
        if (!ready) {
            std::fprintf(stderr, "the engine's guest never got ready\n");
            run([&](vz::Completion done) { machine->stop(done); });
            return times;
        }
        times.boot = seconds(Clock::now() - began);
        run([&](vz::Completion done) { machine->pause(done); });
        std::vector<double> saves;
        for (int i = 0; i < repeats; ++i) {
            began = Clock::now();
            run([&](vz::Completion done) { machine->saveState(state, done); });
            saves.push_back(seconds(Clock::now() - began));
        }
        times.save = median(saves);
        run([&](vz::Completion done) { machine->stop(done); });
    }
    // The booted machine's handle went with the block above, before others are made from the same
    // settings. Each restore reads the one state path that all the saves wrote to.
    std::vector<double> restores;
    for (int i = 0; i < repeats; ++i) {
        auto machine = vz::VirtualMachine::make(settings);
        // Taken after `make`, so only the restore is timed, as the boot is.
        const auto began = Clock::now();
        run([&](vz::Completion done) { machine->restoreState(state, done); });
        restores.push_back(seconds(Clock::now() - began));
        run([&](vz::Completion done) { machine->stop(done); });
    }
    times.restore = median(restores);
    std::error_code ignored;
    fs::remove(state, ignored);
    return times;
}

std::string toolOutput(const std::vector<std::string>& arguments)
{
    int out[2];
    // With O_CLOEXEC the program keeps only the copy dup2 puts on descriptor 1, so the pipe ends
    // when its output does.
    if (arguments.empty() || ::pipe2(out, O_CLOEXEC) != 0) return {};
    // Built before the fork, so the child needn't allocate; the pointers borrow from `arguments`.
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    // Drained before waiting: a program that filled the pipe would otherwise block and never exit.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    // After a failed fork pid is -1, which waitpid would take as any child. Reaping also matters
    // to `cpuSeconds`: RUSAGE_CHILDREN counts only children that were waited for.
    if (pid > 0)
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    return text;
}

}  // namespace corvane::bench
