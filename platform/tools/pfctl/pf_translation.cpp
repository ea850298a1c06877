/*
 * Turns ruleset text into Rule values and these into an nft script, without running anything.
 * readRuleset hands each line to readRule, which checks the shape and then the values;
 * nftTableScript builds the chains and fills them through nftRule. Rule lines and interface names
 * enter the script between quotes without escaping, so it depends on rules that came through
 * readRule and on the isPlainInterfaceName filter. Nothing is kept between calls.
 */
#include "platform/tools/pfctl/pf_translation.h"

#include <charconv>
#include <cstdio>
#include <sstream>

#include "platform/tools/arguments/tool_arguments.h"

namespace corvane::tools::pf {

namespace {

// The words are views into the line and must not outlive it. Each blank separates, so two in a row
// give an empty word.
std::vector<std::string_view> wordsOf(std::string_view line) {
    std::vector<std::string_view> words;
    while (!line.empty()) {
        const auto space = line.find(' ');
        words.push_back(line.substr(0, space));
        if (space == std::string_view::npos) break;
        line.remove_prefix(space + 1);
    }
    return words;
}

// The end test refuses trailing characters, as in "80x"; an empty text, a sign or an overflow
// fails in from_chars. Leading zeros are taken as decimal: "010" is 10.
std::optional<unsigned> number(std::string_view digits, unsigned most) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value > most) return std::nullopt;
    return value;
}

// An address of a rule: "any" (none) or a dotted address with a prefix.
// False when the text is neither.
bool readAddress(std::string_view text, std::optional<Network>& network) {
    network.reset();
    if (text == "any") return true;
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    const auto prefix = number(text.substr(slash + 1), 32);
    if (!prefix) return false;
    std::uint32_t address = 0;
    std::string_view rest = text.substr(0, slash);
    for (int part = 0; part < 4; ++part) {
        const auto dot = rest.find('.');
        const auto octet = number(part < 3 ? rest.substr(0, dot) : rest, 255);
        if (!octet || (part < 3 && dot == std::string_view::npos)) return false;
        address = address << 8 | *octet;
        if (part < 3) rest.remove_prefix(dot + 1);
    }
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask separately. Prefix 24
    // gives 0xffffff00.
    const std::uint32_t mask = *prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - *prefix);
    network = Network{address & mask, static_cast<int>(*prefix)};
    return true;
}

// A single port becomes a range of one, "80" being 80 to 80; "2000:1000" gives none.
std::optional<PortRange> readPort(std::string_view text) {
    const auto colon = text.find(':');
    const auto low = number(text.substr(0, colon), 65535);
    const auto high = colon == std::string_view::npos ? low : number(text.substr(colon + 1), 65535);
    if (!low || !high || *low > *high) return std::nullopt;
    return PortRange{static_cast<std::uint16_t>(*low), static_cast<std::uint16_t>(*high)};
}

// nft joins a range with a dash where the rule line has a colon: 1000:2000 becomes 1000-2000.
std::string portText(PortRange range) {
    if (range.low == range.high) return std::to_string(range.low);
    return std::to_string(range.low) + "-" + std::to_string(range.high);
}

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// Names are quoted as they stand, so the caller must have filtered them, and must not use the set
// when the list is empty.
std::string quotedSet(const std::vector<std::string>& names) {
    std::string text = "{ ";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", \"" : "\"") + names[i] + "\"";
    return text + " }";
}

}  // namespace

// Relies on address having its host bits clear. Prefix 0 with address 0 contains every host.
bool Network::contains(std::uint32_t hostOrderAddress) const {
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (hostOrderAddress & mask) == address;
}

std::string Network::text() const {
    // The shift binds tighter than the mask: 0xc0a84000 >> 16 is 0xc0a8, and its low byte 0xa8 is
    // 168.
    return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xff) + "." +
           std::to_string(address >> 8 & 0xff) + "." + std::to_string(address & 0xff) + "/" + std::to_string(prefix);
}

// Words are indexed without bounds checks, which rests on the shape check coming first. None can
// still follow, from a value out of range or from ports with icmp.
std::optional<Rule> readRule(std::string_view line) {
    if (!isPfRuleLine(std::string(line))) return std::nullopt;
    // The shape is known now; only the values remain to be read.
    const auto words = wordsOf(line);
    Rule rule;
    rule.text = std::string(line);
    std::size_t i = 0;
    rule.pass = words[i] == "pass";
    // "pass" is one word, "block drop" two.
    i += rule.pass ? 1 : 2;
    rule.direction = words[i++] == "in" ? Direction::in : Direction::out;
    ++i;  // quick
    if (words[i] == "proto") {
        rule.protocol = std::string(words[i + 1]);
        i += 2;
    }
    for (int side = 0; side < 2; ++side) {
        ++i;  // from, to
        if (!readAddress(words[i++], side == 0 ? rule.from : rule.to)) return std::nullopt;
        if (i < words.size() && words[i] == "port") {
            const auto port = readPort(words[i + 1]);
            if (!port || rule.protocol == "icmp") return std::nullopt;
            (side == 0 ? rule.fromPort : rule.toPort) = port;
            i += 2;
        }
    }
    // Whatever is left after both addresses can only be the state words, so their presence is
    // enough.
    rule.keepState = i < words.size();  // "keep state", pass rules only
    return rule;
}

// Stops at the first bad line and returns no rules then. Skipped lines count too: a comment, an
// empty line and a bad line give error 3. A last line without a newline is read like the others.
std::variant<std::vector<Rule>, SyntaxError> readRuleset(std::string_view text) {
    std::vector<Rule> rules;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        auto rule = readRule(line);
        if (!rule) return SyntaxError{number};
        rules.push_back(std::move(*rule));
    }
    return rules;
}

std::vector<Network> guardedNetworks(const std::vector<Rule>& rules) {
    std::vector<Network> networks;
    for (const auto& rule : rules) {
        const auto& side = rule.direction == Direction::in ? rule.from : rule.to;
        if (!side) continue;
        bool known = false;
        for (const auto& network : networks) known = known || network == *side;
        if (!known) networks.push_back(*side);
    }
    return networks;
}

std::string nftRule(const Rule& rule) {
    std::string text;
    auto add = [&](const std::string& piece) { text += (text.empty() ? "" : " ") + piece; };
    if (rule.from) add("ip saddr " + rule.from->text());
    if (rule.to) add("ip daddr " + rule.to->text());
    // Ports belong to a transport: the rule's own, or tcp and udp alike.
    const bool ports = rule.fromPort || rule.toPort;
    std::string transport = rule.protocol;
    // Three cases: port 53 without a protocol gives "meta l4proto { tcp, udp } th dport 53"; a
    // protocol without ports needs its own match; with both, "tcp dport" already implies the
    // protocol.
    if (rule.protocol.empty() && ports) {
        add("meta l4proto { tcp, udp }");
        transport = "th";
    } else if (!rule.protocol.empty() && !ports) {
        add("meta l4proto " + rule.protocol);
    }
    if (rule.fromPort) add(transport + " sport " + portText(*rule.fromPort));
    if (rule.toPort) add(transport + " dport " + portText(*rule.toPort));
    // The "or" keeps the other bits of the connection's mark.
    if (rule.keepState) add("ct mark set ct mark or " + hex(kStateMark));
    add("counter");
    add(rule.pass ? "accept" : "drop");
    // The line's words are letters, digits, '.', '/' and ':' only.
    add("comment \"" + rule.text + "\"");
    return text;
}

bool isPlainInterfaceName(std::string_view name) {
    // One star is taken off before the length and characters are checked, so "bridge*" is judged
    // as "bridge", while "*" alone and "a**" are refused.
    if (name.ends_with('*')) name.remove_suffix(1);
    if (name.empty() || name.size() > 15) return false;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}

// Anchors are known in the script by their index, not their name, so a name never has to be valid
// for nft.
std::string nftTableScript(const std::vector<Anchor>& anchors, const std::vector<std::string>& bridges) {
    std::vector<std::string> names;
    for (const auto& bridge : bridges) {
        if (!isPlainInterfaceName(bridge)) continue;
        bool known = false;
        for (const auto& name : names) known = known || name == bridge;
        if (!known) names.push_back(bridge);
    }
    const std::string table(kTableName);
    // The mask leaves the mark's other bits out of the comparison. Standing first in each base
    // chain, this line lets a reply through before a block line of the opposite direction can drop
    // it.
    const std::string replies = "ct direction reply ct state established,related ct mark and " + hex(kStateMark) +
                                " == " + hex(kStateMark) + " accept";
    std::ostringstream out;
    // The "add" makes the "delete" succeed when there is no table yet. nft applies a script as one
    // transaction, so the old rules hold until the new ones do; the counters start again from
    // zero.
    out << "add table inet " << table << "\n"
        << "delete table inet " << table << "\n"
        << "table inet " << table << " {\n";
    // A packet passes a hook when every base chain there lets it through,
    // so the forwarded packet meets its "in" lines and then its "out" lines
    // as pf meets it on both interfaces.
    struct Base {
        const char* name;
        const char* hook;
        const char* priority;
        const char* match;
        const char* chain;
    };
    // Lower priorities run first, so "filter + 1" puts the outgoing side of a forwarded packet
    // after its incoming side.
    const Base bases[] = {{"input", "input", "filter", "iifname", "_in"},
                          {"forward_in", "forward", "filter", "iifname", "_in"},
                          {"forward_out", "forward", "filter + 1", "oifname", "_out"},
                          {"output", "output", "filter", "oifname", "_out"}};
    for (const auto& base : bases) {
        out << "\tchain " << base.name << " {\n"
            << "\t\ttype filter hook " << base.hook << " priority " << base.priority << "; policy accept;\n"
            << "\t\t" << replies << "\n";
        // Without names there is no set to match, so no jump is written and the anchors' chains
        // stay unreached.
        if (!names.empty()) {
            // Jumps follow the order of the anchors. A packet no line of one anchor matches
            // returns and tries the next, and finally meets the accept policy.
            for (std::size_t i = 0; i < anchors.size(); ++i)
                out << "\t\t" << base.match << " " << quotedSet(names) << " jump anchor" << i << base.chain << "\n";
        }
        out << "\t}\n";
    }
    for (std::size_t i = 0; i < anchors.size(); ++i) {
        // Both chains are written even when no rule has that direction, because the base chains
        // jump to both and nft refuses a jump to a chain that doesn't exist.
        for (const auto direction : {Direction::in, Direction::out}) {
            out << "\tchain anchor" << i << (direction == Direction::in ? "_in" : "_out") << " {\n";
            for (const auto& rule : anchors[i].rules) {
                if (rule.direction == direction) out << "\t\t" << nftRule(rule) << "\n";
            }
            out << "\t}\n";
        }
    }
    out << "}\n";
    return out.str();
}

std::string nftRemoveScript() {
    const std::string table(kTableName);
    // Deleting a missing table is an error for nft, so it is added first.
    return "add table inet " + table + "\ndelete table inet " + table + "\n";
}

}  // namespace corvane::tools::pf
