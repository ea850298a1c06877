// How the service describes one VM to a client (library, list, show): its
// VMSummaryPayload, built from the library entry, the runner registry, the
// service's runner bookkeeping and a few files of the bundle. Building one
// never fails: whatever can't be read leaves its field out.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <unordered_set>
#include <optional>
#include <string>
#include <vector>

#include "base/coding_fwd.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/records/json_value.h"
#include "service/core/library_scan.h"
#include "service/core/runner_registry.h"

namespace corvane::service {

// Summaries report a disk of at most this many GB.
inline constexpr std::uint64_t kMaxSummaryDiskSizeGB = 16384;

// The names of a folder's entries, listed once for a request.
using ListedNames = std::shared_ptr<const std::unordered_set<std::string>>;
// The folder's entry names; an empty set when the folder doesn't exist, and
// none when it can't be listed.
ListedNames listedNames(const std::filesystem::path& folder);

// What a summary asks of the rest of the service.
struct VMSummarySources {
    RunnerRegistry registry;
    // The runner records listed at the start of the request: a VM whose
    // record ("<id>.json") isn't among them has no runner, and its record
    // isn't looked for (absent: every VM's record is looked for).
    ListedNames runnerRecordNames;
    // The state of a VM whose runner record is live (the control server's
    // effectiveRunnerState).
    std::function<std::string(const RunnerRecord&)> effectiveRunnerState;
    // Whether a macOS installation worker runs for the VM (absent: none does).
    std::function<bool(const std::string& vmID)> installInProgress;
    // The runner's current automatic forwards of the VM, if any.
    std::function<std::optional<std::vector<AutoPortForward>>(const std::string& vmID)> autoForwards;
    // A scan of every storage root, for the visibility check of a summary
    // that isn't given it (absent: the library can't be scanned).
    std::function<std::optional<LibraryScanResult>()> scanAll;
};

// Which VMs read each VM's disk layers, found once for a whole library, so
// that a summary looks up its own VM's readers instead of going through
// every VM of the library.
class LayerReaderIndex {
public:
    explicit LayerReaderIndex(const std::vector<VMItem>& items);
    // The items whose layer stacks read a base layer that `vmID` owns, in
    // library order, `vmID` itself never among them.
    const std::vector<LibraryItem>& readersOf(const UUID& vmID) const;

private:
    std::map<UUID, std::vector<LibraryItem>> readers_;
};

// The summary of `item`. `visibilityIncomplete` says whether some storage
// is out of sight (so not every reader of the VM's layers is known); absent,
// the summary works it out for templates and VMs that own base layers.
// `config` and `snapshots` stay absent: callers that reply with them add them.
VMSummaryPayload vmSummary(const VMItem& item, const std::vector<VMItem>& allItems,
                           std::optional<bool> visibilityIncomplete, const VMSummarySources& sources);
// The same, for callers that summarise a whole library: the readers of the
// library's layers indexed once.
VMSummaryPayload vmSummary(const VMItem& item, const LayerReaderIndex& readers,
                           std::optional<bool> visibilityIncomplete, const VMSummarySources& sources);

// The configuration document as replies carry it: every key as stored,
// except the macOS set-up password, which config.json keeps until the first
// boot and which no reply may carry: a stored one goes as the stand-in
// `kStoredPasswordStandIn`, which an update written back with it keeps.
JSONValue summaryConfigValue(const Json& document);

}  // namespace corvane::service
