// The runtime's own errors: one case per kind of refusal, each with the
// sentence the user reads. Thrown as platform errors of their own domain, so
// they travel in error chains like any other.
#pragma once

#include <string>
#include <string_view>

#include "base/uuid.h"
#include "platform/foundation/error.h"

namespace corvane::runtime {

enum class VMErrorCode : long {
    vmNotFound = 1,
    alreadyRunning,
    notRunning,
    restoreFailed,
    unsupportedHost,
    invalidConfig,
    underlying,
    sessionLocked,
    busy,
    serviceFailed,
    noSuspendState,
    noSnapshot,
    macOSGuestNotYetSupported,
};
inline constexpr std::string_view kVMErrorDomain = "com.halvorn.corvane.VMError";
constexpr std::string_view errorDomain(VMErrorCode) { return kVMErrorDomain; }

class VMError : public platform::Error {
public:
    static VMError vmNotFound(const UUID& id);
    static VMError alreadyRunning(const std::string& name);
    static VMError notRunning(const std::string& what);
    static VMError invalidConfig(const std::string& text);
    static VMError busy(const std::string& sentence);
    static VMError serviceFailed(const std::string& sentence);
    static VMError unsupportedHost(const std::string& sentence);
    // The wrapped error's description, with the error as its cause.
    static VMError underlying(const platform::Error& error);
    static VMError restoreFailed(const platform::Error& error);
    static VMError sessionLocked(const std::string& reason);
    static VMError noSuspendState();
    static VMError noSnapshot();
    static VMError macOSGuestNotYetSupported();

private:
    VMError(VMErrorCode code, std::string description, Details details = {});
};

}  // namespace corvane::runtime
