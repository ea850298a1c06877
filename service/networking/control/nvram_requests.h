// The NVRAM requests of a stopped macOS VM: nvramVariables and
// setNVRAMVariable. The private calls that reach the variables can hang or
// crash, so the service makes them only in a child of its own executable
// ("nvram-op" mode), killed after 30 s; a change works on a copy of aux.bin
// that replaces it only when the child succeeded. A child that crashes turns
// NVRAM access off until the system version changes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/payloads/nvram_firewall_payloads.h"
#include "service/library/library_context.h"

namespace corvane::service {

class DispatchTable;

inline constexpr std::string_view kNVRAMWorkingCopyName = "aux.bin.nvram-edit";

// Names in the platform's standard order: without regard to case, runs of
// digits compared as numbers (a9 before a10).
bool nvramNameLess(std::string_view a, std::string_view b);

class NVRAMRequests {
public:
    // `serviceExecutable`: the CorvaneService the child runs.
    NVRAMRequests(LibraryContext context, std::filesystem::path serviceExecutable);

    NVRAMVariablesPayload variables(const std::string& vmID) const;
    // An absent value removes the variable.
    NVRAMVariablesPayload setVariable(const std::string& vmID, const std::string& name,
                                      const std::optional<std::string>& value) const;

    // aux.bin of a stopped macOS VM, or the refusal.
    std::filesystem::path requireStorage(const VMItem& vm) const;
    // One child: "nvram-op" then the arguments (the storage path, the
    // operation and its operands). Two arguments make a read, more a change.
    std::vector<NVRAMVariable> runOp(const std::vector<std::string>& arguments) const;

private:
    LibraryContext context_;
    std::filesystem::path executable_;
};

// The CorvaneService beside the running executable.
std::filesystem::path nvramChildExecutable();

// The nvramVariables and setNVRAMVariable handlers, over the serving
// server's store and install check.
void installNVRAMHandlers(DispatchTable& table);

}  // namespace corvane::service
