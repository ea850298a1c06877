// The replies of library, of the requests that change one VM and of
// checkStart; the summary of one VM and the reply of list are in
// vm_payloads.cpp, apart, so that neither source's field tables take long to
// compile.
#include "protocol/payloads/vm_payloads.h"

#include "base/field_table.h"

namespace corvane {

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
