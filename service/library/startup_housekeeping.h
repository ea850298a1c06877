// Start-up housekeeping of the library, run once per service start: the
// logs of VMs that no longer exist, and the work folders of bundle
// creations that a crash or a kill cut short.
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

// Whether another CorvaneService process than this one runs (for this user).
bool anotherServiceProcessRuns();

// Removes every "<name>.corvane.tmp" folder last changed before `startedAt`
// in each storage root and its "Templates" folder, unless
// `anotherServiceRuns` says a second service could be building one; one log
// line names the count. Never fails.
void removeStaleWorkFolders(const LibraryContext& context, Date startedAt,
                            const std::function<bool()>& anotherServiceRuns = anotherServiceProcessRuns);

}  // namespace corvane::service
