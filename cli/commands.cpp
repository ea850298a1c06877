#include "cli/commands.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "base/json_coding.h"
#include "cli/output.h"
#include "cli/service_link.h"
#include "cli/ssh_proxy.h"
#include "cli/vm_commands.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"
#include "protocol/payloads/cloud_image_payloads.h"
#include "protocol/payloads/service_info_payloads.h"

namespace corvane::cli {

namespace fs = std::filesystem;

namespace {

int usage(Terminal& terminal, const UsageProblem& problem) {
    terminal.err << "corvane: " << problem.message << "\n\n";
    if (const CommandSpec* command = problem.command.empty() ? nullptr : findCommand(problem.command))
        terminal.err << commandHelp(*command);
    else
        terminal.err << programUsage();
    return kExitUsage;
}

// The installed tree's Contents folder: the executable lies in its Helpers.
fs::path contentsFolder() {
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return executable.parent_path().parent_path();
}

int version(Terminal& terminal) {
    const auto info = platform::readInfoPropertyList(contentsFolder() / "Info.plist");
    std::string text = "corvane";
    if (info) {
        text += ' ';
        text += platform::infoText(*info, "CFBundleShortVersionString").value_or("(unknown version)");
        if (const auto build = platform::infoText(*info, "CFBundleVersion")) text += " (build " + *build + ")";
        if (const auto commit = platform::infoText(*info, "GitCommit"); commit && !commit->empty())
            text += " " + *commit;
    } else {
        text += " (outside an installed Corvane; no version)";
    }
    terminal.out << text << "\n";
    return kExitDone;
}

// ----- service ---------------------------------------------------------------

std::optional<ServiceInfoPayload> ask(RequestKind kind) {
    try {
        if (kind == RequestKind::ping)
            return requestPayload<ServiceInfoPayload>(CorvaneRequest::make<RequestKind::ping>({}), std::chrono::seconds(10));
        return requestPayload<ServiceInfoPayload>(CorvaneRequest::make<RequestKind::status>({}), std::chrono::seconds(10));
    } catch (const ServiceRefused&) {
        // Running, but not for this program: saying it isn't would send the
        // user to start a second one.
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Asks until the service answers with a pid other than `previous`, at most
// `limit`: what a restart or a start waits for, a fifth of a second apart.
std::optional<ServiceInfoPayload> awaitService(std::optional<std::int64_t> previous, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto info = ask(RequestKind::ping); info && (!previous || info->pid != *previous)) return info;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

int service(const Invocation& invocation, Terminal& terminal) {
    const std::string& action = invocation.operands[0];
    if (action == "status") {
        const auto info = ask(RequestKind::status);
        if (!info) {
            terminal.out << "CorvaneService isn't running; start it with `corvane service start` or open Corvane.\n";
            return kExitRefused;
        }
        terminal.out << "CorvaneService is running (pid " << info->pid;
        if (info->buildVersion) terminal.out << ", build " << printable(*info->buildVersion);
        terminal.out << ").\n";
        if (info->vmCount) terminal.out << "VMs: " << *info->vmCount << ", running: " << info->runnerCount.value_or(0) << "\n";
        if (info->launchAgentStatus) terminal.out << "Launch agent: " << printable(*info->launchAgentStatus) << "\n";
        if (info->logPath) terminal.out << "Log: " << printable(*info->logPath) << "\n";
        return kExitDone;
    }
    if (action == "start") {
        if (const auto info = ask(RequestKind::ping)) {
            terminal.out << "CorvaneService is running (pid " << info->pid << ").\n";
            return kExitDone;
        }
        // The service registers its own launch agent; the on-demand start
        // follows the first request.
        const fs::path program = contentsFolder() / "Helpers" / "CorvaneService";
        const auto outcome = platform::runProcess(program, {"install-agent"});
        if (outcome.exitStatus != 0) {
            terminal.err << "CorvaneService couldn't register its launch agent; open Corvane once to set it up.\n";
            return kExitRefused;
        }
        const auto info = awaitService(std::nullopt, std::chrono::seconds(30));
        if (!info) {
            terminal.err << "CorvaneService was registered but didn't answer; see `corvane logs --service`.\n";
            return kExitRefused;
        }
        terminal.out << "CorvaneService is running (pid " << info->pid << ").\n";
        return kExitDone;
    }
    const bool restart = action == "restart";
    const auto before = ask(RequestKind::ping);
    if (!before) {
        if (!restart) {
            terminal.out << "CorvaneService isn't running.\n";
            return kExitDone;
        }
        terminal.err << "CorvaneService isn't running; start it with `corvane service start`.\n";
        return kExitRefused;
    }
    try {
        (void)requestPayload<ServiceInfoPayload>(CorvaneRequest::make<RequestKind::shutdown>({restart}),
                                                 std::chrono::seconds(20));
    } catch (const std::exception& failure) {
        terminal.err << failure.what() << "\n";
        return kExitRefused;
    }
    if (!restart) {
        terminal.out << "CorvaneService is stopping; running VMs keep running.\n";
        return kExitDone;
    }
    // The service drains, exits for launchd to start it again, and takes up
    // its runners where they are.
    const auto after = awaitService(before->pid, std::chrono::seconds(60));
    if (!after) {
        terminal.err << "CorvaneService stopped but didn't come back; start it with `corvane service start`.\n";
        return kExitRefused;
    }
    terminal.out << "CorvaneService restarted (pid " << before->pid << " is now " << after->pid
                 << "); running VMs kept running.\n";
    return kExitDone;
}

// ----- logs ------------------------------------------------------------------

int printFile(const fs::path& file, Terminal& terminal, const std::string& missing) {
    const auto text = platform::tryReadFile(file);
    if (!text) {
        terminal.err << missing << "\n";
        return kExitRefused;
    }
    terminal.out << *text;
    if (!text->empty() && text->back() != '\n') terminal.out << "\n";
    return kExitDone;
}

}  // namespace

int runInvocation(const Invocation& invocation, Terminal& terminal) {
    if (invocation.kind == Invocation::Kind::version) return version(terminal);
    if (invocation.kind == Invocation::Kind::help) {
        if (const CommandSpec* command = findCommand(invocation.command))
            terminal.out << commandHelp(*command);
        else
            terminal.out << programUsage();
        return kExitDone;
    }
    const std::string& name = invocation.command;
    if (name == "_proxy") {
        terminal.out.flush();
        return runProxy(invocation.operands[0], invocation.operands[1], terminal.inFD, terminal.outFD, terminal.err);
    }
    if (name == "completion") {
        terminal.out << *completionScript(invocation.operands[0]);
        return kExitDone;
    }
    try {
        if (name == "service") return service(invocation, terminal);
        if (name == "logs" && invocation.has("service"))
            return printFile(platform::corvaneSupportDirectory() / "logs" / "CorvaneService.log", terminal,
                             "CorvaneService hasn't written a log yet; start it with `corvane service start`.");
        return runVMCommand(invocation, terminal);
    } catch (const ServiceUnreachable& failure) {
        terminal.err << failure.what() << "\n";
        return kExitRefused;
    } catch (const CorvaneResponseError& refusal) {
        // The service's own sentence, as it is.
        terminal.err << refusal.what() << "\n";
        return kExitRefused;
    } catch (const DecodingError&) {
        terminal.err << "CorvaneService's answer isn't one this tool reads; update Corvane so its parts match.\n";
        return kExitRefused;
    }
}

int runCommandLine(const std::vector<std::string>& arguments, Terminal& terminal) {
    const auto parsed = parseCommandLine(arguments);
    if (const auto* problem = std::get_if<UsageProblem>(&parsed)) return usage(terminal, *problem);
    return runInvocation(std::get<Invocation>(parsed), terminal);
}

}  // namespace corvane::cli
