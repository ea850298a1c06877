// A library for the dashboard's model tests: records, locations and a
// service status set directly, nothing sent anywhere.
#pragma once

#include <array>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "platform/foundation/user_defaults.h"

namespace corvane::app::dashboard_testing {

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

class DashboardLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        library = std::make_unique<VMLibrary>(std::move(environment));
    }
    platform::UserDefaults defaults{"com.halvorn.corvane.dashboard-test"};
    std::unique_ptr<VMLibrary> library;
};

}  // namespace corvane::app::dashboard_testing
