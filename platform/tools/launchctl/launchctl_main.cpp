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
#include <vector>

#include "platform/foundation/error.h"
#include "platform/launchd/launchd.h"
#include "platform/security/security.h"

namespace launchd = corvane::launchd;

namespace {

constexpr int kUsage = 64;
constexpr int kNoSuchService = 113;

// The label of "gui/<our uid>/<label>", or empty.
std::string labelOf(const std::string& target) {
    const std::string prefix = "gui/" + std::to_string(::getuid()) + "/";
    if (target.rfind(prefix, 0) != 0 || target.size() == prefix.size()) return {};
    return target.substr(prefix.size());
}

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
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fprintf(stderr, "Usage: launchctl print|kickstart|bootout gui/<uid>/<label>\n");
        return kUsage;
    }
    const std::string verb = args[0];
    bool kill = false, printPid = false;
    std::string target;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "-k") kill = true;
        else if (args[i] == "-p") printPid = true;
        else target = args[i];
    }
    const std::string label = labelOf(target);
    if (label.empty()) {
        std::fprintf(stderr, "Unrecognized target specifier: %s\n", target.c_str());
        return kUsage;
    }
    try {
        if (verb == "print") {
            const auto job = launchd::registeredJob(label);
            if (!job) return notFound(label);
            auto pid = launchd::runningJobPid(label);
            std::printf("gui/%u/%s = {\n\tstate = %s\n", ::getuid(), label.c_str(), pid ? "running" : "not running");
            if (pid) std::printf("\tpid = %d\n", *pid);
            printRecordedRequirement(*job);
            std::printf("}\n");
            return 0;
        }
        if (verb == "kickstart") {
            if (!launchd::registeredJob(label)) return notFound(label);
            const pid_t pid = kill ? launchd::restartJob(label) : launchd::startJob(label);
            if (printPid) std::printf("%d\n", pid);
            return 0;
        }
        if (verb == "bootout") {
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
    std::fprintf(stderr, "Unrecognized subcommand: %s\n", verb.c_str());
    return kUsage;
}
