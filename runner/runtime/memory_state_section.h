// What surrounds the moments a VM's memory state is written or read, or its
// life state changes: a critical section that raises the disk I/O priority
// and declares a latency-critical activity, flushes of written files to the
// storage device, timing lines, the wait for a restored machine to run
// steadily, and the macOS guest's automatic set-up at its start.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/config/vm_config.h"

namespace corvane::vz {
struct MacOSStartOptions;
}

namespace corvane::runtime {

class VMHandle;
enum class LogLevel;

struct MemoryStateCriticalSection {
    std::string label;
    std::uint64_t activity = 0;
    int processIO = -1;  // -1: could not be read
    int threadIO = -1;
};

MemoryStateCriticalSection beginMemoryStateCriticalSection(const std::string& label);
void endMemoryStateCriticalSection(const MemoryStateCriticalSection& section);

// Runs `body` inside a section, which ends also when the body fails.
asio::awaitable<void> withMemoryStateCriticalSection(std::string label,
                                                     std::function<asio::awaitable<void>()> body);

// Before a lifecycle operation: cancels a running guest-agent upload and
// waits (polling every 250 ms, at most 2.5 s) until the agent is idle; the
// operation goes ahead either way.
asio::awaitable<void> cancelTransferBeforeLifecycleOperation(std::shared_ptr<VMHandle> handle);

// Before a memory save: asks a connected agent to flush the guest's file
// systems (3 s at most). Never fails.
asio::awaitable<void> flushGuestBeforeSave(std::shared_ptr<VMHandle> handle);

// Full flush of each file to its storage device (an ordinary sync where
// that fails); files that can't be opened are skipped. Reports nothing.
void fullSyncFiles(const std::vector<std::filesystem::path>& files);

// "<label> took <s.ss>s for <m.m> MB (<rate> MB/s)" at INFO in `category`.
void logTransferTiming(std::string_view category, const std::string& label, const std::filesystem::path& file,
                       double seconds);

// After a restore returned: waits until the machine has run for 0.4 s
// without a break, for at most 45 s. Fails with the machine's stop error
// when it stopped (else VMError invalidConfig), or on the deadline.
asio::awaitable<void> waitForRestoredRunning(std::shared_ptr<VMHandle> handle);

// The macOS guest's automatic set-up account, when the configuration has
// one with a user name. Options the platform refuses become a WARN line and
// the start goes on without them; the password is never logged.
void applyGuestProvisioning(const VMConfig& config, vz::MacOSStartOptions& options);

}  // namespace corvane::runtime
