// The runner's socket folder under the names the runner process still uses.
// The rule and the privacy check themselves live in one place each
// (platform/foundation/run_socket_directory.h and
// runner/provisioning/sockets/private_socket_directory.h); new code includes
// those directly.
#pragma once

#include "platform/foundation/run_socket_directory.h"
#include "runner/provisioning/sockets/private_socket_directory.h"

namespace corvane::runtime {

using platform::runSocketDirectory;
using provisioning::privateSocketDirectory;

}  // namespace corvane::runtime
