// Where the stand-in meets the kernel: whether it may load its table at all,
// which bridges an anchor's networks live on, and the runs of nft.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
// which stays in the first namespace, for where pid 1 can't be read) and
// the one whose inode number CORVANE_MACHINE_NET_NAMESPACE names (set by
// whoever made this namespace; the network fabric reads it too). False when
// none of them can be read.
inline constexpr const char* kMachineNamespaceVariable = "CORVANE_MACHINE_NET_NAMESPACE";
bool inOwnNetworkNamespace();

// The names of the network fabric's bridges ("bridge100", "bridge101", ...
// as the Mac names them), as an nft interface pattern.
inline constexpr std::string_view kFabricBridges = "bridge*";

// The interfaces that carry the networks: each interface of this namespace
// with an IPv4 address inside one of them, then every bridge of the fabric.
// A network's bridge is made again under the first free number when the
// network comes back after its last holder left, and the helper doesn't
// load again then; every line keys on its network, so the other bridges
// never match it.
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
