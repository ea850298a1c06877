/*
 * Gives the VM-name zones a network link with its own DNS settings in systemd-resolved, by running
 * ip and resolvectl. Installing starts from a clean link, runs the commands in order and writes
 * the record only after the last one succeeds; removing clears the record first and then takes the
 * link away. Restoring reads that record and goes through the same install, so the record file
 * decides whether the names come back after a restart.
 */
#include "adminhelper/resolved_routing.h"

#include <filesystem>
#include <stdexcept>

#include "adminhelper/helper_firewall.h"
#include "adminhelper/helper_log.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"

namespace corvane::adminhelper {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIP = "/usr/sbin/ip";
constexpr const char* kResolvectl = "/usr/bin/resolvectl";

// Joins the words with spaces for messages alone; nothing is quoted, so the text isn't meant to be
// run.
std::string described(const std::vector<std::string>& command) {
    std::string text;
    for (const auto& part : command) text += (text.empty() ? "" : " ") + part;
    return text;
}

bool linkExists() {
    return runProcess(kIP, {"link", "show", "dev", kResolvedLink}).status == 0;
}

}  // namespace

// The root check keeps a test's system root from changing the real machine. The error_code
// overloads turn a failed lookup into false instead of an exception.
bool resolvedRuns() {
    std::error_code error;
    return platform::systemRoot() == fs::path("/") && fs::is_directory("/run/systemd/resolve", error) &&
           fs::exists(kResolvectl, error);
}

// The order matters: the link must exist before it can take an address or resolver settings. The
// "~" makes a domain route queries without becoming a search suffix, and default-route false keeps
// names outside both zones off this link.
std::vector<std::vector<std::string>> resolvedRoutingCommands() {
    return {
        // resolved asks a link's DNS servers only while the link is up
        // with an address of global scope: a veth pair (kernels without
        // dummy links have it too) holding one link-local address alone,
        // which routes nothing anywhere else.
        {kIP, "link", "add", kResolvedLink, "type", "veth", "peer", "name", kResolvedPeer},
        {kIP, "addr", "add", "169.254.53.80/32", "dev", kResolvedLink},
        {kIP, "link", "set", kResolvedPeer, "up"},
        {kIP, "link", "set", kResolvedLink, "up"},
        {kResolvectl, "dns", kResolvedLink, "127.0.0.1:5380"},
        {kResolvectl, "domain", kResolvedLink, "~corvane", "~tarn"},
        {kResolvectl, "default-route", kResolvedLink, "false"},
        {kResolvectl, "llmnr", kResolvedLink, "false"},
        {kResolvectl, "mdns", kResolvedLink, "false"},
    };
}

// The revert names the link, so it has to run before the link is deleted.
std::vector<std::vector<std::string>> resolvedRemovalCommands() {
    return {
        {kResolvectl, "revert", kResolvedLink},
        {kIP, "link", "del", kResolvedLink},
    };
}

void installResolvedRouting() {
    // A link left by an earlier run is made again from the start, so it
    // holds exactly these settings.
    if (linkExists()) (void)runProcess(kIP, {"link", "del", kResolvedLink});
    // The first failing command stops the setup. Deleting one end of a veth pair removes its peer
    // too, so a single delete undoes the half-made link before the throw.
    for (const auto& command : resolvedRoutingCommands()) {
        const ProcessResult result = runProcess(command.front(), {command.begin() + 1, command.end()});
        if (result.status != 0) {
            const std::string why = combinedOutput(result);
            (void)runProcess(kIP, {"link", "del", kResolvedLink});
            throw std::runtime_error("The VM names couldn't be set up with systemd-resolved (" + described(command) +
                                     (why.empty() ? "" : ": " + why) + "); check that systemd-resolved runs, then try again.");
        }
    }
    // Reached only when all commands succeeded. A failed install leaves an earlier record as it
    // was, so a later restore tries again.
    recordResolvedNames(true);
    helperLog(std::string("Sent the corvane and tarn names to 127.0.0.1:5380 through systemd-resolved (link ") +
              kResolvedLink + ").");
}

void removeResolvedRouting() {
    // Cleared before the early return below, so the names are forgotten even where no link exists,
    // and a restart doesn't bring them back.
    recordResolvedNames(false);
    // The link is the machine's: under a system root of its own nothing made one.
    if (platform::systemRoot() != fs::path("/") || !linkExists()) return;
    for (const auto& command : resolvedRemovalCommands()) {
        const ProcessResult result = runProcess(command.front(), {command.begin() + 1, command.end()});
        // A failure is logged and the loop goes on, so a failed revert doesn't keep the link from
        // being deleted.
        if (result.status != 0) helperLog("Removing the VM names' link: " + described(command) + ": " + combinedOutput(result));
    }
    helperLog(std::string("Removed the VM names' link ") + kResolvedLink + " from systemd-resolved.");
}

fs::path resolvedNamesRecordPath() { return HelperFirewall::supportDirectory() / "resolved-names"; }

bool resolvedNamesRecorded() {
    std::error_code error;
    // Only the file's presence counts; its content isn't read. symlink_status doesn't follow
    // links, so a symbolic link at this path is no record.
    return fs::is_regular_file(fs::symlink_status(resolvedNamesRecordPath(), error));
}

void recordResolvedNames(bool on) {
    std::error_code error;
    if (!on) {
        // A record that is already gone is no error, so switching off twice is harmless.
        fs::remove(resolvedNamesRecordPath(), error);
        return;
    }
    try {
        fs::create_directories(HelperFirewall::supportDirectory());
        platform::writeFileAtomically(resolvedNamesRecordPath(), "on\n", 0644);
    } catch (const std::exception& failure) {
        // The names work now; only a restart would lose them.
        helperLog("The VM names' record couldn't be written, so a restart of the machine switches them off: " +
                  std::string(failure.what()));
    }
}

void restoreResolvedRouting() {
    if (!resolvedNamesRecorded()) return;
    if (!resolvedRuns()) {
        helperLog("The VM names are on, but systemd-resolved doesn't serve this machine; left as they are.");
        return;
    }
    // Installing throws on failure, but here the error ends in the log, and the record stays for
    // the next attempt.
    try {
        installResolvedRouting();
    } catch (const std::exception& failure) {
        helperLog("Restoring the VM names failed: " + std::string(failure.what()));
    }
}

}  // namespace corvane::adminhelper
