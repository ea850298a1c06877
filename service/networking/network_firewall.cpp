/*
 * Turns the text of firewall rules into one normal form per field, or into no value when it
 * doesn't read, and defines the JSON form of a network's policy. The CIDR and port parsers trim
 * first, then split and read strictly; parseIPv4 and prefixLengthOfMask take their text untrimmed.
 * ruleProblem runs the same parsers only to word a message, and changedRuleProblems adds the label
 * and number. Nothing is kept between calls.
 */
#include "service/networking/network_firewall.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "base/field_table.h"

namespace corvane {

// The strings are the JSON keys, so a renamed one no longer matches text written under the old
// key. The optional gateway may be missing or null.
CORVANE_DEFINE_RECORD(FirewallNetworkPolicy,
    field("networkID", &FirewallNetworkPolicy::networkID),
    field("name", &FirewallNetworkPolicy::name),
    field("subnetCIDR", &FirewallNetworkPolicy::subnetCIDR),
    field("gatewayIPv4", &FirewallNetworkPolicy::gatewayIPv4),
    field("dnsProxyEnabled", &FirewallNetworkPolicy::dnsProxyEnabled),
    field("policy", &FirewallNetworkPolicy::policy))

namespace NetworkFirewall {

namespace {

// The length of the space separator (category Zs) or tab that `text` starts
// or ends with, in bytes; 0 when it doesn't.
constexpr std::string_view kSpaces[] = {
    "\t", " ", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Measures one separator, so trimmed calls it until it returns 0. No entry is the start of
// another, so the order of the table doesn't matter.
std::size_t leadingSpace(std::string_view text) {
    for (std::string_view space : kSpaces)
        if (text.starts_with(space)) return space.size();
    return 0;
}

// Compares whole UTF-8 sequences, so a letter that merely ends in the same byte stays: "à" is C3
// A0 and doesn't match the no-break space C2 A0.
std::size_t trailingSpace(std::string_view text) {
    for (std::string_view space : kSpaces)
        if (text.ends_with(space)) return space.size();
    return 0;
}

// A signed decimal number as the platform's integer reader takes it: an
// optional "+" or "-", then digits only, no overflow.
std::optional<std::int64_t> readInteger(std::string_view text) {
    // from_chars takes a leading "-" but not a "+", so the plus is removed by hand.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The error covers overflow and text without digits; the end pointer catches trailing
    // characters, as in "80x".
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (text.front() == '-' && text.size() == 1) return std::nullopt;
    return value;
}

// The pieces are views into the text, which must outlive them. The loop runs one step past the end
// so that the last piece is closed like the others; with keepEmpty, "/8" gives "" and "8".
std::vector<std::string_view> split(std::string_view text, std::string_view separators, bool keepEmpty) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && separators.find(text[i]) == std::string_view::npos) continue;
        std::string_view piece = text.substr(start, i - start);
        if (keepEmpty || !piece.empty()) pieces.push_back(piece);
        start = i + 1;
    }
    return pieces;
}

}  // namespace

std::string trimmed(std::string_view text) {
    while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
    while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
    return std::string(text);
}

std::optional<IPv4Bytes> parseIPv4(std::string_view text) {
    // inet_pton stops at the first NUL, so without this check anything after a NUL would be
    // ignored.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string owned(text);
    in_addr address{};
    if (::inet_pton(AF_INET, owned.c_str(), &address) != 1) return std::nullopt;
    IPv4Bytes bytes{};
    // s_addr is in network order, so its bytes in memory are the address parts from left to right
    // on any machine.
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
    for (std::size_t i = 0; i < 4; ++i) bytes[i] = raw[i];
    return bytes;
}

std::optional<IPv4CIDR> parseIPv4CIDR(std::string_view text) {
    const std::string trimmedText = trimmed(text);
    const auto pieces = split(trimmedText, "/", true);
    if (pieces.size() != 1 && pieces.size() != 2) return std::nullopt;
    auto bytes = parseIPv4(pieces[0]);
    if (!bytes) return std::nullopt;
    if (pieces.size() == 1) return IPv4CIDR{*bytes, 32};
    const std::string_view prefix = pieces[1];
    // Two digits at most keep the value below 100, so it can't overflow. "08" reads as 8, "008" is
    // refused.
    if (prefix.empty() || prefix.size() > 2) return std::nullopt;
    int value = 0;
    for (char c : prefix) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 32) return std::nullopt;
    return IPv4CIDR{*bytes, value};
}

std::string formatIPv4(const IPv4Bytes& bytes) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
}

bool samePrefix(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int bits) {
    if (a.size() != b.size()) return false;
    const int total = static_cast<int>(a.size()) * 8;
    // Keeps the loop inside the lists for any bit count; a negative one compares nothing and gives
    // true.
    bits = std::clamp(bits, 0, total);
    for (int bit = 0; bit < bits; ++bit) {
        const std::size_t byte = static_cast<std::size_t>(bit / 8);
        // Bits are counted from the high end of each byte: bit 10 is in byte 1 under mask 0x20.
        const int mask = 0x80 >> (bit % 8);
        if ((a[byte] & mask) != (b[byte] & mask)) return false;
    }
    return true;
}

bool samePrefix(const IPv4Bytes& a, const IPv4Bytes& b, int bits) {
    return samePrefix(std::vector<std::uint8_t>(a.begin(), a.end()), std::vector<std::uint8_t>(b.begin(), b.end()),
                      bits);
}

std::optional<int> prefixLengthOfMask(std::string_view text) {
    std::vector<std::uint32_t> numbers;
    for (std::string_view piece : split(text, ".", false)) {
        std::uint32_t value = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (error != std::errc() || end != piece.data() + piece.size() || value > 255) continue;
        numbers.push_back(value);
    }
    if (numbers.size() != 4) return std::nullopt;
    const std::uint32_t mask = (numbers[0] << 24) | (numbers[1] << 16) | (numbers[2] << 8) | numbers[3];
    if ((mask & 0x80000000u) == 0) {
        if (mask == 0) return 0;
        return std::nullopt;
    }
    int ones = 0;
    while (ones < 32 && (mask & (0x80000000u >> ones)) != 0) ++ones;
    const std::uint32_t expected = ones == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> ones);
    if (mask != expected) return std::nullopt;
    return ones;
}

std::optional<std::string> parseRemoteCIDR(std::string_view text) {
    std::string lower = trimmed(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.empty() || lower == "any") return std::string("any");
    const auto cidr = parseIPv4CIDR(lower);
    if (!cidr) return std::nullopt;
    // Writing the parsed number normalises the prefix, so "/08" comes out as "/8".
    return formatIPv4(cidr->address) + "/" + std::to_string(cidr->prefixLength);
}

std::optional<std::string> parsePorts(std::string_view text) {
    const std::string trimmedText = trimmed(text);
    if (trimmedText.empty()) return std::nullopt;
    std::vector<std::int64_t> numbers;
    // A "-" is a separator here, so "-443" is port 443 and not a negative number, and "8000--8080"
    // is still two ports.
    for (std::string_view piece : split(trimmedText, "-:", false)) {
        const auto value = readInteger(piece);
        if (!value || *value < 1 || *value > 65535) return std::nullopt;
        numbers.push_back(*value);
    }
    // Text made of separators alone leaves no numbers and is refused here.
    if (numbers.empty() || numbers.size() > 2) return std::nullopt;
    if (numbers.size() == 1) return std::to_string(numbers[0]);
    if (numbers[1] < numbers[0]) return std::nullopt;
    return std::to_string(numbers[0]) + ":" + std::to_string(numbers[1]);
}

std::optional<std::string> ruleProblem(const FirewallRule& rule) {
    if (!parseRemoteCIDR(rule.remoteCIDR))
        return "\"" + rule.remoteCIDR + "\" isn't an IPv4 address or CIDR (such as 10.0.0.0/8).";
    if (FirewallRule::takesPorts(rule.proto)) {
        const std::string ports = trimmed(rule.ports);
        // parsePorts gives no value for blank text as well as for bad text, so blank, meaning
        // every port, must be ruled out first.
        if (!ports.empty() && !parsePorts(ports))
            return "\"" + rule.ports + "\" isn't a port or port range (1\u201365535, such as 443 or 8000-8080).";
    }
    return std::nullopt;
}

std::vector<std::string> changedRuleProblems(const std::vector<FirewallRule>& rules, std::string_view label,
                                             const std::optional<std::vector<FirewallRule>>& storedRules) {
    // emplace keeps the first rule when an id occurs twice. The pointers refer into storedRules,
    // which outlives the map.
    std::map<UUID, const FirewallRule*> stored;
    if (storedRules)
        for (const FirewallRule& rule : *storedRules) stored.emplace(rule.id, &rule);
    std::vector<std::string> lines;
    std::size_t number = 0;
    for (const FirewallRule& rule : rules) {
        // Counted before the skips below, so the number is the rule's place in the full list.
        ++number;
        if (!rule.enabled) continue;
        // The whole rule is compared, so a bad rule stored unchanged is silent, while any edit to
        // it brings its message back.
        if (auto it = stored.find(rule.id); it != stored.end() && *it->second == rule) continue;
        if (auto problem = ruleProblem(rule))
            lines.push_back(std::string(label) + ", rule " + std::to_string(number) + ": " + *problem);
    }
    return lines;
}

}  // namespace NetworkFirewall

}  // namespace corvane
