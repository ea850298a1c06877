// The records of the service, library, lifecycle, guest, device, task and
// port-forward cases.
#include "base/field_table.h"
#include "protocol/requests/corvane_request.h"

namespace corvane::requests {

// ----- Service, library and VM lifecycle -------------------------------------

CORVANE_DEFINE_RECORD(Shutdown, field("restart", &Shutdown::restart))

CORVANE_DEFINE_RECORD(Library, field("includeSnapshots", &Library::includeSnapshots))

CORVANE_DEFINE_RECORD(Start,
    field("selector", &Start::selector),
    field("headless", &Start::headless),
    field("recovery", &Start::recovery))

// ----- Guest and devices of a running VM -------------------------------------

CORVANE_DEFINE_RECORD(TransferFiles,
    field("selector", &TransferFiles::selector),
    field("paths", &TransferFiles::paths),
    field("operationID", &TransferFiles::operationID))

CORVANE_DEFINE_RECORD(AttachUSBMassStorage,
    field("selector", &AttachUSBMassStorage::selector),
    field("path", &AttachUSBMassStorage::path))

CORVANE_DEFINE_RECORD(DetachUSB,
    field("selector", &DetachUSB::selector),
    field("uuid", &DetachUSB::uuid))

CORVANE_DEFINE_RECORD(SetNetworkAttachment,
    field("selector", &SetNetworkAttachment::selector),
    field("nicIndex", &SetNetworkAttachment::nicIndex),
    field("mode", &SetNetworkAttachment::mode),
    field("bridgedInterface", &SetNetworkAttachment::bridgedInterface),
    field("networkID", &SetNetworkAttachment::networkID))

CORVANE_DEFINE_RECORD(SetMemoryBalloonTarget,
    field("selector", &SetMemoryBalloonTarget::selector),
    field("targetMemoryMB", &SetMemoryBalloonTarget::targetMemoryMB))

// ----- Tasks and durable operations ------------------------------------------

CORVANE_DEFINE_RECORD(RecordActivity,
    field("kind", &RecordActivity::kind),
    field("title", &RecordActivity::title),
    field("detail", &RecordActivity::detail),
    field("vmID", &RecordActivity::vmID),
    field("vmName", &RecordActivity::vmName),
    field("failed", &RecordActivity::failed))

CORVANE_DEFINE_RECORD(ListOperations, field("selector", &ListOperations::selector))

CORVANE_DEFINE_RECORD(ActivityHistory,
    field("query", &ActivityHistory::query),
    field("since", &ActivityHistory::since),
    field("until", &ActivityHistory::until),
    field("kinds", &ActivityHistory::kinds),
    field("states", &ActivityHistory::states),
    field("limit", &ActivityHistory::limit))

// ----- Port forwards of a VM -------------------------------------------------

CORVANE_DEFINE_RECORD(AddPortForward,
    field("selector", &AddPortForward::selector),
    field("forwardJSON", &AddPortForward::forwardJSON))

CORVANE_DEFINE_RECORD(RemovePortForward,
    field("selector", &RemovePortForward::selector),
    field("forwardSelector", &RemovePortForward::forwardSelector))

}  // namespace corvane::requests
