// The `launchctl` stand-in, for the user's GUI domain:
//   launchctl print gui/<uid>/<label>       exit 0 when the job is registered;
//                                           with the program's signing identity
//                                           in an "LWCR = {" block
//   launchctl kickstart [-k] [-p] gui/<uid>/<label>
//   launchctl bootout gui/<uid>/<label>
// Unknown jobs exit 113, as launchctl does; other domains and verbs exit 64.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/launchd/launchd.h"
#include "platform/security/security.h"
#include "platform/tools/arguments/tool_arguments.h"

namespace launchd = corvane::launchd;

namespace {

constexpr int kNoSuchService = 113;

// The lightweight code requirement launchd keeps for a job: the identity of
// the job's program as the code-signing layer reads it. Nothing for a program
// that carries no signature.
void printRecordedRequirement(const launchd::JobDescription& job) {
    if (job.programArguments.empty()) return;
    const auto information = corvane::security::signingInformationForExecutable(job.programArguments.front());
    if (!information) return;
    std::printf("\tLWCR = {\n");
    std::printf("\t\t\"signing-identifier\" => \"%s\"\n", information->identifier.c_str());
    std::printf("\t\t\"team-identifier\" => \"%s\"\n", information->teamIdentifier.c_str());
    std::printf("\t\t\"validation-category\" => %d\n", information->developerID ? 6 : 3);
    std::printf("\t}\n");
}

int notFound(const std::string& label) {
    std::fprintf(stderr, "Could not find service \"%s\" in domain for user gui: %u\n", label.c_str(), ::getuid());
    return kNoSuchService;
}

}  // namespace

int main(int argc, char** argv) {
    const auto parsed =
        corvane::tools::parseLaunchctlArguments(std::vector<std::string>(argv + 1, argv + argc), ::getuid());
    if (const auto* failure = std::get_if<corvane::tools::UsageFailure>(&parsed)) {
        std::fputs(failure->message.c_str(), stderr);
        return failure->status;
    }
    const auto& command = std::get<corvane::tools::LaunchctlCommand>(parsed);
    using Kind = corvane::tools::LaunchctlCommand::Kind;
    const std::string& label = command.label;
    try {
        if (command.kind == Kind::print) {
            const auto job = launchd::registeredJob(label);
            if (!job) return notFound(label);
            auto pid = launchd::runningJobPid(label);
            std::printf("gui/%u/%s = {\n\tstate = %s\n", ::getuid(), label.c_str(), pid ? "running" : "not running");
            if (pid) std::printf("\tpid = %d\n", *pid);
            printRecordedRequirement(*job);
            std::printf("}\n");
            return 0;
        }
        if (command.kind == Kind::kickstart) {
            if (!launchd::registeredJob(label)) return notFound(label);
            const pid_t pid = command.kill ? launchd::restartJob(label) : launchd::startJob(label);
            if (command.printPid) std::printf("%d\n", pid);
            return 0;
        }
        if (command.kind == Kind::bootout) {
            if (!launchd::registeredJob(label) && !launchd::runningJobPid(label)) {
                std::fprintf(stderr, "Boot-out failed: 3: No such process\n");
                return 3;
            }
            launchd::stopJob(label);
            return 0;
        }
    } catch (const corvane::platform::Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
