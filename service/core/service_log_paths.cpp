/*
 * Derives the logs folder from the support directory, but asks the log itself for its file's path.
 */
#include "service/core/service_log_paths.h"

#include "platform/foundation/folders.h"
#include "service/core/rotating_file_log.h"

namespace corvane::service {

std::filesystem::path serviceLogsFolderURL() { return platform::corvaneSupportDirectory() / "logs"; }

std::filesystem::path serviceLogURL() { return serviceLog().fileURL(); }

}  // namespace corvane::service
