// Cleaning the configuration of a VM bundle imported from another Mac: a
// bundle naming files outside itself is refused; folders, disk images and
// USB devices of the other Mac are dropped, network exposure the user here
// never chose is narrowed to this Mac, and account names this service
// wouldn't accept are fixed or dropped. Works on the raw document, so it
// also cleans one that wouldn't decode, and leaves every other key as it is.
#pragma once

#include <string>
#include <vector>

#include "base/coding_fwd.h"

namespace corvane::service {

// Changes the document in place and returns one warning per change, in a
// fixed order; empty when nothing changed. Throws ServiceError usage "This
// bundle's config names a file outside the bundle (<name>), so Corvane
// won't import it." before changing anything.
std::vector<std::string> sanitizeImportedConfig(Json& document);

}  // namespace corvane::service
