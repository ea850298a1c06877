/*
 * Builds the runner's errors on the platform's error type: the kind doubles as the numeric code
 * under one shared domain.
 */
#include "runner/process/runner_error.h"

#include <cstring>

namespace corvane::runner {

RunnerError::RunnerError(Kind kind, std::string message)
    : platform::Error(std::string(kRunnerErrorDomain), static_cast<long>(kind), std::move(message)), kind_(kind) {}

RunnerError socketSystemError(std::string_view prefix, int errnoValue) {
    return RunnerError::socket(std::string(prefix) + std::strerror(errnoValue));
}

}  // namespace corvane::runner
