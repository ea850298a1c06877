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

// A guest that really runs: the QEMU engine boots a Linux kernel under
// qemu-system-aarch64 (TCG). Empty paths mean the installed tree's test guest
// (Contents/SharedSupport/CorvaneTestGuest of the runner bundle).
struct QEMUGuest {
    std::string kernel;                        // "kernel"
    std::string initramfs;                     // "initramfs"
    std::optional<std::string> commandLine;    // "commandLine" (default: the test guest's cmdline file)
    std::string cpuModel = "cortex-a57";       // "cpuModel"
    // "readyLine": the start completes once the guest prints a line that
    // begins with this on its serial console.
    std::string readyLine = "Corvane test guest ready";
    Seconds bootDeadline{60};                  // "bootDeadlineSeconds"
    std::string program = "qemu-system-aarch64";  // "qemu": a name looked up in PATH, or a path
};

struct GuestProfile {
    // "engine": "qemu" runs the guest in QEMU (Linux configurations only);
    // absent or "simulated": the simulated guest below.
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
// all), else its file, else default.json, else defaults.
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
