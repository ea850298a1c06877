// The records that describe a VM's storage besides its boot disk: data disks
// inside the bundle and image files attached by path, with the enumerations
// that say how a disk is stored and attached.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/coding_fwd.h"

namespace corvane {

// Format of a disk image file. New disks are always ASIF; raw images are kept
// only for disks of older VMs until they are converted.
enum class DiskFormat { raw, asif };

// Host caching mode of a disk (the hypervisor's disk-image caching modes).
enum class DiskCachingPolicy { automatic, cached, uncached };

// How the guest's flushes reach host storage (the hypervisor's modes).
enum class DiskSynchronizationPolicy { full, fsync, none };

// The device through which an attached image shows up in the guest.
enum class StorageBus { virtio, nvme, usb };

template <>
struct EnumTraits<DiskFormat> {
    static constexpr std::array<std::pair<DiskFormat, std::string_view>, 2> names{{
        {DiskFormat::raw, "raw"},
        {DiskFormat::asif, "asif"},
    }};
};

template <>
struct EnumTraits<DiskCachingPolicy> {
    static constexpr std::array<std::pair<DiskCachingPolicy, std::string_view>, 3> names{{
        {DiskCachingPolicy::automatic, "automatic"},
        {DiskCachingPolicy::cached, "cached"},
        {DiskCachingPolicy::uncached, "uncached"},
    }};
};

template <>
struct EnumTraits<DiskSynchronizationPolicy> {
    static constexpr std::array<std::pair<DiskSynchronizationPolicy, std::string_view>, 3> names{{
        {DiskSynchronizationPolicy::full, "full"},
        {DiskSynchronizationPolicy::fsync, "fsync"},
        {DiskSynchronizationPolicy::none, "none"},
    }};
};

template <>
struct EnumTraits<StorageBus> {
    static constexpr std::array<std::pair<StorageBus, std::string_view>, 3> names{{
        {StorageBus::virtio, "virtio"},
        {StorageBus::nvme, "nvme"},
        {StorageBus::usb, "usb"},
    }};
};

// One data disk of a VM; its image file lies in the VM bundle.
struct DiskAttachment {
    UUID id;
    std::string fileName;     // bare name inside the bundle (isPlainFileName)
    std::uint64_t sizeGB = 0;  // units of 2^30 bytes
    bool readOnly = false;
    DiskCachingPolicy cachingPolicy = DiskCachingPolicy::automatic;
    DiskSynchronizationPolicy synchronizationPolicy = DiskSynchronizationPolicy::full;
    DiskFormat format = DiskFormat::asif;

    // Every key is written, always. On reading only id, fileName and sizeGB
    // are required; an absent format follows the file name's ".asif" suffix
    // (case-sensitive), anything else reads as raw.
    CORVANE_RECORD(DiskAttachment)
};

// An image file outside the bundle (an installer or ISO image), attached by
// absolute path. Every field is required.
struct StorageImageAttachment {
    UUID id;
    std::string path;
    bool readOnly = false;
    StorageBus bus = StorageBus::virtio;

    CORVANE_RECORD(StorageImageAttachment)
};

// True when `name` is a bare file name that stays inside the folder it is
// resolved against: not empty, not "." or "..", and without "/", "\" or NUL.
// Nothing else is looked at: hidden names, spaces and long names are plain.
bool isPlainFileName(std::string_view name);

}  // namespace corvane
