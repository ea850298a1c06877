// The stand-in's readers of what the helper hands it, on to the nft text
// they make. First byte even: a ruleset (the bytes after a NUL byte being
// interface names, one a line), whose rules must be lines the helper's
// writer could have written and whose table script may quote nothing but a
// plain interface name or a rule line; odd: a listing's command line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/fuzzsupport/fuzz_support.h"
#include "platform/tools/arguments/tool_arguments.h"
#include "platform/tools/pfctl/pf_listing.h"
#include "platform/tools/pfctl/pf_translation.h"

namespace {

using namespace corvane::tools::pf;
using corvane::fuzzing::fail;

// Walks the script once, counting braces outside quotes and looking at each quoted text as a
// whole.
void checkScript(const std::string& script, const std::vector<Rule>& rules) {
    int depth = 0;
    for (std::size_t at = 0; at < script.size(); ++at) {
        const char c = script[at];
        if (c == '{') ++depth;
        // Checked at each brace, since "} {" would balance at the end.
        if (c == '}' && --depth < 0) fail("A table script closes more than it opens.");
        if (c != '"') continue;
        const auto end = script.find('"', at + 1);
        if (end == std::string::npos) fail("A quote the table script never closes.");
        const std::string quoted = script.substr(at + 1, end - at - 1);
        bool known = isPlainInterfaceName(quoted);
        for (const auto& rule : rules) known = known || quoted == rule.text;
        if (!known) fail("The table script quotes what is neither an interface nor a rule line.");
        // Applies to known texts too: being a rule line doesn't excuse a character that could end
        // the statement or the block.
        if (quoted.find_first_of("\n\\;{}") != std::string::npos) fail("A quoted text nft would read apart.");
        // Leaves the position on the closing quote, which the loop then steps over; otherwise that
        // quote would be taken for an opening one.
        at = end;
    }
    if (depth != 0) fail("A table script opens more than it closes.");
}

}  // namespace

// A refused input is a normal outcome and returns 0; fail is called where a reader's result breaks
// its own rules. An empty input has no first byte to choose the reader by.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 1) {
        const auto arguments = corvane::fuzzing::argumentsFrom(bytes);
        const auto command = readListArguments(arguments);
        if (!command || !command->anchor) return 0;
        bool named = false;
        // The name must directly follow some "-a", so a reader that took it from elsewhere is
        // noticed.
        for (std::size_t i = 0; i + 1 < arguments.size(); ++i) named = named || (arguments[i] == "-a" && arguments[i + 1] == *command->anchor);
        if (!named) fail("A listing of an anchor its command line doesn't name.");
        return 0;
    }
    const auto nul = bytes.find('\0');
    const std::string_view text = bytes.substr(0, nul);
    std::vector<std::string> bridges;
    if (nul != std::string_view::npos) {
        std::string_view rest = bytes.substr(nul + 1);
        // Names are passed on unfiltered, blank or odd ones included, since leaving those out is
        // nftTableScript's task. Eight bound the size of the script.
        while (!rest.empty() && bridges.size() < 8) {
            const auto end = rest.find('\n');
            bridges.emplace_back(rest.substr(0, end));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
    }
    const auto read = readRuleset(text);
    if (const auto* error = std::get_if<SyntaxError>(&read)) {
        // Lines count from 1, so 0 would mean the number was never set.
        if (error->line == 0) fail("A syntax error on no line.");
        return 0;
    }
    const auto& rules = std::get<std::vector<Rule>>(read);
    for (const auto& rule : rules) {
        if (!corvane::tools::isPfRuleLine(rule.text)) fail("A rule of a line the helper's writer never writes.");
        if (rule.keepState && !rule.pass) fail("A blocking rule that keeps state.");
        if ((rule.fromPort || rule.toPort) && rule.protocol == "icmp") fail("Ports for icmp.");
        for (const auto& port : {rule.fromPort, rule.toPort}) {
            if (port && port->low > port->high) fail("A port range that ends before it starts.");
        }
        // Equality covers every field, so the text kept in a rule must be enough to rebuild the
        // whole rule.
        const auto again = readRule(rule.text);
        if (!again || !(*again == rule)) fail("A rule that reads differently the second time.");
    }
    const auto networks = guardedNetworks(rules);
    for (const auto& network : networks) {
        if (network.prefix < 0 || network.prefix > 32 || !network.contains(network.address))
            fail("A guarded network that isn't one.");
    }
    // The same rules go in under two anchors, so that chains of more than one number are written.
    checkScript(nftTableScript({{"anchor", rules}, {"other", rules}}, bridges), rules);
    return 0;
}
