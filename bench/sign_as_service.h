// Signs the benchmark process as CorvaneService. A benchmark that is both the
// service and its clients then passes the peer checks, and its connections
// carry the pinned requirement as the real ones do.
#pragma once

#include <unistd.h>

#include <string>

#include "platform/security/security.h"
#include "service/core/xpc_control_endpoint.h"

namespace corvane::bench {

// `pid` another process running this benchmark's program (a client of its
// own that it started).
inline void signAsTheService(pid_t pid = ::getpid()) {
    security::SigningInformation signing;
    signing.executable = "/Applications/Corvane.app/Contents/Helpers/CorvaneService";
    signing.installedTree = "/Applications/Corvane.app";
    signing.identifier = "com.halvorn.corvane.service";
    signing.teamIdentifier = std::string(service::makerTeamIdentifier());
    security::security_testing::setSigningInformationOverride(pid, signing);
}

}  // namespace corvane::bench
