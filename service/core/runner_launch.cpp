/*
 * Starts a runner through the system's open tool and watches that child, reads the end of the
 * runner's log, and moves a saved session out of the bundle into the Trash. A launch is prepared
 * first and started separately, so the caller can set a termination handler in between. After the
 * start a detached thread holds all it needs and reports the child's end even if the process
 * object is gone. Moving a saved session either completes or tries to put the files back.
 */
#include "service/core/runner_launch.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/utf8.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/spawn.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/trash.h"
#include "platform/foundation/unicode.h"
#include "platform/foundation/unique_fd.h"
#include "platform/launchd/session_environment.h"
#include "service/core/rotating_file_log.h"


namespace corvane::service {

namespace fs = std::filesystem;

// The move to the Trash and the way back both walk this list, so a file missing from it would stay
// in the bundle.
const std::vector<std::string> kSavedStateFileNames{"state.vzsave", "state.screenshot.png", "state.config.json",
                                                    "state.manifest.json", "state.restore-failed.json"};

RunnerProcess::RunnerProcess(fs::path program, std::vector<std::string> arguments)
    : program_(std::move(program)), arguments_(std::move(arguments)) {}

// Takes effect only when set before start, which copies the handler into the waiting thread.
void RunnerProcess::setTerminationHandler(std::function<void(int)> handler) { onExit_ = std::move(handler); }

void RunnerProcess::start() {
    const std::string program = platform::toolPath(program_.string()).string();
    // By convention the first argument is the program itself; the real arguments follow it.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments_.begin(), arguments_.end());
    // The desktop session kept last: the service may have been started
    // before the application told it (or outside any session), and a runner
    // shows its window there.
    platform::SpawnOptions options;
    options.environment = launchd::jobEnvironment();
    const platform::SpawnResult started = platform::spawnChild(program, argv, options);
    if (!started) {
        pid_ = -1;
        throw platform::Error::posix(started.error, "Couldn't start " + program + ".",
                                     "Reinstall Corvane, then try again.");
    }
    // The waiter captures the pid and handler by value, so this object may be destroyed while the
    // child runs.
    pid_ = started.pid;
    // One waiter per child: a runner lives for hours, which no pool thread may be held for.
    std::thread([pid = pid_, handler = onExit_] {
        int status = 0;
        // Stays -1 when waitpid fails for good; the handler is still called with it, so a caller
        // waiting for the end isn't left hanging.
        int code = -1;
        for (;;) {
            if (::waitpid(pid, &status, 0) == pid) {
                // An exit with 3 gives 3; a child ended by SIGKILL, signal 9, gives 137.
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (errno == EINTR) continue;
            logService("Couldn't wait for the runner's launcher (pid " + std::to_string(pid) +
                       "): " + std::strerror(errno));
            break;
        }
        logService("The runner's launcher (pid " + std::to_string(pid) + ") ended with status " +
                   std::to_string(code) + ".");
        // Runs on the detached thread, so the handler must not let an exception escape: that would
        // end the whole service. What it captures must still be valid whenever the child ends.
        if (handler) handler(code);
    }).detach();
}

std::shared_ptr<RunnerProcess> launchRunnerProcess(const fs::path& runnerApp,
                                                   const std::vector<std::string>& runnerArguments,
                                                   const fs::path& logFile) {
    // The log only holds this launch's lines: replaced, not flushed (a crash
    // ends the runner with it).
    platform::replaceFileAtomically(logFile, "");
    // Everything after --args goes to the application, so the runner's own arguments have to be
    // appended last. Output and errors share one log file, which is what readLogTail later reads.
    std::vector<std::string> arguments{"-W", "-n", "-g", "--stdout", logFile.string(), "--stderr", logFile.string(),
                                       runnerApp.string(), "--args"};
    arguments.insert(arguments.end(), runnerArguments.begin(), runnerArguments.end());
    // The child started from this is open, not the runner, so pid() and the termination status are
    // those of open.
    return std::make_shared<RunnerProcess>("/usr/bin/open", std::move(arguments));
}

namespace {


// A fixed ASCII set, free of the locale and of isspace's undefined behavior for negative char
// values, which UTF-8 bytes can be.
bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string readLogTail(const fs::path& logFile) {
    platform::UniqueFd file(::open(logFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return {};
    // A log of 20000 bytes is read from offset 3616, one of 16384 or fewer from its start. The
    // loop below reads to the end of the file, so lines written meanwhile are included.
    off_t size = ::lseek(file.get(), 0, SEEK_END);
    if (size < 0) size = 0;
    (void)::lseek(file.get(), size > 16384 ? size - 16384 : 0, SEEK_SET);
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    // Invalid sequences (such as a character cut at the window's start) become U+FFFD.
    std::string text = repairedUTF8(bytes);
    const auto first = std::find_if_not(text.begin(), text.end(), isTrimmed);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), isTrimmed).base();
    // For blank text the forward search stops at the end and the backward one at the start, so the
    // range is reversed or empty and must not be copied.
    if (first >= last) return {};
    text = std::string(first, last);
    // Counted in grapheme clusters rather than bytes, so the cut can't split an accented letter or
    // an emoji. With 1500 clusters the tail starts at index 300.
    const auto clusters = platform::graphemeClusters(text);
    if (clusters.size() <= 1200) return text;
    std::string tail;
    for (auto it = clusters.end() - 1200; it != clusters.end(); ++it) tail += *it;
    return tail;
}

std::optional<std::string> moveSavedSessionToTrash(const LibraryItem& vm) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M", &local);
    std::string name = vm.config.name;
    // A slash would split the name into two path components, and the Finder shows a colon as a
    // slash. "a/b:c" becomes "a-b-c".
    std::replace(name.begin(), name.end(), '/', '-');
    std::replace(name.begin(), name.end(), ':', '-');
    // Made inside the bundle so that the renames below normally stay on one volume and copy no
    // data.
    const fs::path folder = vm.bundle / (name + " saved session " + stamp);
    bool created = false;
    try {
        // create_directory returns false for a folder that already exists. The stamp only goes
        // down to the minute, so a folder left behind in the same minute is met here and turned
        // into an error.
        if (!fs::create_directory(folder))
            throw platform::Error::posix(EEXIST, "Couldn't make the folder " + folder.string() + ".");
        created = true;
        // A suspend need not have left all of these files; absent ones are skipped.
        for (const std::string& file : kSavedStateFileNames)
            if (fs::exists(vm.bundle / file)) fs::rename(vm.bundle / file, folder / file);
        const fs::path trashed = platform::trashItem(folder);
        // The Trash may give the folder another name, so the returned path is preferred; when it
        // is empty, the folder's own name is used.
        return trashed.empty() ? folder.filename().string() : trashed.filename().string();
    } catch (const std::exception& error) {
        const auto* platformError = dynamic_cast<const platform::Error*>(&error);
        logService("Couldn't move the saved session of " + vm.config.name + " (" + vm.config.id.string() +
                   ") to the Trash: " + (platformError ? platformError->localizedDescription() : error.what()));
        // Only a folder this call made is emptied back into the bundle: one
        // left by an earlier attempt holds older files, which must not
        // replace the state the bundle holds now.
        if (!created) return std::nullopt;
        std::error_code ignored;
        // The error_code overloads keep a file error from throwing out of this handler. If the
        // third rename failed, the first two files go back and the others are skipped, as they
        // never reached the folder.
        for (const std::string& file : kSavedStateFileNames)
            if (fs::exists(folder / file, ignored)) fs::rename(folder / file, vm.bundle / file, ignored);
        // A file that couldn't be put back keeps the folder, and with it the file, in the bundle.
        if (fs::is_directory(folder, ignored) && fs::is_empty(folder, ignored)) fs::remove(folder, ignored);
        return std::nullopt;
    }
}

}  // namespace corvane::service
