// A new, empty VM or template from a whole configuration: a bundle named
// after the VM in a storage location (templates in its "Templates"
// folder) holding an empty ASIF boot disk and config.json, and a finished
// entry in the task history.
//
// The bundle is built in a work folder "<bundle name>.tmp" and enters the
// library by one rename that never replaces anything, so a failure leaves
// nothing in the library and two creations of one name at once end in two
// bundles. Work folders a crash left behind are removed at the next start
// of the service (startup_housekeeping.h).
#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"
#include "protocol/payloads/vm_payloads.h"

namespace corvane::service {

struct LibraryContext;

// createVM: state "created", the VM's id and the bundle's path. Refuses an
// empty name ("createVM requires a name."), a disk size outside 1...16384
// GB ("A disk can be 1 to 16384 GB.") and an id another VM of the library
// has (naming that VM). The configuration is taken as sent otherwise, with
// the boot disk always ASIF and its networks repaired for this Mac.
VMMutationPayload handleCreateVM(const LibraryContext& context, const Bytes& configData,
                                 const std::optional<std::string>& locationID);

// "A disk can be 1 to 16384 GB." unless 1 <= sizeGB <= 16384.
void requireDiskSizeInRange(std::uint64_t sizeGB);

}  // namespace corvane::service
