// The vmnet stand-in's side of the network fabric: asks the fabric's daemon
// for a network's bridge and for its VM ports' taps.
#include "platform/vmnet/fabric_protocol.h"
#include "platform/vmnet/vmnet.h"

namespace corvane::vmnet {

bool fabricAvailable() { return false; }

const std::string& fabricUnavailableReason()
{
    static const std::string reason = "The network fabric isn't part of this build, so networks carry no packets.";
    return reason;
}

PortTapOpening Network::openPortTap(const std::string&)
{
    return {nullptr, fabricUnavailableReason()};
}

}  // namespace corvane::vmnet
