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

CORVANE_DEFINE_RECORD(LibraryPayload,
    field("vms", &LibraryPayload::vms),
    field("vmRoot", &LibraryPayload::vmRoot),
    field("generatedAt", &LibraryPayload::generatedAt),
    field("durationMS", &LibraryPayload::durationMS),
    field("loadErrors", &LibraryPayload::loadErrors),
    field("skippedCount", &LibraryPayload::skippedCount))

CORVANE_DEFINE_RECORD(VMMutationPayload,
    field("state", &VMMutationPayload::state),
    field("vmID", &VMMutationPayload::vmID),
    field("bundlePath", &VMMutationPayload::bundlePath),
    field("diskID", &VMMutationPayload::diskID),
    field("fileName", &VMMutationPayload::fileName),
    field("newSizeGB", &VMMutationPayload::newSizeGB),
    field("portForwards", &VMMutationPayload::portForwards),
    field("configImpact", &VMMutationPayload::configImpact),
    field("config", &VMMutationPayload::config),
    field("warnings", &VMMutationPayload::warnings))

CORVANE_DEFINE_RECORD(StartPreflightPayload,
    field("vmID", &StartPreflightPayload::vmID),
    field("issues", &StartPreflightPayload::issues))

}  // namespace corvane
