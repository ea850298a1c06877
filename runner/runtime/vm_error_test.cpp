/*
 * Pins the exact texts of the runtime's errors, along with their domain and codes. A table holds
 * one row per factory call with the result expected from it, and a single loop checks them all, so
 * a changed wording has to be changed here too.
 */
#include "runner/runtime/vm_error.h"

#include <gtest/gtest.h>

namespace corvane::runtime {
namespace {

// One row: the error as its factory made it, and what it must carry. The label only serves to name
// the row in a failure.
struct Case {
    const char* label;
    VMError error;
    VMErrorCode code;
    std::string description;
};

TEST(VMErrorTexts, EveryCaseSaysWhatTheUserReads) {
    // The two shapes that restoreFailed treats differently: this one has an empty domain and no
    // failure reason, so neither the bracket nor the dash may appear in the sentence.
    const platform::Error bare("", 3, "The operation couldn't be completed.");
    const platform::Error restore("VZErrorDomain", 10002, "The virtual machine failed to restore.",
                                  {.failureReason = "The saved file is damaged."});
    // A new VMErrorCode needs a row here, as nothing else ties this table to the enum. The id is
    // written in lower case and expected in upper case, which is how UUID prints it. The
    // underlying row reuses the restore error to show that only its description is taken, not its
    // reason.
    const Case cases[] = {
        {"a VM that isn't known", VMError::vmNotFound(*UUID::parse("6f1c2a3b-4d5e-4f60-8172-93a4b5c6d7e8")),
         VMErrorCode::vmNotFound, "Virtual machine 6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8 not found."},
        {"already running", VMError::alreadyRunning("Work VM"), VMErrorCode::alreadyRunning,
         "Work VM is already running."},
        {"not running", VMError::notRunning("Work VM"), VMErrorCode::notRunning, "Work VM is not running."},
        {"restore without domain or reason", VMError::restoreFailed(bare), VMErrorCode::restoreFailed,
         "Couldn't restore the saved memory state: The operation couldn't be completed.. The saved state was kept. "
         "Try again, or use Discard Saved State in the VM's Overview to cold-boot from the current disk."},
        {"restore with domain and reason", VMError::restoreFailed(restore), VMErrorCode::restoreFailed,
         "Couldn't restore the saved memory state: The virtual machine failed to restore. [VZErrorDomain #10002] "
         "\u2014 The saved file is damaged.. The saved state was kept. Try again, or use Discard Saved State in "
         "the VM's Overview to cold-boot from the current disk."},
        {"unsupported host", VMError::unsupportedHost("This Mac can't run VMs."), VMErrorCode::unsupportedHost,
         "This Mac can't run VMs."},
        {"invalid configuration", VMError::invalidConfig("No boot disk."), VMErrorCode::invalidConfig,
         "Invalid configuration: No boot disk."},
        {"underlying", VMError::underlying(restore), VMErrorCode::underlying,
         "The virtual machine failed to restore."},
        {"session locked", VMError::sessionLocked("The screen is locked"), VMErrorCode::sessionLocked,
         "The screen is locked. macOS only restores a saved session while you're logged in at the Mac and it's "
         "unlocked. Unlock it (or connect with Screen Sharing) and resume again; the saved session is intact."},
        {"busy", VMError::busy("Work VM is taking a snapshot."), VMErrorCode::busy, "Work VM is taking a snapshot."},
        {"service failed", VMError::serviceFailed("The service didn't answer."), VMErrorCode::serviceFailed,
         "The service didn't answer."},
        {"no suspend state", VMError::noSuspendState(), VMErrorCode::noSuspendState,
         "No saved suspend state for this VM."},
        {"no snapshot", VMError::noSnapshot(), VMErrorCode::noSnapshot, "Snapshot not found."},
        {"macOS guest", VMError::macOSGuestNotYetSupported(), VMErrorCode::macOSGuestNotYetSupported,
         "Installing macOS guests requires an IPSW \u2014 see Create VM."},
    };
    for (const Case& c : cases) {
        // The rows share the expectations below, so without the label a failure wouldn't tell
        // which row it came from.
        SCOPED_TRACE(c.label);
        // EXPECT rather than ASSERT: a wrong row doesn't stop the loop, and one run lists all that
        // differ.
        EXPECT_EQ(c.error.localizedDescription(), c.description);
        EXPECT_EQ(c.error.domain(), kVMErrorDomain);
        EXPECT_TRUE(c.error.is(c.code));
    }
}

}  // namespace
}  // namespace corvane::runtime
