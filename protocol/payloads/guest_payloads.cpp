/*
 * Ties the guestInfo reply to its wire names. Tools, environment and agent details are optional
 * and can stay unset, whereas the interfaces are a plain list that is empty when none are known.
 */
#include "protocol/payloads/guest_payloads.h"

#include "base/field_table.h"

namespace corvane {

CORVANE_DEFINE_RECORD(VMGuestNetworkPayload,
    field("vmID", &VMGuestNetworkPayload::vmID),
    field("vmName", &VMGuestNetworkPayload::vmName),
    field("state", &VMGuestNetworkPayload::state),
    field("live", &VMGuestNetworkPayload::live),
    field("toolsConnected", &VMGuestNetworkPayload::toolsConnected),
    field("environment", &VMGuestNetworkPayload::environment),
    field("nics", &VMGuestNetworkPayload::nics),
    field("agentBuild", &VMGuestNetworkPayload::agentBuild),
    field("agentOutdated", &VMGuestNetworkPayload::agentOutdated))

}  // namespace corvane
