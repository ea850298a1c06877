// The arguments of the helper's calls, read apart from acting on them: the
// listener authorises the caller, reads the call's arguments here, and only
// then acts. Each reader takes the argument bytes of one call (a JSON array,
// README.md lists them) and gives its values, or none when the bytes are too
// large, too deeply nested, not JSON, or not the call's array; such a call is
// answered with kUnreadable and changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::adminhelper {

inline constexpr std::string_view kUnreadable = "The helper couldn't read the request. Update Corvane, then try again.";

// A call's arguments are a few texts, a number or a flag, the largest the
// firewall's policies of every network: far below this. A frame may be much
// larger, and the tree of a hostile one costs many times its size in the
// root process, so size and nesting are checked before anything is built.
inline constexpr std::size_t kMaxArgumentBytes = 1024 * 1024;

// The calls without arguments: any array.
struct NoArguments {
    bool operator==(const NoArguments&) const = default;
};
// applyFirewallWithPolicyData: the policy bytes, out of their base64 text.
struct FirewallPolicyArguments {
    std::string policyData;
    bool operator==(const FirewallPolicyArguments&) const = default;
};
// createVLANWithName:tag:parentBSD:
struct VLANCreationArguments {
    std::string name;
    std::int64_t tag = 0;
    std::string parentBSD;
    bool operator==(const VLANCreationArguments&) const = default;
};
// deleteVLANWithBsdName:
struct VLANDeletionArguments {
    std::string bsdName;
    bool operator==(const VLANDeletionArguments&) const = default;
};
// setCorvaneResolverWithEnabled:
struct ResolverArguments {
    bool enabled = false;
    bool operator==(const ResolverArguments&) const = default;
};

// setBridgedInterfacesWithNames: the interface names (checked when acted on).
struct BridgedInterfacesArguments {
    std::vector<std::string> names;
    bool operator==(const BridgedInterfacesArguments&) const = default;
};

std::optional<NoArguments> readNoArguments(std::string_view bytes);
std::optional<FirewallPolicyArguments> readFirewallPolicyArguments(std::string_view bytes);
std::optional<VLANCreationArguments> readVLANCreationArguments(std::string_view bytes);
std::optional<VLANDeletionArguments> readVLANDeletionArguments(std::string_view bytes);
std::optional<ResolverArguments> readResolverArguments(std::string_view bytes);
std::optional<BridgedInterfacesArguments> readBridgedInterfacesArguments(std::string_view bytes);

}  // namespace corvane::adminhelper
