/*
 * Turns stored snapshots into the two forms that replies use, a typed summary and a plain JSON
 * object. Both take the captured configuration through the same blanking step, which works on a
 * copy, so the caller's snapshot keeps what it holds. The list request resolves its selector
 * against the scan before it asks the store and lets errors out; the library path answers a
 * failure with an empty list.
 */
#include "service/dispatch/snapshot_listing.h"

#include "base/json_coding.h"
#include "protocol/requests/protocol_coder.h"
#include "service/dispatch/guest_info.h"

namespace corvane::service {

namespace {

// The captured configuration as a reply may carry it.
JSONValue::Object withoutSetupPassword(const JSONValue::Object& captured) {
    Json document = JSONValue::makeObject(captured).toJSON();
    // Blanked rather than removed: readers of a configuration require the key.
    if (!stripProvisioningPassword(document)) return captured;
    const JSONValue value = JSONValue::initFromAny(document);
    const JSONValue::Object* object = value.asObject();
    return object ? *object : captured;
}

// Copies plain fields without encoding the record, so it can stand in when that encoding fails.
// With no captured configuration in it, there is nothing to blank.
Json sixKeyObject(const ServiceSnapshot& snapshot) {
    Json object = Json::object();
    object["id"] = snapshot.id;
    object["vmID"] = snapshot.vmID;
    object["name"] = snapshot.name;
    object["notes"] = snapshot.notes;
    object["includesMemoryState"] = snapshot.includesMemoryState;
    object["sizeBytes"] = snapshot.sizeBytes;
    return object;
}

}  // namespace

SnapshotSummaryPayload snapshotSummaryOf(const ServiceSnapshot& snapshot) {
    SnapshotSummaryPayload payload;
    payload.id = snapshot.id;
    payload.vmID = snapshot.vmID;
    payload.name = snapshot.name;
    payload.notes = snapshot.notes;
    payload.createdAt = CorvaneProtocolCoder::isoFractionalFormatter.string(snapshot.createdAt);
    payload.includesMemoryState = snapshot.includesMemoryState;
    payload.sizeBytes = snapshot.sizeBytes;
    payload.privateSizeBytes = snapshot.privateSizeBytes;
    if (snapshot.capturedConfig) payload.capturedConfig = withoutSetupPassword(*snapshot.capturedConfig);
    return payload;
}

std::vector<SnapshotSummaryPayload> handleListSnapshots(const std::string& selector, const LibraryScan& scan,
                                                        const ServiceSnapshotStore& store) {
    const LibraryItem item = resolveScannedVM(selector, scan);
    std::vector<SnapshotSummaryPayload> summaries;
    // Passing true has the private sizes measured, which the library path skips with false.
    // Nothing here sorts: the order is the store's.
    for (const ServiceSnapshot& snapshot : store.list(item.bundle, true))
        summaries.push_back(snapshotSummaryOf(snapshot));
    return summaries;
}

Json snapshotJSONObject(const ServiceSnapshot& snapshot) {
    try {
        ServiceSnapshot shown = snapshot;
        if (shown.capturedConfig) shown.capturedConfig = withoutSetupPassword(*shown.capturedConfig);
        // Going through the record's own encoding leaves an unset optional out instead of writing
        // null: seven keys without the private size and the configuration, nine with both.
        Json object = parseJSON(encodeJSON(shown));
        if (object.is_object()) return object;
    } catch (const std::exception&) {
    }
    return sixKeyObject(snapshot);
}

std::vector<Json> librarySnapshotObjects(const std::filesystem::path& bundle, const ServiceSnapshotStore& store) {
    std::vector<Json> objects;
    try {
        for (const ServiceSnapshot& snapshot : store.list(bundle, false)) objects.push_back(snapshotJSONObject(snapshot));
    } catch (const std::exception&) {
        return {};
    }
    return objects;
}

}  // namespace corvane::service
