/*
 * Reads the command line of a rule listing and lays out rules with their counters as text; it does
 * no input or output itself. Both listings go through rulesText and differ in the indent and the
 * block around each anchor.
 */
#include "platform/tools/pfctl/pf_listing.h"

#include <cinttypes>
#include <cstdio>
#include <string_view>

namespace corvane::tools::pf {

namespace {

// The empty word is ruled out because every string starts with it; a bare "-s" would pass
// otherwise.
bool startsRules(std::string_view word) { return !word.empty() && std::string_view("rules").starts_with(word); }

// Evaluations and States are printed as a fixed 0. With two counts of 20 digits the text is 102
// characters long, so the buffer holds any values.
std::string counterLine(const ListedRule& rule, std::string_view indent) {
    char text[160];
    std::snprintf(text, sizeof text, "  [ Evaluations: %-8d  Packets: %-8" PRIu64 "  Bytes: %-10" PRIu64 "  States: %-6d]",
                  0, rule.packets, rule.bytes, 0);
    return std::string(indent) + text + "\n";
}

std::string rulesText(const std::vector<ListedRule>& rules, bool verbose, std::string_view indent) {
    std::string text;
    for (const auto& rule : rules) {
        text += std::string(indent) + rule.text + "\n";
        if (verbose) text += counterLine(rule, indent);
    }
    return text;
}

}  // namespace

std::optional<ListCommand> readListArguments(const std::vector<std::string>& arguments) {
    ListCommand command;
    bool anchor = false, verbose = false, show = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // The next argument is the name whatever it looks like, even "-v". A second "-a", or one
        // at the end, falls through to the refusal.
        if (argument == "-a" && !anchor && i + 1 < arguments.size()) {
            anchor = true;
            command.anchor = arguments[++i];
        } else if (argument == "-v" && !verbose) {
            verbose = command.verbose = true;
        } else if (argument == "-s" && !show && i + 1 < arguments.size() && startsRules(arguments[i + 1])) {
            show = true;
            ++i;
        } else if (argument.starts_with("-s") && !show && startsRules(std::string_view(argument).substr(2))) {
            show = true;
        } else {
            return std::nullopt;
        }
    }
    if (!show) return std::nullopt;
    return command;
}

std::string anchorListing(const std::vector<ListedRule>& rules, bool verbose) { return rulesText(rules, verbose, ""); }

std::string allAnchorsListing(const std::vector<ListedAnchor>& anchors, bool verbose) {
    std::string text;
    for (const auto& anchor : anchors) {
        // An anchor without rules leaves no trace, not even an empty block.
        if (anchor.rules.empty()) continue;
        text += "anchor \"" + anchor.name + "\" all {\n" + rulesText(anchor.rules, verbose, "  ") + "}\n";
    }
    return text;
}

}  // namespace corvane::tools::pf
