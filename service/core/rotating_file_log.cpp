/*
 * The log is created once, thread-safely, and never destroyed, so code running at exit can still
 * write to it.
 */
#include "service/core/rotating_file_log.h"

namespace corvane::service {

RotatingFileLog& serviceLog() {
    static RotatingFileLog* const log = new RotatingFileLog("CorvaneService.log");
    return *log;
}

void logService(std::string_view message) { serviceLog().write("[Service]", message); }

}  // namespace corvane::service
