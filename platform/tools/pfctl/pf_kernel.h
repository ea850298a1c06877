// Where the stand-in meets the kernel: whether it may load its table at all,
// which bridges an anchor's networks live on, and the runs of nft.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/tools/pfctl/pf_translation.h"

namespace corvane::tools::pf {

// The kernel is changed only on a real install (system root "/") or inside
// a network namespace that is provably not the machine's own, and only
// when nft is there. Otherwise the stand-in keeps records only, for the
// reason given.
struct KernelAccess {
    bool allowed = false;
    std::string nft;     // the program, when allowed
    std::string reason;  // why not, when not
};
KernelAccess kernelAccess();

// The namespace this process is in differs from every namespace known to be
// the machine's: that of pid 1, that of the kernel's thread creator (pid 2,
// which stays in the first namespace when pid 1 can't be read) and any
// named in CORVANE_PF_MACHINE_NETNS (paths separated by ':', a test's way
// of calling its own namespace the machine's; it can only forbid). False
// when none of them can be read.
bool inOwnNetworkNamespace();

// The bridges that carry the networks: each interface of this namespace
// with an IPv4 address inside one of them, and the name the vmnet
// registry's network of that subnet has ("bridge100" for the lowest subnet
// of the registry, "bridge101" for the next, ...), once each.
std::vector<std::string> bridgesFor(const std::vector<Network>& networks);

// Runs the script with `nft -f -`: none on success, else nft's message.
std::optional<std::string> runNft(const std::string& nft, const std::string& script);

// What the kernel counted for each rule of the table, by chain, in order.
struct RuleCount {
    std::string comment;
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
};
std::map<std::string, std::vector<RuleCount>> kernelCounts(const std::string& nft);

}  // namespace corvane::tools::pf
