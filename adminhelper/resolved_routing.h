// The VM-name zones where systemd-resolved serves the machine's names: the
// helper gives them a link of their own, `corvane-dns` (one end of a veth
// pair),
// whose DNS server is the service's responder on 127.0.0.1 port 5380 and
// whose routing domains are "~corvane" and "~tarn", and which is never the
// default route. Only names under those zones ever reach the responder; a
// server on the global settings (a resolved.conf drop-in) would be asked
// every name of the machine, so any local user who took port 5380 first
// could answer them all.
//
// The Mac's path, the files of resolver_files.h, is what the helper writes
// where resolved doesn't run (and always under a test's system root).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::adminhelper {

inline constexpr const char* kResolvedLink = "corvane-dns";
inline constexpr const char* kResolvedPeer = "corvane-dns-p";

// Whether systemd-resolved serves this machine's names: the system root is
// the machine's own and resolved's runtime folder is there.
bool resolvedRuns();

// The commands (program, then arguments) that give the zones their link, in
// order, and those that take it away.
std::vector<std::vector<std::string>> resolvedRoutingCommands();
std::vector<std::vector<std::string>> resolvedRemovalCommands();

// Runs them; installing throws std::runtime_error (one sentence with the
// tool's output) when one fails, and leaves no link then; the removal's
// failures are logged only. Installing records that the names are on and
// removing forgets it, whether or not a link was there.
void installResolvedRouting();
void removeResolvedRouting();

// The link and resolved's settings of it live only until the machine
// restarts, so the helper keeps a record, `resolved-names` in its support
// folder (root's, 0644), while the names are on.
std::filesystem::path resolvedNamesRecordPath();
bool resolvedNamesRecorded();
void recordResolvedNames(bool on);

// Run at boot and whenever systemd-resolved starts again (the helper's
// `--reapply`): where the record says the names are on and resolved serves
// the machine, the link is made again. Every outcome is logged only.
void restoreResolvedRouting();

}  // namespace corvane::adminhelper
