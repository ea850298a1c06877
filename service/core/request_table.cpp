/*
 * Answers questions about a request kind from constant tables: its intake class, whether it is
 * quiet, and the activity shown while it holds a VM's lock. The tables are independent, so a kind
 * may stand in several, as nvramVariables is both a query and a lock holder. A kind found in none
 * of them still gets an answer: it is a change, it is not quiet, and it takes no lock. Results
 * depend on the arguments alone.
 */
#include "service/core/request_table.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>

namespace corvane::service {

namespace {

using K = RequestKind;

// Having a row is what makes a kind take the VM lock; the other fields only describe the holder to
// those who wait.
struct LockRow {
    RequestKind kind;
    const char* activity;
    bool isLong;
    bool yieldsToPowerOff;
};

constexpr const char* kChangingSettings = "changing its settings";

// One row per kind, as the search stops at the first match. The three rows that yield to a
// power-off (suspend, takeSnapshot, migrateVM) are also marked long, but not every long row
// yields: revertSnapshot, for one, does not.
constexpr LockRow kLockRows[] = {
    {K::start, "starting", false, false},
    {K::stop, "shutting down", false, false},
    {K::powerOff, "powering off", false, false},
    {K::suspend, "suspending", true, true},
    {K::pause, "pausing", false, false},
    {K::resume, "resuming", false, false},
    {K::restart, "restarting", false, false},
    {K::takeSnapshot, "taking a snapshot", true, true},
    {K::deleteSnapshot, "deleting a snapshot", false, false},
    {K::revertSnapshot, "restoring a snapshot", true, false},
    {K::exportSnapshot, "exporting a snapshot", true, false},
    {K::flattenDisk, "flattening its disk", true, false},
    {K::cloneVM, "making a copy", false, false},
    {K::linkedCloneVM, "making a copy", false, false},
    {K::cloneFromSnapshot, "making a copy", false, false},
    {K::convertDiskToASIF, "converting a disk", true, false},
    {K::moveToTrash, "moving to the Trash", false, false},
    {K::exportVM, "exporting", true, false},
    {K::migrateVM, "moving to another location", true, true},
    {K::installMacOS, "starting a macOS install", false, false},
    {K::nvramVariables, kChangingSettings, false, false},
    {K::setNVRAMVariable, kChangingSettings, false, false},
    {K::updateConfig, kChangingSettings, false, false},
    {K::updateConfigMerge, kChangingSettings, false, false},
    {K::discardSavedState, kChangingSettings, false, false},
    {K::addDisk, kChangingSettings, false, false},
    {K::removeDisk, kChangingSettings, false, false},
    {K::expandDisk, kChangingSettings, false, false},
    {K::attachISO, kChangingSettings, false, false},
    {K::detachISO, kChangingSettings, false, false},
    {K::setIsTemplate, kChangingSettings, false, false},
    {K::addNIC, kChangingSettings, false, false},
    {K::removeNIC, kChangingSettings, false, false},
};

// Null means the kind takes no lock. Otherwise the pointer leads into the constant table and stays
// valid.
const LockRow* lockRow(RequestKind kind) {
    for (const LockRow& row : kLockRows)
        if (row.kind == kind) return &row;
    return nullptr;
}

// Being listed here doesn't imply a lock: showWindow, hideWindow, setUSBPassthroughDevices and
// markBootedOnce have no lock row.
constexpr RequestKind kPowerKinds[] = {K::start,  K::stop,       K::powerOff,   K::suspend,
                                       K::pause,  K::resume,     K::restart,    K::showWindow,
                                       K::hideWindow, K::setUSBPassthroughDevices, K::markBootedOnce};

// The transfers pullCloudImage and fetchMacOSInstaller are listed here too, so they don't count as
// work and are accepted during a drain.
constexpr RequestKind kQueryKinds[] = {
    K::library,       K::show,          K::checkStart,        K::captureFrame,
    K::guestInfo,     K::cancelTransfer, K::listUSB,          K::networkAttachmentStates,
    K::memoryBalloonStatus, K::recordActivity, K::listOperations, K::activityHistory,
    K::operationStatus, K::cancelOperation, K::listSnapshots, K::cancelSnapshot,
    K::pullCloudImage, K::fetchMacOSInstaller, K::firewallStatus, K::nvramVariables,
    K::installStatus, K::runnerEvent,   K::ping,              K::status,
    K::agentStatus,   K::xpcServiceName, K::list,             K::cloudImages};

// These are texts, not enumerators, so the compiler won't notice when a case is renamed and its
// entry here no longer matches.
constexpr std::string_view kQuietKinds[] = {
    "ping",           "status",          "list",          "library",
    "listOperations", "activityHistory", "operationStatus", "networkAttachmentStates",
    "memoryBalloonStatus", "guestInfo",  "captureFrame",  "installStatus",
    "runnerEvent",    "xpcServiceName",  "agentStatus"};

template <class Range>
bool contains(const Range& range, RequestKind kind) {
    return std::find(std::begin(range), std::end(range), kind) != std::end(range);
}

}  // namespace

IntakeClass intakeClass(RequestKind kind) {
    if (kind == K::shutdown) return IntakeClass::shutdown;
    if (contains(kQueryKinds, kind)) return IntakeClass::query;
    if (contains(kPowerKinds, kind)) return IntakeClass::power;
    // The fallback is the strictest class: a new kind that nobody lists counts as work and is
    // refused while draining.
    return IntakeClass::change;
}

bool countsAsWork(RequestKind kind) {
    const IntakeClass c = intakeClass(kind);
    return c == IntakeClass::power || c == IntakeClass::change;
}

bool acceptedWhileDraining(RequestKind kind) { return intakeClass(kind) != IntakeClass::change; }

bool isQuietRequestKind(std::string_view caseName) {
    return std::find(std::begin(kQuietKinds), std::end(kQuietKinds), caseName) != std::end(kQuietKinds);
}

namespace {

// The first text argument that names a VM: the copies of a VM name it by
// `sourceID`, the other keyed cases by `selector` or `vmID`.
template <class A>
std::optional<std::string> namingArgument(const A& arguments) {
    // Only a member of exactly type std::string matches; an optional one falls through to the next
    // test. The order settles ties, so a type with both sourceID and vmID is keyed by sourceID.
    // Branches not chosen are discarded, so a type needn't have the other members.
    if constexpr (requires { requires std::is_same_v<decltype(A::sourceID), std::string>; })
        return arguments.sourceID;
    else if constexpr (requires { requires std::is_same_v<decltype(A::selector), std::string>; })
        return arguments.selector;
    else if constexpr (requires { requires std::is_same_v<decltype(A::vmID), std::string>; })
        return arguments.vmID;
    else
        return std::nullopt;
}

}  // namespace

std::optional<std::string> vmLockKey(const CorvaneRequest& request) {
    // Tested first because some requests name a VM without locking it: show with selector "dev"
    // must give none, not "dev".
    if (!lockRow(request.kind())) return std::nullopt;
    switch (request.kind()) {
#define CORVANE_LOCK_KEY_CASE(name, Arguments) \
    case K::name:                              \
        return namingArgument(request.as<K::name>());
        // Expands to one case per request kind, each reading the arguments as that kind's own
        // type.
        CORVANE_REQUEST_CASES(CORVANE_LOCK_KEY_CASE)
#undef CORVANE_LOCK_KEY_CASE
    }
    return std::nullopt;
}

KeyedAsyncLock::Holder lockActivity(const CorvaneRequest& request) {
    if (const LockRow* row = lockRow(request.kind())) return {row->activity, row->isLong, row->yieldsToPowerOff};
    return {};
}

double lockWaitSeconds(RequestKind kind, std::optional<double> envelopeTimeout) {
    // The finiteness test is needed for NaN, which would pass the comparison with zero.
    if (!envelopeTimeout || !std::isfinite(*envelopeTimeout) || *envelopeTimeout <= 0) return 25.0;
    const bool halves = kind == K::start || kind == K::resume || kind == K::restart;
    // With an envelope of 60 s, start waits 30 s and stop 55 s. With 4 s, stop would get -1 s,
    // which the next line raises to 1 s.
    const double wait = halves ? *envelopeTimeout / 2 : *envelopeTimeout - 5;
    return std::max(wait, 1.0);
}

}  // namespace corvane::service
