// Small builders of storage-location folders for the scan and measurement
// tests: bundles with a written configuration, files of a given length.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "models/config/vm_config.h"

namespace corvane::app::testing {

inline void writeText(const std::filesystem::path& file, const std::string& text)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A file of `length` bytes holding data only in its first `written` bytes
// (the rest a hole).
inline void writeSparse(const std::filesystem::path& file, std::int64_t length, std::int64_t written = 0)
{
    std::filesystem::create_directories(file.parent_path());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string data(static_cast<std::size_t>(written), 'd');
    if (written > 0) {
        ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    ASSERT_EQ(::ftruncate(fd, length), 0);
    ::fsync(fd);
    ::close(fd);
}

inline VMConfig bundleConfig(const std::string& name, bool isTemplate = false)
{
    VMConfig config;
    config.id = UUID::random();
    config.name = name;
    config.isTemplate = isTemplate;
    return config;
}

inline std::filesystem::path writeBundle(const std::filesystem::path& bundle, const VMConfig& config)
{
    std::filesystem::create_directories(bundle);
    writeText(bundle / "config.json", writeVMConfigJSON(config));
    return bundle;
}

}  // namespace corvane::app::testing
