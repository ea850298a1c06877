// Adding and removing a VM's host-to-guest port forwards. Both edit the raw
// document, so a forward is stored exactly as the client sent it, answer
// with the whole new list, and hand that list to a running VM's runner
// right after the write.
#pragma once

#include <string>

#include "protocol/payloads/vm_payloads.h"

namespace corvane::service {

struct LibraryContext;

// addPortForward: `forwardJSON` must be one JSON object (else the parser's
// error, or "Invalid control service request."); state "updated".
VMMutationPayload handleAddPortForward(const LibraryContext& context, const std::string& selector,
                                       const std::string& forwardJSON);

// removePortForward: drops every forward whose id is the selector or whose
// host port in decimal is; "No matching port forward found." when none.
VMMutationPayload handleRemovePortForward(const LibraryContext& context, const std::string& selector,
                                          const std::string& forwardSelector);

}  // namespace corvane::service
