// What this machine has to give its virtual machines: processors and memory.
// Read from /proc and sysconf; tests point the layer at a folder standing in
// for /proc.
#pragma once

#include <cstdint>
#include <filesystem>

namespace corvane::hostinfo {

// The processors the system has online (at least 1).
std::uint32_t processorCount();

// The machine's physical memory in bytes: MemTotal of /proc/meminfo, or
// pages × page size when that file can't be read.
std::uint64_t physicalMemoryBytes();

// The folder read as /proc (a test's stand-in, else /proc).
std::filesystem::path procRoot();

namespace host_resources_testing {
// Reads /proc from this folder instead (empty: the real /proc).
void setProcRoot(std::filesystem::path root);
// Replaces processorCount's answer (0: the real one).
void setProcessorCountOverride(std::uint32_t count);
}  // namespace host_resources_testing

}  // namespace corvane::hostinfo
