/*
 * Builds the service's errors: the constructor hands domain, code and text to platform::Error, and
 * each factory goes through it, so kind() can cast the stored code back.
 */
#include "service/core/service_error.h"

#include <utility>

namespace corvane::service {

ServiceError::ServiceError(ServiceErrorCode code, std::string text)
    : platform::Error(std::string(kServiceErrorDomain), static_cast<long>(code), std::move(text)) {}

ServiceError ServiceError::usage(std::string text) {
    return ServiceError(ServiceErrorCode::usage, std::move(text));
}
ServiceError ServiceError::socket(std::string text) {
    return ServiceError(ServiceErrorCode::socket, std::move(text));
}
ServiceError ServiceError::notFound(std::string text) {
    return ServiceError(ServiceErrorCode::notFound, std::move(text));
}
// Takes no text, so its callers all report the same message.
ServiceError ServiceError::invalidRequest() {
    return ServiceError(ServiceErrorCode::invalidRequest, "Invalid control service request.");
}

}  // namespace corvane::service
