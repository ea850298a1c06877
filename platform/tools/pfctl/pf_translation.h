// The anchor's rules as nftables: each line the helper writes becomes one
// rule of the table `corvane_pf`, in the order of the lines, so that the
// first match decides as pf's `quick` does. Pure text work; running nft is
// pf_kernel's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::tools::pf {

// The nftables table (family inet) that holds every anchor's rules.
inline constexpr std::string_view kTableName = "corvane_pf";
// The bit of a connection's mark that a `keep state` rule sets: replies of
// such a connection pass before any rule is looked at.
inline constexpr std::uint32_t kStateMark = 0x20000000;

// An IPv4 network, host bits cleared.
struct Network {
    std::uint32_t address = 0;  // host order
    int prefix = 32;

    bool contains(std::uint32_t hostOrderAddress) const;
    // "192.168.64.0/24"; a host as "10.0.0.53/32".
    std::string text() const;
    friend bool operator==(const Network&, const Network&) = default;
};

struct PortRange {
    std::uint16_t low = 0;
    std::uint16_t high = 0;
    friend bool operator==(const PortRange&, const PortRange&) = default;
};

enum class Direction { in, out };

// One line of a ruleset in the forms of the helper's ruleset writer.
struct Rule {
    bool pass = false;  // else "block drop"
    Direction direction = Direction::in;
    std::string protocol;  // "", "tcp", "udp" or "icmp"
    std::optional<Network> from, to;  // none: "any"
    std::optional<PortRange> fromPort, toPort;
    bool keepState = false;
    std::string text;  // the line as written

    friend bool operator==(const Rule&, const Rule&) = default;
};

// A line the helper's writer could have written (isPfRuleLine) whose values
// pf takes: octets up to 255, prefixes up to 32, ports up to 65535, a range
// "low:high" with low ≤ high, ports only with tcp, udp or no protocol.
// None for anything else.
std::optional<Rule> readRule(std::string_view line);

// The rules of a ruleset file: comment and empty lines are skipped; the
// number (from 1) of the first other line that isn't a rule.
struct SyntaxError {
    std::size_t line = 0;
};
std::variant<std::vector<Rule>, SyntaxError> readRuleset(std::string_view text);

// The networks the rules guard: the source of each "in" line and the
// destination of each "out" line (the VM side of a line of the helper's
// writer), "any" left out, each once, in order of first use.
std::vector<Network> guardedNetworks(const std::vector<Rule>& rules);

// One rule as an nftables rule of its direction's chain: the matches, the
// mark of `keep state`, a counter, `accept` or `drop`, and the line itself
// as the comment.
std::string nftRule(const Rule& rule);

struct Anchor {
    std::string name;
    std::vector<Rule> rules;
};

// The nft script that replaces the table with the rules of `anchors`, in
// the order given (two chains each, "anchor<N>_in" and "anchor<N>_out"):
// "in" lines see what comes in from one of `bridges` (hooks input and
// forward), "out" lines what goes out to one (hooks forward and output).
// Each base chain first lets through the replies of connections a
// `keep state` rule marked. Bridge names that aren't plain interface names
// (or patterns) are left out.
std::string nftTableScript(const std::vector<Anchor>& anchors, const std::vector<std::string>& bridges);

// The nft script that removes the table, whether or not it exists.
std::string nftRemoveScript();

// A name nft can take between double quotes as an interface: 1 to 15
// letters, digits, '.', '_' or '-', and maybe a '*' after them (every
// interface whose name starts so).
bool isPlainInterfaceName(std::string_view name);

}  // namespace corvane::tools::pf
