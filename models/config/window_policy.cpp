/*
 * Ties the JSON keys of both records to their struct members; no field here has an orDefault, so a
 * present object that lacks a key fails to read, except for the optional port.
 */
#include "models/config/window_policy.h"

#include "base/field_table.h"

namespace corvane {

CORVANE_DEFINE_RECORD(VMWindowPolicy,
    field("closeAction", &VMWindowPolicy::closeAction),
    field("openInSeparateWindowByDefault", &VMWindowPolicy::openInSeparateWindowByDefault),
    field("captureSystemKeys", &VMWindowPolicy::captureSystemKeys),
    field("releaseInputShortcut", &VMWindowPolicy::releaseInputShortcut))

CORVANE_DEFINE_RECORD(RemoteAccessConfig,
    field("reserved", &RemoteAccessConfig::reserved),
    field("noVNCWebSocketEnabled", &RemoteAccessConfig::noVNCWebSocketEnabled),
    field("bindAddress", &RemoteAccessConfig::bindAddress),
    field("port", &RemoteAccessConfig::port))

}  // namespace corvane
