// What the simulated host and guest are like. Each is read from an optional
// JSON file under the system root, so that a runner started from outside a
// test can be steered, and can be set in-process (vz_testing.h), which wins.
// On a real install the files are absent and the defaults hold.
//
//   var/db/corvane-vz/host.json
//   var/db/corvane-vz/guests/<vm-id>.json, else guests/default.json
//
// Keys are those of the fields below; durations are seconds (numbers),
// errors are {"domain", "code", "description", "failureReason",
// "recoverySuggestion", "underlying": [error, ...]}. The files are read at
// every query; a damaged file counts as absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/vz/configuration.h"

namespace corvane::vz {

struct HostProfile {
    long minimumCPUCount = 1;
    long maximumCPUCount = 8;
    std::uint64_t minimumMemorySize = 128ull * 1024 * 1024;
    std::uint64_t maximumMemorySize = 64ull * 1024 * 1024 * 1024;
    bool nestedVirtualizationSupported = false;
    RosettaAvailability rosetta = RosettaAvailability::notSupported;  // "notSupported" | "notInstalled" | "installed"
    bool saveRestoreSupported = true;
    std::string saveRestoreUnsupportedReason = "Saving and restoring virtual machines isn't supported on this Mac.";
    // None: the kernel's non-loopback interfaces.
    std::optional<std::vector<BridgedNetworkInterface>> bridgeableInterfaces;  // [{"identifier", "name"}]
    std::vector<std::string> unsupportedHardwareModels;
    // What the query for the newest supported macOS restore image answers:
    // "latestRestoreImage" {"url", "version" ("15.3.1"), "build"}, else
    // "latestRestoreImageError"; with neither the query never answers.
    struct LatestRestoreImage {
        std::string url;
        std::string version;
        std::string build;
    };
    std::optional<LatestRestoreImage> latestRestoreImage;
    std::optional<platform::Error> latestRestoreImageError;
};

using Seconds = std::chrono::duration<double>;

// A guest that really runs in qemu-system-aarch64 (TCG). Without a kernel the
// machine boots as a computer does: edk2's arm64 firmware from read-only
// flash, with the machine's own EFI variable store as the second flash,
// finds a boot loader on the machine's disks (the boot disk first, then an
// installer disc). With a kernel (and an initramfs) qemu boots that kernel
// directly.
struct QEMUGuest {
    std::string kernel;                        // "kernel" (none: boot through the firmware)
    std::string initramfs;                     // "initramfs"
    std::optional<std::string> commandLine;    // "commandLine"
    std::string cpuModel = "cortex-a57";       // "cpuModel"
    // "readyLine": a line of the guest's serial console that begins with
    // this says its agent is about to answer (tests wait for it; the machine
    // runs as soon as qemu does).
    std::string readyLine = "Corvane test guest ready";
    Seconds bootDeadline{60};                  // "bootDeadlineSeconds": how long tests wait for that line
    std::string program = "qemu-system-aarch64";  // "qemu": a name looked up in PATH, or a path
    // The firmware (Debian's qemu-efi-aarch64): its code, and its empty
    // variable store and the one with the default Secure Boot keys enrolled,
    // which a machine's store starts from.
    std::string firmware = "/usr/share/AAVMF/AAVMF_CODE.fd";                   // "firmware"
    std::string firmwareVariables = "/usr/share/AAVMF/AAVMF_VARS.fd";          // "firmwareVariables"
    std::string firmwareSecureBootVariables = "/usr/share/AAVMF/AAVMF_VARS.ms.fd";  // "firmwareSecureBootVariables"
};

struct GuestProfile {
    // "engine": "qemu" runs the guest in QEMU (Linux configurations only);
    // absent or "simulated": the simulated guest below. A machine without
    // any profile (no file, none set in-process) runs in QEMU.
    std::optional<QEMUGuest> qemu;
    Seconds bootTime{0.2};                    // "bootSeconds"
    bool obeysPowerButton = true;             // "obeysPowerButton"
    Seconds powerButtonDelay{0.5};            // "powerButtonSeconds"
    std::optional<Seconds> shutdownAfter;     // "shutdownAfterSeconds": stops by itself after running that long
    std::optional<Seconds> crashAfter;        // "crashAfterSeconds": stops with `crashError`
    std::optional<platform::Error> crashError;  // "crashError" (default: VZ internal error)
    // "flapAfterRestore": after a restore and resume, alternates paused and
    // running this many times, `flapInterval` apart, then runs steadily.
    int flapAfterRestore = 0;
    Seconds flapInterval{0.1};                // "flapSeconds"
    // "stopWithErrorAfterRestore": after a restore and resume, stops with
    // this error once `crashAfter` (or 0.1 s) has passed.
    std::optional<platform::Error> stopWithErrorAfterRestore;
    std::string banner = "Corvane simulated guest ready.";  // one line on the serial port at boot
    bool echo = true;                          // echoes serial input
    // "agentCommand": started when the guest boots, with the machine's vsock
    // endpoint folder as last argument; stopped (SIGTERM) when it stops.
    std::vector<std::string> agentCommand;
    // "faults": operation name → the error that operation fails with, every time.
    std::map<std::string, platform::Error> faults;
    // "latencySeconds": operation name → extra time before it completes.
    std::map<std::string, Seconds> latency;
};

// The host profile in force: the in-process one, else host.json, else defaults.
HostProfile hostProfile();
// The guest profile for a VM: the in-process one (for this id, else for
// all), else its file, else default.json, else the QEMU engine's defaults
// (a Linux machine boots through the firmware from its disks).
GuestProfile guestProfile(const std::string& vmID);

// Reading and writing the profiles' JSON (for tools that write profile
// files for a runner started from outside). Reading throws a platform
// error (coding domain) for a document that doesn't read.
HostProfile decodeHostProfile(const std::string& json);
GuestProfile decodeGuestProfile(const std::string& json);
std::string encodeGuestProfile(const GuestProfile& profile);

// Errors as the profiles write them.
platform::Error decodeProfileError(const std::string& json);
std::string encodeProfileError(const platform::Error& error);

}  // namespace corvane::vz
