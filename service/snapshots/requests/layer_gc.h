// The collection of disk layers that nothing reads any more. A linked clone
// turns its source's disk into a read-only base under a fresh overlay; once
// no other VM and none of the source's snapshots reads the topmost base, and
// the source hasn't written to its overlay yet, the empty overlay goes and
// the base becomes the VM's writable disk again: its single-file disk when
// it was the only base and has that name, else the new overlay above the
// remaining bases. Data is never merged, moved or copied.
//
// A layer is reclaimed only when every storage location, every VM's layer
// stack and every snapshot of the VM could be read; anything less skips.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "service/core/library_scan.h"
#include "service/library/library_context.h"

namespace corvane::service {

class ConfigStore;
class ControlServer;
class KeyedAsyncLock;
struct StartupStepSeams;

// What one collection stands on; the service fills it from its real parts,
// tests with their own.
struct LayerGCContext {
    // The scans, the live-runner check, the service log, the task history
    // and the origin of the record.
    LibraryContext library;
    // The file names of the VM's own layers that its snapshots' captured
    // stacks read; none when its snapshots can't be listed. Empty: the
    // snapshot store's.
    std::function<std::optional<std::set<std::string>>(const VMItem& vm)> snapshotLayerReads;
    // The writer of config.json; none: ConfigStore::shared().
    ConfigStore* configStore = nullptr;

    // The service's real parts, records going to `operations`.
    static LayerGCContext standard(OperationStore* operations);
};

// The reason holders of the VM's lock show while a collection runs for it.
inline constexpr const char* kLayerGCLockReason = "finishing another task";

// Collects the VM's topmost unused layer, by id text. Silent when the VM is
// gone, has no layered disk, wrote to its overlay, runs or is suspended, or
// when nothing is reclaimable; one "Layer GC: skipped ..." line when part of
// the library or the VM's snapshots can't be seen. After a collapse: one log
// line, config.json rewritten, the old overlay file removed and a finished
// "storageChange" record filed. Never throws.
void collectUnusedLayers(const LayerGCContext& context, const std::string& vmID);

// The same with the server's parts (the snapshot deletion's collection).
void collectUnusedLayers(ControlServer& server, const std::string& vmID);

// Runs the collection for each id in order, each under the VM's entry of
// `locks` (taken with kLayerGCLockReason and no time limit) with the work on
// the blocking queue. Stops before the next id once `alive` has expired.
asio::awaitable<void> runLayerGCForVMs(std::shared_ptr<const LayerGCContext> context, KeyedAsyncLock& locks,
                                       std::vector<std::string> vmIDs, std::weak_ptr<const void> alive);

// The ids, in library order, of the VMs whose layered disk has an untouched
// overlay: those a collection may reclaim a layer of.
std::vector<std::string> layerGCCandidates(const std::vector<VMItem>& items);

// The start-up step: scans the library; when part of it can't be seen, logs
// "Layer GC: skipped for now: <warning>." and does nothing else; otherwise
// starts runLayerGCForVMs with the candidates as a background task, when
// there are any, and returns. Never throws.
void collectLayersAtStartup(std::shared_ptr<const LayerGCContext> context, KeyedAsyncLock& locks,
                            std::weak_ptr<const void> alive);

// Fills the start-up step with collectLayersAtStartup over the serving
// server's parts. The task it starts holds the server only weakly: it ends
// once the server's seams are gone.
void installLayerCollectionStartupStep(StartupStepSeams& steps);

}  // namespace corvane::service
