// The `/sbin/pfctl` stand-in. It accepts exactly the invocations the helper
// makes:
//   -a <anchor> -f <file>     load a ruleset into an anchor (checked line by line)
//   -E                        enable the packet filter (counted)
//   -k <subnet> [-k <subnet>] drop states (recorded)
//   -a <anchor> -F rules      empty an anchor
//   -si                       status
//   -a <anchor> -v -sr        the anchor's rules with their counters
// and the listing's other forms (-sr or -s rules, with or without -a and
// -v). It keeps its state under "<system root>/var/db/corvane-pf/": the
// loaded rules of each anchor in "anchors/<anchor, / as %2F>.rules", the
// count of enables in "enabled", one line per state drop in
// "states-killed.log", every argument vector as a JSON array per line in
// "calls.log" and what it did to the kernel in "pfctl.log". Faults come
// from "faults.json", read at every run: {"load": {"busy": N}} answers the
// next N loads as busy (counting down in the file), {"load": {"fail":
// "text"}} fails every load with that text, {"noise": true} adds the ALTQ
// notices to standard error.
//
// Where it may (pf_kernel.h: a real install, or a network namespace other
// than the machine's, and nft present), the recorded anchors are also the
// nftables table "corvane_pf" while the filter is enabled: every load,
// flush and first enable rebuilds the table from the records, and a record
// changes only once the kernel took the new table.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/file_append.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/tools/arguments/tool_arguments.h"
#include "platform/tools/pfctl/pf_kernel.h"
#include "platform/tools/pfctl/pf_listing.h"
#include "platform/tools/pfctl/pf_translation.h"

namespace fs = std::filesystem;
using nlohmann::json;
namespace pf = corvane::tools::pf;

namespace {

fs::path stateDirectory() { return corvane::platform::systemPath("/var/db/corvane-pf"); }

fs::path anchorFile(const std::string& anchor) { return stateDirectory() / corvane::tools::pfAnchorFileName(anchor); }

std::string readText(const fs::path& path) { return corvane::platform::tryReadFile(path).value_or(""); }

void appendLine(const fs::path& path, const std::string& line) {
    try {
        corvane::platform::appendToFile(path, line + '\n');
    } catch (const corvane::platform::FileError&) {
        // As pf's own log: a line that can't be kept is lost, the call goes on.
    }
}

struct Faults {
    json document = json::object();
    bool noise = false;
};

Faults readFaults() {
    Faults faults;
    const std::string text = readText(stateDirectory() / "faults.json");
    if (text.empty()) return faults;
    faults.document = json::parse(text, nullptr, false);
    if (!faults.document.is_object()) faults.document = json::object();
    faults.noise = faults.document.value("noise", false);
    return faults;
}

int fail(const std::string& message) {
    std::cerr << message << '\n';
    return 1;
}

bool enabled() {
    const long count = std::atol(readText(stateDirectory() / "enabled").c_str());
    return count > 0;
}

// The recorded anchors in name order (pf's order of the anchors it
// evaluates), each with the rule lines of its record that read.
std::vector<pf::Anchor> recordedAnchors() {
    std::vector<pf::Anchor> anchors;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(stateDirectory() / "anchors", error)) {
        const std::string file = entry.path().filename().string();
        if (!file.ends_with(".rules") || file.starts_with(".")) continue;
        // The anchor's name, "%2F" back to "/".
        std::string name;
        const std::size_t end = file.size() - 6;
        for (std::size_t at = 0; at < end;) {
            if (file.compare(at, 3, "%2F") == 0) {
                name += '/';
                at += 3;
            } else {
                name += file[at++];
            }
        }
        pf::Anchor anchor{name, {}};
        std::istringstream in(readText(entry.path()));
        for (std::string line; std::getline(in, line);) {
            if (auto rule = pf::readRule(line)) anchor.rules.push_back(std::move(*rule));
        }
        anchors.push_back(std::move(anchor));
    }
    std::sort(anchors.begin(), anchors.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return anchors;
}

// The anchors as they are with `anchor` holding `rules` (none: removed).
std::vector<pf::Anchor> anchorsWith(const std::string& anchor, const std::optional<std::vector<pf::Rule>>& rules) {
    auto anchors = recordedAnchors();
    std::erase_if(anchors, [&](const pf::Anchor& a) { return a.name == anchor; });
    if (rules) anchors.push_back({anchor, *rules});
    std::sort(anchors.begin(), anchors.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return anchors;
}

// Whether the kernel may be changed; the first refusal is said once in the log.
pf::KernelAccess kernelAccess() {
    auto access = pf::kernelAccess();
    if (!access.allowed) {
        const std::string line = "Records only: " + access.reason + "; the kernel's packet filter is left alone.";
        if (readText(stateDirectory() / "pfctl.log").find(line) == std::string::npos)
            appendLine(stateDirectory() / "pfctl.log", line);
    }
    return access;
}

// Makes the kernel's table what `anchors` say, or removes it while the
// filter is off or holds no rule. None on success, else the failure.
std::optional<std::string> applyToKernel(const pf::KernelAccess& access, const std::vector<pf::Anchor>& anchors,
                                         bool on) {
    std::vector<pf::Rule> all;
    for (const auto& anchor : anchors) all.insert(all.end(), anchor.rules.begin(), anchor.rules.end());
    if (!on || all.empty()) {
        if (const auto failure = pf::runNft(access.nft, pf::nftRemoveScript())) return failure;
        appendLine(stateDirectory() / "pfctl.log", std::string("Removed table inet ") + std::string(pf::kTableName) +
                                                       (on ? " (no rules)." : " (the filter is disabled)."));
        return std::nullopt;
    }
    const auto bridges = pf::bridgesFor(pf::guardedNetworks(all));
    if (const auto failure = pf::runNft(access.nft, pf::nftTableScript(anchors, bridges))) return failure;
    std::string names;
    for (const auto& bridge : bridges) names += (names.empty() ? "" : ", ") + bridge;
    appendLine(stateDirectory() / "pfctl.log", "Loaded " + std::to_string(all.size()) + " rules into table inet " +
                                                   std::string(pf::kTableName) + " on " +
                                                   (names.empty() ? std::string("no bridge") : names) + ".");
    return std::nullopt;
}

int load(const std::string& anchor, const std::string& file, Faults& faults) {
    if (faults.document.contains("load") && faults.document["load"].is_object()) {
        json& load = faults.document["load"];
        if (load.contains("busy") && load["busy"].is_number_integer() && load["busy"].get<long>() > 0) {
            load["busy"] = load["busy"].get<long>() - 1;
            corvane::platform::writeFileAtomically(stateDirectory() / "faults.json", faults.document.dump());
            return fail("pfctl: DIOCADDRULE: Resource busy");
        }
        if (load.contains("fail") && load["fail"].is_string()) return fail(load["fail"].get<std::string>());
    }
    const auto text = corvane::platform::tryReadFile(file);
    if (!text) return fail("pfctl: " + file + ": No such file or directory");
    auto read = pf::readRuleset(*text);
    if (const auto* error = std::get_if<pf::SyntaxError>(&read))
        return fail(file + ":" + std::to_string(error->line) + ": syntax error");
    const auto& rules = std::get<std::vector<pf::Rule>>(read);
    const auto access = kernelAccess();
    if (access.allowed) {
        if (const auto failure = applyToKernel(access, anchorsWith(anchor, rules), enabled()))
            return fail("pfctl: DIOCADDRULE: " + *failure);
    }
    std::string lines;
    for (const auto& rule : rules) lines += rule.text + '\n';
    fs::create_directories(anchorFile(anchor).parent_path());
    corvane::platform::writeFileAtomically(anchorFile(anchor), lines);
    return 0;
}

int enable() {
    const bool was = enabled();
    long count = std::atol(readText(stateDirectory() / "enabled").c_str());
    corvane::platform::writeFileAtomically(stateDirectory() / "enabled", std::to_string(count + 1));
    if (!was) {
        const auto access = kernelAccess();
        if (access.allowed) {
            if (const auto failure = applyToKernel(access, recordedAnchors(), true)) return fail("pfctl: " + *failure);
        }
    }
    std::cerr << "pf enabled\n";
    return 0;
}

int flush(const std::string& anchor) {
    std::error_code ignored;
    if (fs::exists(anchorFile(anchor), ignored)) {
        const auto access = kernelAccess();
        if (access.allowed) {
            if (const auto failure = applyToKernel(access, anchorsWith(anchor, std::nullopt), enabled()))
                return fail("pfctl: " + *failure);
        }
        fs::remove(anchorFile(anchor), ignored);
    }
    std::cerr << "rules cleared\n";
    return 0;
}

int status() {
    std::string enabled = readText(stateDirectory() / "enabled");
    const bool on = !enabled.empty() && enabled != "0" && enabled != "0\n";
    std::cout << (on ? "Status: Enabled for 0 days 00:00:00           Debug: Urgent\n"
                     : "Status: Disabled for 0 days 00:00:00          Debug: Urgent\n")
              << "\n"
              << "State Table                          Total             Rate\n"
              << "  current entries                        0               \n"
              << "  searches                               0            0.0/s\n"
              << "  inserts                                0            0.0/s\n"
              << "  removals                               0            0.0/s\n";
    return 0;
}

// The recorded rules, with what the kernel counted for them where the
// table holds them (the rules of anchor N are the chains anchorN_in and
// anchorN_out, in the order of the lines).
int list(const pf::ListCommand& command) {
    const auto anchors = recordedAnchors();
    std::map<std::string, std::vector<pf::RuleCount>> counts;
    if (command.verbose) {
        const auto access = pf::kernelAccess();
        if (access.allowed) counts = pf::kernelCounts(access.nft);
    }
    std::vector<pf::ListedAnchor> listed;
    for (std::size_t i = 0; i < anchors.size(); ++i) {
        pf::ListedAnchor entry{anchors[i].name, {}};
        std::size_t next[2] = {0, 0};
        for (const auto& rule : anchors[i].rules) {
            pf::ListedRule item{rule.text, 0, 0};
            const int side = rule.direction == pf::Direction::in ? 0 : 1;
            const auto found = counts.find("anchor" + std::to_string(i) + (side == 0 ? "_in" : "_out"));
            if (found != counts.end() && next[side] < found->second.size() &&
                found->second[next[side]].comment == rule.text) {
                item.packets = found->second[next[side]].packets;
                item.bytes = found->second[next[side]].bytes;
                ++next[side];
            }
            entry.rules.push_back(std::move(item));
        }
        listed.push_back(std::move(entry));
    }
    if (!command.anchor) {
        std::cout << pf::allAnchorsListing(listed, command.verbose);
        return 0;
    }
    for (const auto& entry : listed) {
        if (entry.name == *command.anchor) std::cout << pf::anchorListing(entry.rules, command.verbose);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // A run that only reads (a listing, the status, an option it refuses)
    // makes nothing: no folder, no lock, no call record where there was
    // none. One that changes the records makes them and takes turns with the
    // others, so that counts, the fault file and the kernel's table stay
    // whole.
    const auto command = corvane::tools::parsePfctlArguments(args);
    using Kind = corvane::tools::PfctlCommand::Kind;
    const bool changes = command && command->kind != Kind::status && command->kind != Kind::list &&
                         !pf::readListArguments(args);
    std::error_code ignored;
    if (changes) fs::create_directories(stateDirectory(), ignored);
    const int lockFd = ::open((stateDirectory() / ".lock").c_str(), O_RDWR | O_CLOEXEC | (changes ? O_CREAT : 0), 0600);
    if (lockFd >= 0) ::flock(lockFd, changes ? LOCK_EX : LOCK_SH);
    if (changes || fs::exists(stateDirectory() / "calls.log", ignored))
        appendLine(stateDirectory() / "calls.log", json(args).dump());

    Faults faults = readFaults();
    if (faults.noise) std::cerr << "No ALTQ support in kernel\nALTQ related functions disabled\n";

    try {
        if (const auto listing = pf::readListArguments(args)) return list(*listing);
        if (!command) return fail("pfctl: unknown option");
        switch (command->kind) {
        case Kind::load: return load(command->anchor, command->file, faults);
        case Kind::enable: return enable();
        case Kind::killStates: {
            std::string line = command->subnets[0];
            if (command->subnets.size() == 2) line += " " + command->subnets[1];
            appendLine(stateDirectory() / "states-killed.log", line);
            std::cerr << "killed 0 states from 1 sources and 0 destinations\n";
            return 0;
        }
        case Kind::flush: return flush(command->anchor);
        case Kind::status: return status();
        case Kind::list: return list(pf::ListCommand{command->anchor, true});
        }
    } catch (const std::exception& error) {
        return fail(std::string("pfctl: ") + error.what());
    }
    return fail("pfctl: unknown option");
}
