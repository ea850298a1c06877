// One VM or template as the library replies show it, and the reply of list;
// the other replies that carry it are in vm_reply_payloads.cpp.
#include "protocol/payloads/vm_payloads.h"

#include "base/field_table.h"

namespace corvane {

CORVANE_DEFINE_RECORD(VMSummaryPayload,
    field("id", &VMSummaryPayload::id),
    field("name", &VMSummaryPayload::name),
    field("os", &VMSummaryPayload::os),
    field("state", &VMSummaryPayload::state),
    field("cpuCount", &VMSummaryPayload::cpuCount),
    field("memoryMB", &VMSummaryPayload::memoryMB),
    field("diskSizeGB", &VMSummaryPayload::diskSizeGB),
    field("bundlePath", &VMSummaryPayload::bundlePath),
    field("portForwards", &VMSummaryPayload::portForwards),
    field("runner", &VMSummaryPayload::runner),
    field("config", &VMSummaryPayload::config),
    field("snapshots", &VMSummaryPayload::snapshots),
    field("isTemplate", &VMSummaryPayload::isTemplate),
    field("provisioning", &VMSummaryPayload::provisioning),
    field("autoForwards", &VMSummaryPayload::autoForwards),
    field("isCloudImage", &VMSummaryPayload::isCloudImage),
    field("restoreFailure", &VMSummaryPayload::restoreFailure),
    field("diskLayers", &VMSummaryPayload::diskLayers),
    field("reclaimableLayerBytes", &VMSummaryPayload::reclaimableLayerBytes))

CORVANE_DEFINE_RECORD(VMListPayload,
    field("vms", &VMListPayload::vms))

}  // namespace corvane
