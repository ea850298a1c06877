// The `/sbin/pfctl` stand-in. It accepts exactly the invocations the helper
// makes:
//   -a <anchor> -f <file>     load a ruleset into an anchor (checked line by line)
//   -E                        enable the packet filter (counted)
//   -k <subnet> [-k <subnet>] drop states (recorded)
//   -a <anchor> -F rules      empty an anchor
//   -si                       status
//   -a <anchor> -v -sr        the anchor's rules with their counters
// and keeps its state under "<system root>/var/db/corvane-pf/": the loaded
// rules of each anchor in "anchors/<anchor, / as %2F>.rules", the count of
// enables in "enabled", one line per state drop in "states-killed.log", and
// every argument vector as a JSON array per line in "calls.log". Faults come
// from "faults.json", read at every run: {"load": {"busy": N}} answers the
// next N loads as busy (counting down in the file), {"load": {"fail":
// "text"}} fails every load with that text, {"noise": true} adds the ALTQ
// notices to standard error. Nothing touches the kernel's packet filter.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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

namespace fs = std::filesystem;
using nlohmann::json;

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
    std::istringstream in(*text);
    std::string rules;
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.empty() || line.front() == '#') continue;
        if (!corvane::tools::isPfRuleLine(line)) return fail(file + ":" + std::to_string(number) + ": syntax error");
        rules += line + '\n';
    }
    fs::create_directories(anchorFile(anchor).parent_path());
    corvane::platform::writeFileAtomically(anchorFile(anchor), rules);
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

int list(const std::string& anchor) {
    std::istringstream in(readText(anchorFile(anchor)));
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        std::cout << line << '\n'
                  << "  [ Evaluations: 0         Packets: 0         Bytes: 0           States: 0     ]\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::error_code ignored;
    fs::create_directories(stateDirectory(), ignored);
    // One run at a time, so that counts and the fault file stay whole.
    const int lockFd = ::open((stateDirectory() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd >= 0) ::flock(lockFd, LOCK_EX);
    appendLine(stateDirectory() / "calls.log", json(args).dump());

    Faults faults = readFaults();
    if (faults.noise) std::cerr << "No ALTQ support in kernel\nALTQ related functions disabled\n";

    try {
        const auto command = corvane::tools::parsePfctlArguments(args);
        using Kind = corvane::tools::PfctlCommand::Kind;
        if (!command) return fail("pfctl: unknown option");
        switch (command->kind) {
        case Kind::load: return load(command->anchor, command->file, faults);
        case Kind::enable: {
            long count = std::atol(readText(stateDirectory() / "enabled").c_str());
            corvane::platform::writeFileAtomically(stateDirectory() / "enabled", std::to_string(count + 1));
            std::cerr << "pf enabled\n";
            return 0;
        }
        case Kind::killStates: {
            std::string line = command->subnets[0];
            if (command->subnets.size() == 2) line += " " + command->subnets[1];
            appendLine(stateDirectory() / "states-killed.log", line);
            std::cerr << "killed 0 states from 1 sources and 0 destinations\n";
            return 0;
        }
        case Kind::flush:
            fs::remove(anchorFile(command->anchor), ignored);
            std::cerr << "rules cleared\n";
            return 0;
        case Kind::status: return status();
        case Kind::list: return list(command->anchor);
        }
    } catch (const std::exception& error) {
        return fail(std::string("pfctl: ") + error.what());
    }
    return fail("pfctl: unknown option");
}
