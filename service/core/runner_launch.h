// Starting a VM's runner as an application of its own, reading the end of
// its log for a failed start's message, and setting aside a saved state that
// can't be resumed so the VM boots from its disk.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/core/library_item.h"

namespace corvane::service {

// The files a suspend leaves at the top of a bundle, in order.
extern const std::vector<std::string> kSavedStateFileNames;

// A child process prepared but not started. Its termination handler runs on
// a thread of its own once the child has ended, with its exit status (128 +
// the signal when one ended it).
class RunnerProcess {
public:
    RunnerProcess(std::filesystem::path program, std::vector<std::string> arguments);

    const std::filesystem::path& program() const { return program_; }
    const std::vector<std::string>& arguments() const { return arguments_; }

    void setTerminationHandler(std::function<void(int status)> handler);
    // Starts the child (clean signal state). Throws platform::Error when it can't.
    void start();
    pid_t pid() const { return pid_; }

private:
    std::filesystem::path program_;
    std::vector<std::string> arguments_;
    std::function<void(int)> onExit_;
    pid_t pid_ = -1;
};

// Empties the log (atomically; throws when it can't), then prepares
// "/usr/bin/open -W -n -g --stdout <log> --stderr <log> <app> --args <arguments...>".
// With -W the child lives exactly as long as the runner.
std::shared_ptr<RunnerProcess> launchRunnerProcess(const std::filesystem::path& runnerApp,
                                                   const std::vector<std::string>& runnerArguments,
                                                   const std::filesystem::path& logFile);

// The last 1200 characters of the trimmed text of the log's last 16384
// bytes; empty when there is nothing to show or the file can't be read.
std::string readLogTail(const std::filesystem::path& logFile);

// Moves the saved-state files into "<name> saved session <yyyy-MM-dd HHmm>"
// and that folder to the Trash; the name it got there, or none after logging
// the failure and putting the files back.
std::optional<std::string> moveSavedSessionToTrash(const LibraryItem& vm);

}  // namespace corvane::service
