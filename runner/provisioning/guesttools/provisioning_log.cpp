#include "runner/provisioning/guesttools/provisioning_log.h"

namespace corvane::provisioning {

void controlPlaneLog(std::string_view message) {
    platform::systemLog(kLogSubsystem, kRuntimeCategory, platform::LogLevel::info, message);
}

void runtimeWarning(std::string_view message) {
    platform::systemLog(kLogSubsystem, kRuntimeCategory, platform::LogLevel::error, message);
}

}  // namespace corvane::provisioning
