#include "models/config/port_forward_config.h"

#include "base/field_table.h"

namespace corvane {

CORVANE_DEFINE_RECORD(PortForwardConfig,
    field("id", &PortForwardConfig::id),
    field("name", &PortForwardConfig::name),
    field("hostAddress", &PortForwardConfig::hostAddress),
    field("hostPort", &PortForwardConfig::hostPort),
    field("guestPort", &PortForwardConfig::guestPort),
    field("enabled", &PortForwardConfig::enabled),
    field("source", &PortForwardConfig::source),
    field("proto", &PortForwardConfig::proto))

}  // namespace corvane
