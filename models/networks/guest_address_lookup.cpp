/*
 * Finds a guest's IPv4 address from outside the guest, by reading the DHCP lease file or by
 * parsing the output of the ARP tool. Both lease lookups share one scan, bestLease, and differ in
 * the test that picks an entry; the ARP lookup goes through runCommandOutput. MAC addresses are
 * compared after normalizeMACAddress, because one-digit parts may be written without their leading
 * zero. Text that can't be read or understood leads to fewer or no answers, not to an error.
 */
#include "models/networks/guest_address_lookup.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/utf8.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"

namespace corvane {

namespace {

// Empty parts are dropped, so runs of separators count as one: "a::b" gives "a" and "b", and an
// empty text gives no parts. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(separator, start), text.size());
        if (end > start) parts.push_back(text.substr(start, end - start));
        // When no separator is left, `end` is the text's size and this steps past it, which ends
        // the loop.
        start = end + 1;
    }
    return parts;
}

std::string_view trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string lowered(std::string_view text)
{
    std::string result(text);
    // The character is taken as unsigned because tolower is undefined for negative values other
    // than EOF.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

using LeaseEntry = std::map<std::string, std::string, std::less<>>;

// Scans the file once and keeps the matching lease that expires last. An entry that lacks an
// address or a readable expiry is skipped by itself, without giving up on the others. `matches`
// sees the raw key and value texts of one entry.
template <class Matches>
std::optional<std::string> bestLease(const std::filesystem::path& leaseFile, std::optional<Date> since,
                                     const Matches& matches)
{
    // The lease file is small; a larger one is not the DHCP server's.
    const auto text = platform::tryReadFile(leaseFile, 16 << 20);
    if (!text || !isValidUTF8(*text)) return std::nullopt;
    const double now = Date::now().secondsSince1970();
    std::optional<std::string> best;
    std::uint64_t bestExpiry = 0;
    // Cutting at the closing brace leaves the opening one in the piece, on a line without "=" that
    // the loop below passes over.
    for (std::string_view piece : split(*text, '}')) {
        LeaseEntry entry;
        for (std::string_view line : split(piece, '\n')) {
            // Key and value at the first "=", both non-empty; a value may
            // hold "=" itself.
            const std::string_view pair = trimmed(line);
            const std::size_t equals = pair.find('=');
            if (equals == std::string_view::npos || equals == 0 || equals + 1 == pair.size()) continue;
            // When a key is repeated within an entry, its last value counts.
            entry[std::string(pair.substr(0, equals))] = std::string(pair.substr(equals + 1));
        }
        if (entry.empty() || !matches(entry)) continue;
        const auto address = entry.find("ip_address");
        const auto lease = entry.find("lease");
        if (address == entry.end() || lease == entry.end()) continue;
        // The expiry is a hexadecimal count of seconds since 1970. The "0x" is taken out first
        // because from_chars doesn't accept a prefix: "0x65f0" is parsed as "65f0", 26096.
        std::string digits;
        for (std::size_t i = 0; i < lease->second.size();) {
            if (lease->second.compare(i, 2, "0x") == 0) {
                i += 2;
                continue;
            }
            digits += lease->second[i++];
        }
        std::uint64_t expiry = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), expiry, 16);
        // The whole text must be digits: a stray character leaves `end` short, and a number beyond
        // 64 bits sets `error`. Either way the lease is skipped.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) continue;
        if (static_cast<double>(expiry) <= now) continue;
        // Taking off an hour gives the time of granting for a one-hour lease. With `since` at
        // 10000, an expiry of 13600 is kept and 13599 is passed over.
        if (since && static_cast<double>(expiry) - 3600.0 < since->secondsSince1970()) continue;
        // On equal expiries the earlier entry in the file stays.
        if (!best || expiry > bestExpiry) {
            best = address->second;
            bestExpiry = expiry;
        }
    }
    return best;
}

}  // namespace

std::filesystem::path dhcpLeaseFile() { return platform::systemPath(kDHCPLeaseFile); }

std::string normalizeMACAddress(std::string_view mac)
{
    // Kept in a named variable because the parts below are views into it.
    const std::string lower = lowered(mac);
    std::string result;
    for (std::string_view part : split(lower, ':')) {
        // Parts are not empty, so `result` is empty just before the first one, and no colon leads
        // or trails.
        if (!result.empty()) result += ':';
        if (part.size() == 1) result += '0';
        result += part;
    }
    return result;
}

std::optional<std::string> runCommandOutput(const std::filesystem::path& executable,
                                            const std::vector<std::string>& arguments)
{
    platform::ProcessResult result;
    // A failure thrown by runProcess becomes "no output", so callers need no handler of their own.
    try {
        result = platform::runProcess(executable, arguments);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A program that couldn't be started at all exits 127 with nothing printed.
    if (!isValidUTF8(result.standardOutput)) return std::nullopt;
    return result.standardOutput;
}

std::vector<std::string> lookupARPAddresses(std::string_view mac)
{
    const std::string wanted = normalizeMACAddress(mac);
    std::vector<std::string> addresses;
    const auto output = runCommandOutput(platform::toolPath(kARPTool), {"-an"});
    if (!output) return addresses;
    for (std::string_view line : split(*output, '\n')) {
        const auto fields = split(line, ' ');
        if (fields.size() < 4 || fields[2] != "at") continue;
        // An unresolved entry has "(incomplete)" in the MAC's place, which doesn't equal a real
        // address.
        if (normalizeMACAddress(fields[3]) != wanted) continue;
        const std::string_view field = fields[1];
        if (field.size() < 2 || field.front() != '(' || field.back() != ')') continue;
        std::string address(field.substr(1, field.size() - 2));
        // The same address can be listed again, for instance on another interface; the linear
        // search keeps listing order.
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(std::move(address));
    }
    return addresses;
}

std::optional<std::string> lookupLeaseAddressesByMAC(const std::filesystem::path& leaseFile,
                                                     std::optional<Date> since, std::string_view canonicalMAC)
{
    return bestLease(leaseFile, since, [&](const LeaseEntry& entry) {
        const auto hardware = entry.find("hw_address");
        if (hardware == entry.end()) return false;
        // The value may put a hardware type before the address: "1,52:54:0:a:bc:d" gives the last
        // part, which normalizes to "52:54:00:0a:bc:0d". The caller's MAC isn't normalized here,
        // so any other form of it finds nothing.
        const auto parts = split(hardware->second, ',');
        return !parts.empty() && normalizeMACAddress(parts.back()) == canonicalMAC;
    });
}

std::optional<std::string> lookupLeaseAddressesByName(const std::filesystem::path& leaseFile,
                                                      std::optional<Date> since, std::string_view hostName)
{
    return bestLease(leaseFile, since, [&](const LeaseEntry& entry) {
        const auto name = entry.find("name");
        return name != entry.end() && name->second == hostName;
    });
}

}  // namespace corvane
