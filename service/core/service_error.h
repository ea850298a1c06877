// The service's own error: what the entry, the stores and the request
// handlers throw. Across the control protocol only its text travels (the
// response's `error`), so the text is the whole message for the user.
#pragma once

#include <string>
#include <string_view>

#include "platform/foundation/error.h"

namespace corvane::service {

inline constexpr std::string_view kServiceErrorDomain = "com.halvorn.corvane.service.ServiceError";

enum class ServiceErrorCode : long {
    usage = 1,           // misuse of the command line
    socket = 2,          // a transport failed (XPC client, runner control socket)
    notFound = 3,        // a missing object
    invalidRequest = 4,  // a request the service can't read
};
constexpr std::string_view errorDomain(ServiceErrorCode) { return kServiceErrorDomain; }

class ServiceError : public platform::Error {
public:
    ServiceError(ServiceErrorCode code, std::string text);

    ServiceErrorCode kind() const noexcept { return static_cast<ServiceErrorCode>(code()); }

    static ServiceError usage(std::string text);
    static ServiceError socket(std::string text);
    static ServiceError notFound(std::string text);
    // "Invalid control service request."
    static ServiceError invalidRequest();
};

}  // namespace corvane::service
