// Start-up housekeeping of the library, run once per service start: the
// default network on the first run, templates back in their Templates
// folders, the logs of VMs that no longer exist, bundle folders closed to
// other users, and the work folders of bundle creations that a crash or a
// kill cut short.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/date.h"
#include "base/uuid.h"

namespace corvane::service {

struct LibraryContext;
struct StartupStepSeams;

// Fills the start-up steps the library owns; a step whose subsystem is
// not in this build logs the failed-step line.
void fillLibraryStartupSteps(StartupStepSeams& steps);
// The same over the caller's context, with the VM logs in `logsFolder`.
void fillLibraryStartupSteps(StartupStepSeams& steps, const LibraryContext& context,
                             const std::filesystem::path& logsFolder);

// "<support>/Corvane/.default-network-created": once there, the default
// network is never made again, also after the user deleted it.
std::filesystem::path defaultNetworkMarkerURL();

// Unless the marker is there: adds the default network to networks.json
// when no network has its id, then writes the marker. Logs "Created the
// Default Corvane Network (first run)." when it added the network, nothing
// when it was there; on any failure "Couldn't create the Default Corvane
// Network on first run: <description>" without the marker, so the next
// start tries again. Never fails.
void createDefaultNetworkOnFirstRun(const LibraryContext& context);

// Moves every template that no live runner holds into its location's
// "Templates" folder, then "Moved <n> template bundle(s) into their storage
// location's Templates folder." when n is 1 or more. A scan that fails
// skips the step without a line. Never fails.
void moveTemplatesIntoTemplatesFolder(const LibraryContext& context);

// Closes every VM bundle folder of the library to other users
// (restrictBundlePermissions); nothing when the scan fails. Never fails.
void restrictLibraryBundlePermissions(const LibraryContext& context);

inline constexpr double kLogIdleSecondsAllVisible = 14 * 86400.0;
inline constexpr double kLogIdleSecondsSomeUnseen = 60 * 86400.0;

// Removes runner, install and start-error logs of VMs the library no longer
// holds once idle 14 days (60 days while some storage can't be seen), with
// one log line; nothing at all when locations.json can't be read. Never fails.
void cleanUpLogs(const LibraryContext& context, const std::filesystem::path& logsFolder);

// The removal itself, given what is known.
void removeStaleVMLogs(const LibraryContext& context, const std::filesystem::path& logsFolder,
                       const std::set<UUID>& knownVMIDs, bool everyVMVisible, Date now);

// The victims among (file name, modification date), sorted by name.
std::vector<std::string> staleVMLogFiles(const std::map<std::string, Date>& modificationDates,
                                         const std::set<UUID>& knownVMIDs, bool everyVMVisible, Date now);

// The VM id of "<id>-runner.log", "<id>-install.log" or
// "<id>-start-error.json", rotation suffixes (".1", ".23") stripped first.
std::optional<UUID> vmIDOfLogFileName(std::string_view fileName);

// Not empty, and only the digits 0 to 9.
bool isAllDigits(std::string_view text);

// Whether a command line of CorvaneService serves (no mode, or "serve"),
// rather than asking the service ("ping", "status") or running a tool mode.
bool isServingCommandLine(const std::vector<std::string>& arguments);

// Whether another CorvaneService process than this one serves for this
// user: the same uid and the same HOME, as the platform tells users apart.
bool anotherServiceProcessRuns();

// Removes every "<name>.corvane.tmp" folder last changed before `startedAt`
// in each storage root and its "Templates" folder, unless
// `anotherServiceRuns` says a second service could be building one; one log
// line names the count. Never fails.
void removeStaleWorkFolders(const LibraryContext& context, Date startedAt,
                            const std::function<bool()>& anotherServiceRuns = anotherServiceProcessRuns);

}  // namespace corvane::service
