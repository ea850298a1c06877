// The commands that name a VM (and list, images and create): each one or two
// requests of the service, whose refusals are printed as it words them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_arguments.h"
#include "cli/commands.h"
#include "protocol/payloads/vm_payloads.h"

namespace corvane::cli {

// Runs list, show, the lifecycle commands, delete, shell, ip, cp, logs of a
// VM, images and create. Throws what the service link throws.
int runVMCommand(const Invocation& invocation, Terminal& terminal);

// The rows `list` prints, one per VM, and their JSON: the same facts.
std::string listTable(const VMListPayload& list);
std::string listJSON(const VMListPayload& list);

// The facts `show` prints, a row each: the runner's notes on the VM's network
// and on a guest that didn't boot among them, when it has them.
std::string showText(const VMSummaryPayload& vm);

// The ssh command line of `shell`: the shell configuration (Corvane's hosts,
// then the user's own) and the VM's host by its short id, then the command.
std::vector<std::string> shellCommandLine(const std::filesystem::path& home, const std::string& vmID,
                                          const std::vector<std::string>& command);

// A size as `create` takes it: MiB for memory, GB for a disk, either with a
// G (or M for memory) after the number.
std::optional<long long> memoryMegabytes(const std::string& text);
std::optional<long long> diskGigabytes(const std::string& text);

}  // namespace corvane::cli
