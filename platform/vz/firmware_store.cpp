#include "platform/vz/firmware_store.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>

namespace corvane::vz::detail {
namespace {

using StoreGuid = std::array<unsigned char, 16>;

// GUIDs as the firmware stores them (their first three fields little-endian).
constexpr StoreGuid kNvDataFv = {0x8d, 0x2b, 0xf1, 0xff, 0x96, 0x76, 0x8b, 0x4c, 0xa9, 0x85, 0x27, 0x47, 0x07, 0x5b, 0x4f, 0x50};
constexpr StoreGuid kAuthenticatedVariables = {0x78, 0x2c, 0xf3, 0xaa, 0x7b, 0x94, 0x9a, 0x43,
                                          0xa1, 0x80, 0x2e, 0x14, 0x4e, 0xc3, 0x77, 0x92};
constexpr StoreGuid kGlobalVariables = {0x61, 0xdf, 0xe4, 0x8b, 0xca, 0x93, 0xd2, 0x11, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c};
constexpr StoreGuid kImageSecurityDatabase = {0xcb, 0xb2, 0x19, 0xd7, 0x3a, 0x3d, 0x96, 0x45,
                                         0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f};
constexpr StoreGuid kSecureBootEnableDisable = {0xc7, 0x0b, 0xa3, 0xf0, 0x08, 0xaf, 0x56, 0x45,
                                           0x99, 0xc4, 0x00, 0x10, 0x09, 0xc9, 0x3a, 0x44};

// The volume header: zero vector (16), file system GUID (16), length (8),
// "_FVH" (4), attributes (4), header length (2), checksum (2), extended
// header offset (2), reserved (1), revision (1), then its block map.
constexpr std::size_t kVolumeHeaderSize = 56 + 8;
// The variable store's header: GUID (16), size (4), format, state, reserved (6).
constexpr std::size_t kStoreHeaderSize = 28;
constexpr unsigned char kStoreFormatted = 0x5A;
constexpr unsigned char kStoreHealthy = 0xFE;
// An authenticated variable's header: start id (2), state, reserved,
// attributes (4), monotonic count (8), time stamp (16), public key index (4),
// name size (4), data size (4), vendor GUID (16).
constexpr std::size_t kVariableHeaderSize = 60;
constexpr std::uint16_t kVariableStart = 0x55AA;
// A variable is live when added and not (yet) deleted: while the firmware
// replaces one, the old copy is "in deleted transition" until the new one is in.
constexpr unsigned char kAdded = 0x3F;
constexpr unsigned char kAddedInDeletedTransition = 0x3E;
// The variable region is 768 KiB in the firmware's 64 MiB flash; nothing is
// read past a few MiB however large a header says it is.
constexpr std::size_t kStoreMostRead = 4u << 20;

std::uint64_t storeLittle(std::string_view bytes, std::size_t at, int count)
{
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

bool storeGuidAt(std::string_view bytes, std::size_t at, const StoreGuid& guid)
{
    return std::memcmp(bytes.data() + at, guid.data(), guid.size()) == 0;
}

FirmwareStoreCheck storeNotEnforced(std::string why) { return {false, std::move(why)}; }

}  // namespace

FirmwareStoreCheck checkFirmwareStore(std::string_view flash)
{
    if (flash.size() > kStoreMostRead) flash = flash.substr(0, kStoreMostRead);
    if (flash.size() < kVolumeHeaderSize || flash.substr(40, 4) != "_FVH" || !storeGuidAt(flash, 16, kNvDataFv))
        return storeNotEnforced("its volume header is missing or damaged");
    const std::uint64_t volumeLength = storeLittle(flash, 32, 8);
    const std::size_t headerLength = static_cast<std::size_t>(storeLittle(flash, 48, 2));
    if (headerLength < kVolumeHeaderSize || headerLength % 2 != 0 || volumeLength < headerLength + kStoreHeaderSize ||
        volumeLength > flash.size())
        return storeNotEnforced("its volume header is missing or damaged");
    std::uint16_t sum = 0;
    for (std::size_t at = 0; at < headerLength; at += 2) sum = static_cast<std::uint16_t>(sum + storeLittle(flash, at, 2));
    if (sum != 0) return storeNotEnforced("its volume header is missing or damaged");

    const std::size_t store = headerLength;
    if (!storeGuidAt(flash, store, kAuthenticatedVariables)) return storeNotEnforced("its variable store isn't one of authenticated variables");
    const std::uint64_t storeSize = storeLittle(flash, store + 16, 4);
    if (storeSize < kStoreHeaderSize || storeSize > volumeLength - store ||
        static_cast<unsigned char>(flash[store + 20]) != kStoreFormatted || static_cast<unsigned char>(flash[store + 21]) != kStoreHealthy)
        return storeNotEnforced("its variable store's header is missing or damaged");
    const std::size_t end = store + static_cast<std::size_t>(storeSize);

    // The live copy of each variable the enforcement rests on: its data.
    const std::pair<const StoreGuid*, std::string> wanted[] = {
        {&kGlobalVariables, "PK"},
        {&kGlobalVariables, "KEK"},
        {&kImageSecurityDatabase, "db"},
        {&kSecureBootEnableDisable, "SecureBootEnable"},
    };
    std::map<std::string, std::string> live;
    for (std::size_t at = store + kStoreHeaderSize; at + kVariableHeaderSize <= end;) {
        if (storeLittle(flash, at, 2) != kVariableStart) break;
        const auto state = static_cast<unsigned char>(flash[at + 2]);
        const std::uint64_t nameSize = storeLittle(flash, at + 36, 4), dataSize = storeLittle(flash, at + 40, 4);
        const std::size_t room = end - at - kVariableHeaderSize;
        // A header whose sizes were not written yet (all ones) or that runs
        // past the store ends the walk, as it ends the firmware's.
        if (nameSize > room || dataSize > room - nameSize) break;
        if (state == kAdded || state == kAddedInDeletedTransition) {
            const std::string_view name = flash.substr(at + kVariableHeaderSize, static_cast<std::size_t>(nameSize));
            const std::string_view data = flash.substr(at + kVariableHeaderSize + nameSize, static_cast<std::size_t>(dataSize));
            for (const auto& [guid, text] : wanted) {
                std::string utf16;
                for (char c : text) utf16 += {c, '\0'};
                utf16 += {'\0', '\0'};
                if (name != utf16 || !storeGuidAt(flash, at + 44, *guid)) continue;
                // A copy being replaced yields to the one that replaces it.
                if (state == kAdded || !live.count(text)) live[text] = std::string(data);
            }
        }
        at += kVariableHeaderSize + static_cast<std::size_t>(nameSize + dataSize);
        at = (at + 3) & ~std::size_t{3};
    }
    for (const auto& [guid, text] : wanted) {
        const auto found = live.find(text);
        if (found == live.end() || found->second.empty()) return storeNotEnforced("its " + text + " variable is missing");
    }
    if (live["SecureBootEnable"] != std::string(1, '\x01')) return storeNotEnforced("its SecureBootEnable variable is off");
    return {true, {}};
}

FirmwareStoreCheck checkFirmwareStore(int fd)
{
    std::string bytes(kStoreMostRead, '\0');
    std::size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    bytes.resize(have);
    return checkFirmwareStore(bytes);
}

}  // namespace corvane::vz::detail
