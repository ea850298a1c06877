// The service's own log, "CorvaneService.log", on the host programs' rotating
// text log.
#pragma once

#include <string_view>

#include "platform/foundation/rotating_file_log.h"

namespace corvane::service {

using platform::kMaxLogBytes;
using platform::RotatingFileLog;

// The service's shared log, "CorvaneService.log", made on first use.
RotatingFileLog& serviceLog();

// serviceLog().write("[Service]", message).
void logService(std::string_view message);

}  // namespace corvane::service
