// The `/usr/bin/open` stand-in, for the launches the service makes:
//   open [-W] [-n] [-g] [--stdout <file>] [--stderr <file>] <app> [--args <arguments>...]
// runs the application bundle's executable (CFBundleExecutable of its
// Info.plist, else Contents/MacOS/<name>) with the arguments after --args,
// both streams appended to the given files. With -W it lives exactly as long
// as that program and exits with its status: it becomes the program (an exec
// in place, so the process its caller waits for is the program itself, ended
// by the same signal or exiting with the same status, and a start costs no
// second process and no wake-up at its end); without, it starts the program
// as a child and exits 0 once it runs. Anything that isn't an
// application bundle (`open <folder>`) is only recorded, one JSON line in
// "$HOME/.corvane/open/calls.jsonl".
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/bundle_info.h"
#include "platform/foundation/file_append.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/spawn.h"
#include "platform/tools/arguments/tool_arguments.h"


namespace fs = std::filesystem;

namespace {

constexpr int kUsage = 64;

using Options = corvane::tools::OpenOptions;

// The executable of an application bundle, or empty when `target` isn't one.
fs::path bundleExecutable(const fs::path& target) {
    if (target.extension() != ".app" || !fs::is_directory(target)) return {};
    std::string name = target.stem().string();
    if (auto info = corvane::platform::readInfoPropertyList(target / "Contents/Info.plist"))
        if (auto executable = corvane::platform::infoText(*info, "CFBundleExecutable")) name = *executable;
    const fs::path program = target / "Contents/MacOS" / name;
    return ::access(program.c_str(), X_OK) == 0 ? program : fs::path();
}

// Becomes `program` with the streams opened onto the given files and every
// other descriptor closed, as spawnChild would give a child. The signal mask
// and dispositions are the ones we were started with (spawnChild's: empty,
// every signal at its default), since nothing here changes them. Answers
// only when it couldn't, with the errno; the message then goes to the
// stream we were given.
int becomeProgram(const fs::path& program, const std::vector<std::string>& argvText, const Options& options) {
    constexpr int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    // The caller's error stream, kept for the message should the exec fail.
    const int callerError = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    auto place = [](const std::string& path, int number) {
        if (path.empty()) return true;
        const int fd = ::open(path.c_str(), flags, 0644);
        if (fd < 0) return false;
        const bool placed = ::dup2(fd, number) == number;
        ::close(fd);
        return placed;
    };
    int error = 0;
    if (!place(options.standardOutput, STDOUT_FILENO) || !place(options.standardError, STDERR_FILENO)) {
        error = errno;
    } else {
        std::vector<char*> argv;
        for (const std::string& argument : argvText) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        // Close-on-exec rather than closed: the kept error stream must stay
        // until the exec has taken hold.
        if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0)
            for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::execv(program.c_str(), argv.data());
        error = errno;
    }
    if (callerError >= 0) ::dup2(callerError, STDERR_FILENO);
    return error;
}

int record(int argc, char** argv) {
    const fs::path folder = corvane::platform::homeDirectory() / ".corvane/open";
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    try {
        corvane::platform::appendToFile(folder / "calls.jsonl",
                                        nlohmann::json(std::vector<std::string>(argv + 1, argv + argc)).dump() + '\n');
        return 0;
    } catch (const corvane::platform::FileError&) {
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto parsed = corvane::tools::parseOpenArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed) {
        std::fprintf(stderr, "Usage: open [-W] [-n] [-g] [--stdout file] [--stderr file] <app> [--args ...]\n");
        return kUsage;
    }
    const Options& options = *parsed;
    const fs::path program = bundleExecutable(options.target);
    if (program.empty()) return record(argc, argv);

    std::vector<std::string> argvText{program.string()};
    argvText.insert(argvText.end(), options.arguments.begin(), options.arguments.end());
    if (options.wait) {
        const int error = becomeProgram(program, argvText, options);
        std::fprintf(stderr, "open: couldn't run %s: %s\n", program.c_str(), std::strerror(error));
        return 1;
    }

    corvane::platform::SpawnOptions spawn;
    const int flags = O_WRONLY | O_CREAT | O_APPEND;
    if (!options.standardOutput.empty())
        spawn.descriptors.push_back(corvane::platform::ChildDescriptor::opened(STDOUT_FILENO, options.standardOutput, flags));
    if (!options.standardError.empty())
        spawn.descriptors.push_back(corvane::platform::ChildDescriptor::opened(STDERR_FILENO, options.standardError, flags));
    const corvane::platform::SpawnResult started = corvane::platform::spawnChild(program, argvText, spawn);
    if (!started) {
        std::fprintf(stderr, "open: couldn't run %s: %s\n", program.c_str(), std::strerror(started.error));
        return 1;
    }
    return 0;
}
