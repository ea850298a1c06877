// For the application's model and view tests: a library made with its user
// defaults only (records, locations and a service status are set directly,
// nothing is sent anywhere), and records to fill it with. Each test program
// names the defaults domain its fixtures use; it is removed after each test.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "app/library/library_record.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "platform/foundation/user_defaults.h"
#include "runner/runtime/run_state.h"

namespace corvane::app::library_testing {

// The n-th of a family of fixed ids.
inline UUID idNumber(int n)
{
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = 0x9F;
    bytes[1] = 0x1C;
    bytes[2] = 0x2B;
    bytes[3] = 0x7A;
    bytes[15] = static_cast<std::uint8_t>(n);
    return UUID(bytes);
}

// A stopped-or-given-state VM "VM <n>" (or `name`) of 2 CPUs, 4 GB and 64 GB.
inline LibraryRecord vm(int n, runtime::VMRuntimeState state, std::string name = {})
{
    LibraryRecord record;
    record.config.id = idNumber(n);
    record.config.name = name.empty() ? "VM " + std::to_string(n) : std::move(name);
    record.config.cpuCount = 2;
    record.config.memoryMB = 4096;
    record.config.diskSizeGB = 64;
    record.state = state;
    return record;
}

class LibraryTest : public ::testing::Test {
protected:
    explicit LibraryTest(std::string defaultsDomain = "com.halvorn.corvane.library-test")
        : defaults(std::move(defaultsDomain))
    {
    }
    void SetUp() override
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        library = std::make_unique<VMLibrary>(std::move(environment));
    }
    void TearDown() override { defaults.removeDomain(); }

    platform::UserDefaults defaults;
    std::unique_ptr<VMLibrary> library;
};

}  // namespace corvane::app::library_testing
