/*
 * Builds the runtime's errors: every factory pairs a code with its sentence and goes through the
 * one constructor, which stamps the shared domain. Some factories take a whole sentence and pass
 * it on, others take a name or fragment and finish the sentence here, so the argument must fit the
 * factory. The two that take another platform error keep it as an underlying error, so its own
 * domain and code can still be looked up.
 */
#include "runner/runtime/vm_error.h"

namespace corvane::runtime {

VMError::VMError(VMErrorCode code, std::string description, Details details)
    : platform::Error(std::string(kVMErrorDomain), static_cast<long>(code), std::move(description),
                      std::move(details)) {}

VMError VMError::vmNotFound(const UUID& id) {
    // Written in order rather than a literal put before the temporary id
    // text, whose in-place move GCC 12 can take for an overflowing copy.
    std::string sentence = "Virtual machine ";
    sentence += id.string();
    sentence += " not found.";
    return {VMErrorCode::vmNotFound, std::move(sentence)};
}
VMError VMError::alreadyRunning(const std::string& name) {
    return {VMErrorCode::alreadyRunning, name + " is already running."};
}
// The subject needn't be a name: requireHandle knows only an id and passes plain "VM", which reads
// "VM is not running."
VMError VMError::notRunning(const std::string& what) {
    return {VMErrorCode::notRunning, what + " is not running."};
}
VMError VMError::invalidConfig(const std::string& text) {
    return {VMErrorCode::invalidConfig, "Invalid configuration: " + text};
}
VMError VMError::busy(const std::string& sentence) { return {VMErrorCode::busy, sentence}; }
VMError VMError::serviceFailed(const std::string& sentence) {
    return {VMErrorCode::serviceFailed, sentence};
}
VMError VMError::unsupportedHost(const std::string& sentence) {
    return {VMErrorCode::unsupportedHost, sentence};
}
VMError VMError::underlying(const platform::Error& error) {
    return {VMErrorCode::underlying, error.localizedDescription(), {.underlyingErrors = {error}}};
}
VMError VMError::restoreFailed(const platform::Error& error) {
    std::string detail = error.localizedDescription();
    // Without a domain the code says nothing, and the bracket would read " [ #3]", so both are
    // left out. With one, domain "VZErrorDomain" and code 10002 add " [VZErrorDomain #10002]"
    // after the description.
    if (!error.domain().empty())
        detail += " [" + error.domain() + " #" + std::to_string(error.code()) + "]";
    if (error.failureReason()) detail += " \u2014 " + *error.failureReason();
    return {VMErrorCode::restoreFailed,
            "Couldn't restore the saved memory state: " + detail +
                ". The saved state was kept. Try again, or use Discard Saved State in the VM's "
                "Overview to cold-boot from the current disk.",
            {.underlyingErrors = {error}}};
}
// The reason comes without its full stop, since one is added here: start() passes on the text of
// checkConsoleSession as it is.
VMError VMError::sessionLocked(const std::string& reason) {
    return {VMErrorCode::sessionLocked,
            reason +
                ". macOS only restores a saved session while you're logged in at the Mac and it's "
                "unlocked. Unlock it (or connect with Screen Sharing) and resume again; the saved "
                "session is intact."};
}
VMError VMError::noSuspendState() {
    return {VMErrorCode::noSuspendState, "No saved suspend state for this VM."};
}
VMError VMError::noSnapshot() { return {VMErrorCode::noSnapshot, "Snapshot not found."}; }
VMError VMError::macOSGuestNotYetSupported() {
    return {VMErrorCode::macOSGuestNotYetSupported, "Installing macOS guests requires an IPSW \u2014 see Create VM."};
}

}  // namespace corvane::runtime
