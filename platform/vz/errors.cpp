/*
 * Builds the errors that a virtual machine's callers see and recognises two kinds of line on the
 * firmware's console. The error builders all end in vzError, which puts them in one domain; they
 * add a sentence for the user, a recovery suggestion and, where there is one, the underlying
 * cause. The console readers look at one line per call. Nothing here keeps state between calls, so
 * the functions can be called in any order.
 */
#include "platform/vz/errors.h"

#include <sys/wait.h>

#include <cctype>
#include <cerrno>

#include "platform/diskimages/disk_image.h"

namespace corvane::vz {

platform::Error vzError(VZErrorCode code, std::string description, platform::Error::Details details)
{
    return platform::Error(std::string(kVZErrorDomain), static_cast<long>(code), std::move(description),
                           std::move(details));
}

// The operation has to be a bare verb, since it lands in the middle of the sentence: "start" and
// "running" give "The virtual machine can't start in its current state (running)."
platform::Error invalidStateError(std::string_view operation, std::string_view stateName)
{
    return vzError(VZErrorCode::invalidVirtualMachineStateTransition,
                   "The virtual machine can't " + std::string(operation) + " in its current state (" +
                       std::string(stateName) + ").",
                   {.recoverySuggestion = "Wait until the virtual machine has finished its current operation, "
                                          "then try again."});
}

platform::Error outOfDiskSpaceError()
{
    return vzError(VZErrorCode::outOfDiskSpace, "The disk is full.",
                   {.recoverySuggestion = "Free up space on the disk that holds the virtual machine, then try again.",
                    .underlyingErrors = {platform::Error::posix(ENOSPC, "The disk is full.")}});
}

// Takes the raw status that waitpid fills in for an ended process, not an exit code: on Linux
// `exit 3` arrives as 768, and WEXITSTATUS turns it into 3.
std::string qemuEndReason(int waitStatus, std::string_view lastLines)
{
    std::string reason = WIFSIGNALED(waitStatus) ? "qemu was ended by signal " + std::to_string(WTERMSIG(waitStatus))
                                                 : "qemu exited with status " + std::to_string(WEXITSTATUS(waitStatus));
    if (!lastLines.empty()) {
        reason += "; it said: ";
        reason += lastLines;
    }
    // What qemu said may already end in a full stop, so one is added only where it's missing. The
    // reason is never empty here, so back() has a character to read.
    if (reason.back() != '.') reason += '.';
    return reason;
}

platform::Error diskImageOpenError(const std::string& file, const platform::Error& error)
{
    using Code = platform::DiskImageErrorCode;
    std::string name = file;
    if (name.empty()) {
        // The image layer's sentences name the file in curly quotes.
        const std::string text = error.localizedDescription();
        const auto open = text.find("\u201c"), close = text.find("\u201d");
        // Each curly quote takes three bytes in UTF-8. With the opening quote at 0 and the closing
        // one at 8, the name is the 5 bytes from offset 3. Without such a pair the name stays
        // empty.
        if (open != std::string::npos && close != std::string::npos && close > open) name = text.substr(open + 3, close - open - 3);
    }
    if (error.is(Code::damaged) || error.is(Code::notAnImage)) {
        // The image layer's sentence names the damage after "is damaged: ".
        std::string what = "it doesn't begin with a Corvane disk image's header";
        const std::string text = error.localizedDescription();
        constexpr std::string_view marker = "is damaged: ";
        // A file that isn't an image keeps the default wording, and so does a damaged one whose
        // sentence lacks the marker.
        if (const auto at = text.find(marker); error.is(Code::damaged) && at != std::string::npos) {
            // The sentence built below adds its own full stop, so those at the end are dropped
            // here.
            what = text.substr(at + marker.size());
            while (!what.empty() && what.back() == '.') what.pop_back();
        }
        return vzError(VZErrorCode::invalidDiskImage, "The disk image \"" + name + "\" is damaged: " + what + ".",
                       {.recoverySuggestion = "Revert the virtual machine to a snapshot, or restore the disk image from a "
                                              "copy, then start it again.",
                        .underlyingErrors = {error}});
    }
    return vzError(VZErrorCode::invalidDiskImage, "The disk image \"" + name + "\" couldn't be opened.",
                   {.recoverySuggestion = "Check that the disk image exists and can be read, then try again.",
                    .underlyingErrors = {error}});
}

bool firmwareStartedBootOption(std::string_view line)
{
    // The firmware's screen clearing may stand before it on the line.
    const auto at = line.find("BdsDxe: starting Boot");
    if (at == std::string_view::npos) return false;
    line.remove_prefix(at + std::string_view("BdsDxe: starting Boot").size());
    // The option's number: four hexadecimal digits.
    if (line.size() < 4) return false;
    // The cast matters because isxdigit is undefined for negative values, which a plain char can
    // hold for console bytes above 127.
    for (std::size_t i = 0; i < 4; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return false;
    return true;
}

// Trailing carriage returns and spaces go first, because the denial has to be the very end of the
// line to match. Other load failures return nothing.
std::optional<platform::Error> firmwareBootRefusal(std::string_view line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    constexpr std::string_view prefix = "BdsDxe: failed to load ", denied = ": Access Denied";
    // The firmware's screen clearing may stand before it on the line.
    const auto at = line.find(prefix);
    if (at == std::string_view::npos || !line.ends_with(denied)) return std::nullopt;
    line.remove_prefix(at);
    // The boot option's name, in quotes after its number.
    std::string option;
    // The option carries its own leading space and brackets, so the sentence still reads well when
    // the line has no quoted name.
    if (const auto open = line.find('"'); open != std::string_view::npos) {
        if (const auto close = line.find('"', open + 1); close != std::string_view::npos)
            option = " (\"" + std::string(line.substr(open + 1, close - open - 1)) + "\")";
    }
    return vzError(VZErrorCode::internalError,
                   "The guest didn't boot: Secure Boot refused its boot loader" + option +
                       ", which no key the firmware trusts has signed.",
                   {.failureReason = std::string(line),
                    .recoverySuggestion = "Turn Secure Boot off in the virtual machine's settings, or install a boot loader "
                                          "signed for Secure Boot, then start it again."});
}

}  // namespace corvane::vz
