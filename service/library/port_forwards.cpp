/*
 * Edits the port forwards in a VM's configuration document and answers with the resulting list.
 * Both handlers give editForwards a small edit function; it runs the edit and the decode check
 * inside ConfigStore's editDocument, with the push as a second callback. One list, filled by the
 * edit, feeds both the push and the reply, so the runner and the client are told the same.
 */
#include "service/library/port_forwards.h"

#include <functional>
#include <vector>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "protocol/records/json_value.h"
#include "service/core/config_store.h"
#include "service/core/service_error.h"
#include "service/library/document_edits.h"
#include "service/library/library_context.h"

namespace corvane::service {
namespace {

// Compact JSON with sorted keys; "[]" should that fail.
std::string listJSON(const std::vector<Json>& list) {
    // dump throws on a string that isn't valid UTF-8, for example.
    try {
        Json array = Json::array();
        for (const auto& entry : list) array.push_back(entry);
        return array.dump();
    } catch (const std::exception&) {
        return "[]";
    }
}

// A forward the configuration can't read would hide the whole VM from the
// library (the scan skips a config.json that doesn't decode), so such an
// edit is refused with nothing written.
void requireReadableConfiguration(const Json& document) {
    try {
        // The decoded configuration is dropped; only whether decoding throws matters. Errors other
        // than DecodingError pass through unchanged.
        readVMConfigJSON(writeConfigDocument(document));
    } catch (const DecodingError& error) {
        throw ServiceError::usage(std::string("Corvane can't read this port forward (") + error.what() +
                                  "). Nothing was changed.");
    }
}

VMMutationPayload editForwards(const LibraryContext& context, const VMItem& vm,
                               const std::function<std::vector<Json>(Json&)>& edit) {
    const std::string id = vmIDOf(vm.config);
    // Declared outside the callbacks because the first fills it, and the second and the payload
    // below read it.
    std::vector<Json> forwards;
    ConfigStore::shared().editDocument(
        vm.configURL,
        [&](Json& document) {
            forwards = edit(document);
            // Checked inside the edit callback, after the edit: throwing here is what keeps the
            // changed document from being written.
            requireReadableConfiguration(document);
        },
        [&] {
            // Without a runnerPush the edit still counts and just the push is left out.
            if (context.runnerPush) context.runnerPush->pushPortForwards(id, listJSON(forwards));
        });
    VMMutationPayload payload;
    payload.state = "updated";
    payload.vmID = id;
    std::vector<JSONValue> values;
    for (const auto& forward : forwards) values.push_back(JSONValue::initFromAny(forward));
    payload.portForwards = std::move(values);
    return payload;
}

}  // namespace

VMMutationPayload handleAddPortForward(const LibraryContext& context, const std::string& selector,
                                       const std::string& forwardJSON) {
    const VMItem vm = context.resolve(selector);
    const Json forward = parseJSON(forwardJSON);
    // The parser accepts any JSON value, so a list such as [1,2] gets this far and is refused
    // here.
    if (!forward.is_object()) throw ServiceError::invalidRequest();
    return editForwards(context, vm,
                        [&](Json& document) { return appendPortForwardEntry(document, forward); });
}

VMMutationPayload handleRemovePortForward(const LibraryContext& context, const std::string& selector,
                                          const std::string& forwardSelector) {
    return editForwards(context, context.resolve(selector),
                        [&](Json& document) { return removePortForwardEntries(document, forwardSelector); });
}

}  // namespace corvane::service
