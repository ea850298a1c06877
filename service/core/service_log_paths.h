// Where the service's own log lies. The status request reports the file's
// path; the runners' and installers' logs, and their clean-up, share its
// folder.
#pragma once

#include <filesystem>

namespace corvane::service {

// "<Application Support>/Corvane/logs".
std::filesystem::path serviceLogsFolderURL();

// "<Application Support>/Corvane/logs/CorvaneService.log", the file the
// service log (serviceLog()) writes.
std::filesystem::path serviceLogURL();

}  // namespace corvane::service
