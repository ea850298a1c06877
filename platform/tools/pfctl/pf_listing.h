// The listing of the loaded rules (`-sr`, `-s rules`): its command line and
// its text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::tools::pf {

// "-sr" or "-s rules" (or a shorter start of "rules": "-s r", "-srul"),
// with "-a <anchor>" and "-v" at most once each, in any order. None for
// anything else.
struct ListCommand {
    std::optional<std::string> anchor;  // none: every anchor
    bool verbose = false;

    friend bool operator==(const ListCommand&, const ListCommand&) = default;
};
std::optional<ListCommand> readListArguments(const std::vector<std::string>& arguments);

struct ListedRule {
    std::string text;
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
};
struct ListedAnchor {
    std::string name;
    std::vector<ListedRule> rules;
};

// One anchor: its rules, one a line, with -v each followed by its counter
// line "  [ Evaluations: 0         Packets: 0         Bytes: 0           States: 0     ]".
std::string anchorListing(const std::vector<ListedRule>& rules, bool verbose);

// Every anchor with rules as a block: `anchor "<name>" all {`, its rules
// indented by two blanks, `}`.
std::string allAnchorsListing(const std::vector<ListedAnchor>& anchors, bool verbose);

}  // namespace corvane::tools::pf
