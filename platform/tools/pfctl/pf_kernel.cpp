/*
 * Decides whether this process may change packet filtering, and carries scripts to nft and rule
 * counters back. kernelAccess yields the path of the nft program; runNft and kernelCounts take
 * such a path and don't check permission themselves, so the decision has to come first. No state
 * is kept between calls: files, environment, interfaces and the kernel's table are read afresh. A
 * failed run comes back as a value, a message from runNft and an empty map from kernelCounts.
 */
#include "platform/tools/pfctl/pf_kernel.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/process_run.h"

namespace corvane::tools::pf {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// stat follows the /proc link to the namespace itself, so two processes in one namespace get the
// same inode number. None when the path can't be read, which callers must keep apart from
// "different".
std::optional<ino_t> namespaceOf(const char* path) {
    struct stat status {};
    if (::stat(path, &status) != 0) return std::nullopt;
    return status.st_ino;
}

// Links and dots are resolved first, so a root that merely leads to "/" counts as real. An error
// counts as not real, which makes kernelAccess ask for a separate namespace.
bool isRealRoot() {
    std::error_code error;
    const auto root = fs::weakly_canonical(platform::systemRoot(), error);
    return !error && root == "/";
}

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

// Every uncertainty ends in false: the own namespace unreadable, nothing to compare it with, or a
// match with one candidate.
bool inOwnNetworkNamespace() {
    const auto own = namespaceOf("/proc/self/ns/net");
    if (!own) return false;
    std::vector<ino_t> machine;
    if (const auto init = namespaceOf("/proc/1/ns/net")) machine.push_back(*init);
    // Kernel threads live in the first namespace; pid 2 is their creator
    // only where this process sees the first pid namespace.
    const auto status = platform::tryReadFile("/proc/2/status", 4096).value_or("");
    // The newline makes this a match of the whole name. Where pid 2 is some other process, its
    // namespace may well be this process's own, and listing it would turn a true answer into
    // false.
    if (status.starts_with("Name:\tkthreadd\n")) {
        if (const auto threads = namespaceOf("/proc/2/ns/net")) machine.push_back(*threads);
    }
    if (const char* named = std::getenv(kMachineNamespaceVariable)) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(named, &end, 10);
        // Trailing text such as "12ab" leaves end before the terminator and is ignored. An empty
        // value passes that test but reads as 0, hence the last condition.
        if (end && *end == '\0' && value != 0) machine.push_back(static_cast<ino_t>(value));
    }
    // Needed before the search: in an empty list nothing is found, which would read as "own
    // namespace".
    if (machine.empty()) return false;
    return std::find(machine.begin(), machine.end(), *own) == machine.end();
}

KernelAccess kernelAccess() {
    KernelAccess access;
    for (const char* program : {"/usr/sbin/nft", "/sbin/nft"}) {
        if (::access(program, X_OK) == 0) {
            access.nft = program;
            break;
        }
    }
    if (access.nft.empty()) {
        access.reason = "nft isn't installed";
        return access;
    }
    // Either condition is enough. On refusal the path found above is cleared again, so that nft is
    // set exactly when allowed is true.
    if (!isRealRoot() && !inOwnNetworkNamespace()) {
        access.nft.clear();
        access.reason = "the system root is " + platform::systemRoot().string() +
                        " and this process may share the machine's network namespace";
        return access;
    }
    access.allowed = true;
    return access;
}

// An interface with several addresses is listed once, at its first match. If the addresses can't
// be read, or there are no networks, the result is the fabric's pattern alone.
std::vector<std::string> bridgesFor(const std::vector<Network>& networks) {
    std::vector<std::string> names;
    auto add = [&](const std::string& name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    ifaddrs* addresses = nullptr;
    if (!networks.empty() && ::getifaddrs(&addresses) == 0) {
        for (const ifaddrs* entry = addresses; entry; entry = entry->ifa_next) {
            // getifaddrs also returns entries without an address and those of other families; the
            // cast below holds for AF_INET alone.
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
            const auto address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
            for (const auto& network : networks) {
                if (network.contains(address)) add(entry->ifa_name);
            }
        }
        ::freeifaddrs(addresses);
    }
    // The fabric's bridges by their names, whichever number a network
    // gets when it is made again.
    add(std::string(kFabricBridges));
    return names;
}

std::optional<std::string> runNft(const std::string& nft, const std::string& script) {
    platform::ProcessOptions options;
    options.input = script;
    // nft reports errors on standard error; joined to the output, they are what standardOutput
    // holds below.
    options.errorOutput = platform::ProcessOptions::ErrorOutput::joined;
    options.timeout = std::chrono::seconds(30);
    try {
        const auto outcome = platform::runProcess(nft, {"-f", "-"}, options);
        if (outcome.exitStatus == 0) return std::nullopt;
        const std::string text = trimmed(outcome.standardOutput);
        return text.empty() ? "nft ended with status " + std::to_string(outcome.exitStatus) : text;
    } catch (const std::exception& error) {
        // An exception from the run becomes a message like nft's own, so callers have a single
        // kind of failure to handle.
        return std::string(error.what());
    }
}

// An empty map stands for a failed run, a missing table and unreadable output alike.
std::map<std::string, std::vector<RuleCount>> kernelCounts(const std::string& nft) {
    std::map<std::string, std::vector<RuleCount>> counts;
    platform::ProcessOptions options;
    // Messages mixed into the output would spoil the JSON.
    options.errorOutput = platform::ProcessOptions::ErrorOutput::discarded;
    options.timeout = std::chrono::seconds(30);
    platform::ProcessOutcome outcome;
    try {
        outcome = platform::runProcess(nft, {"-j", "list", "table", "inet", std::string(kTableName)}, options);
    } catch (const std::exception&) {
        return counts;
    }
    if (outcome.exitStatus != 0) return counts;
    // With exceptions off, bad JSON gives a discarded value, which is no object and so fails the
    // next test.
    const json document = json::parse(outcome.standardOutput, nullptr, false);
    if (!document.is_object() || !document.contains("nftables") || !document["nftables"].is_array()) return counts;
    for (const auto& item : document["nftables"]) {
        if (!item.is_object() || !item.contains("rule") || !item["rule"].is_object()) continue;
        const auto& rule = item["rule"];
        if (!rule.contains("chain") || !rule["chain"].is_string()) continue;
        // A rule without a comment or counter is still added, with empty text and zeros, so that
        // positions in the chain's list stay those of the kernel.
        RuleCount count;
        if (rule.contains("comment") && rule["comment"].is_string()) count.comment = rule["comment"].get<std::string>();
        if (rule.contains("expr") && rule["expr"].is_array()) {
            for (const auto& expression : rule["expr"]) {
                if (!expression.is_object() || !expression.contains("counter")) continue;
                const auto& counter = expression["counter"];
                if (!counter.is_object()) continue;
                if (counter.contains("packets") && counter["packets"].is_number_unsigned())
                    count.packets = counter["packets"].get<std::uint64_t>();
                if (counter.contains("bytes") && counter["bytes"].is_number_unsigned())
                    count.bytes = counter["bytes"].get<std::uint64_t>();
            }
        }
        counts[rule["chain"].get<std::string>()].push_back(std::move(count));
    }
    return counts;
}

}  // namespace corvane::tools::pf
