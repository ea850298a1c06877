// What the disk tests share: images made with qemu-img and qemu-io, whole
// files read back, the stand-in diskutil put in the tool table, and one of
// our images filled with given bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/testsupport/temp_home.h"

namespace corvane::service::image_testing {

// Runs qemu-img with the arguments; fails the test when it fails.
void qemuImg(const std::vector<std::string>& arguments);
// Runs qemu-io on a qcow2 image with one command ("write -z 0 64k").
void qemuIO(const std::filesystem::path& image, const std::string& command);

std::string readWholeFile(const std::filesystem::path& file);

// Bytes that don't compress much, the same for a seed.
std::string noise(std::size_t size, unsigned seed);

// A private HOME and system root, with "/usr/sbin/diskutil" pointed at the
// built stand-in for the fixture's lifetime.
class DiskutilHome {
public:
    DiskutilHome();
    ~DiskutilHome();
    DiskutilHome(const DiskutilHome&) = delete;
    DiskutilHome& operator=(const DiskutilHome&) = delete;

    const std::filesystem::path& folder() const { return home_.home(); }
    const std::filesystem::path& systemRoot() const { return home_.systemRoot(); }
    // The attachments folder of the stand-in.
    std::filesystem::path attachments() const;
    // Points the tool table at a shell script with this body (`#!/bin/sh` added).
    void useDiskutilScript(const std::string& body);

private:
    corvane::testing::TempHome home_;
};

// Our image of `size` bytes in `blockSize` blocks holding `content` from offset `at`.
void makeImage(const std::filesystem::path& file, std::uint64_t size, std::uint32_t blockSize,
               const std::string& content = {}, std::uint64_t at = 0);
// The whole content of one of our images or a stack (bottom first).
std::string imageContent(const std::vector<std::filesystem::path>& layers);
// The whole content of an attached disk ("disk4"), read through its raw device.
std::string deviceContent(const std::string& name);

// The bytes this process, and the children it waited for meanwhile, handed
// to write calls while `work` ran (`wchar` of /proc/self/io).
std::uint64_t bytesHandedToWrites(const std::function<void()>& work);

}  // namespace corvane::service::image_testing
