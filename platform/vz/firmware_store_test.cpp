// Whether a firmware variable flash still enforces Secure Boot: a store with
// its keys and SecureBootEnable does; one that lost any of them, or whose
// headers a power-off in the middle of a rewrite left half written, doesn't.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/files.h"
#include "platform/foundation/unique_fd.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vz/firmware_store.h"

namespace corvane::vz::detail {
namespace {

using StoreGuid = std::array<unsigned char, 16>;
// These five arrays repeat the checker's bytes instead of sharing them, so a byte changed on one
// side alone makes the tests below fail.
const StoreGuid kTestNvDataFv = {0x8d, 0x2b, 0xf1, 0xff, 0x96, 0x76, 0x8b, 0x4c, 0xa9, 0x85, 0x27, 0x47, 0x07, 0x5b, 0x4f, 0x50};
const StoreGuid kTestAuthenticated = {0x78, 0x2c, 0xf3, 0xaa, 0x7b, 0x94, 0x9a, 0x43, 0xa1, 0x80, 0x2e, 0x14, 0x4e, 0xc3, 0x77, 0x92};
const StoreGuid kTestGlobal = {0x61, 0xdf, 0xe4, 0x8b, 0xca, 0x93, 0xd2, 0x11, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c};
const StoreGuid kTestImageSecurity = {0xcb, 0xb2, 0x19, 0xd7, 0x3a, 0x3d, 0x96, 0x45, 0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f};
const StoreGuid kTestEnableDisable = {0xc7, 0x0b, 0xa3, 0xf0, 0x08, 0xaf, 0x56, 0x45, 0x99, 0xc4, 0x00, 0x10, 0x09, 0xc9, 0x3a, 0x44};

constexpr std::size_t kStoreVolume = 0xC0000;  // the variable region of the firmware's flash
// 56 fixed bytes and two 8-byte block map entries: 256 blocks of 0x40000 bytes, then an entry of
// zeros that ends the map. The variable store starts right after, at 72, which is where the
// checker looks for it.
constexpr std::size_t kStoreHeaderLength = 72;
// 0x40000 less the 72 bytes of the volume header, so the header and the store together fill the
// volume's first 0x40000 bytes.
constexpr std::size_t kStoreVariablesSize = 0x3FFB8;

// Overwrites `count` bytes in place, lowest first, and drops the higher bytes of `value`: 0x55AA
// over two bytes lands as AA 55. The caller keeps `at + count` within the string.
void putStoreValue(std::string& bytes, std::size_t at, std::uint64_t value, int count)
{
    for (int i = 0; i < count; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The arrays are already in flash order, so the bytes go in as they stand, with no field swapped.
void putStoreGuid(std::string& bytes, std::size_t at, const StoreGuid& guid)
{
    for (std::size_t i = 0; i < guid.size(); ++i) bytes[at + i] = static_cast<char>(guid[i]);
}

// One record to lay out. A test breaks a store by changing a field here before the layout, so that
// sizes and offsets still come out consistent.
struct StoreVariable {
    StoreGuid vendor;
    std::string name;
    std::string data;
    // Added and not deleted, which the checker counts as live; the tests set 0x3E, 0x3C and 0x7F
    // for the other stages.
    unsigned char state = 0x3F;
};

// A flash laid out as the firmware formats it: its volume header (checksum
// and all), the authenticated variable store's header, the variables one
// after the other at 4-byte boundaries, erased flash (0xFF) after them.
std::string storeFlashWith(const std::vector<StoreVariable>& variables)
{
    // Starting from 0xFF matters after the last variable: the checker reads 0xFFFF there instead
    // of the start id 0x55AA and ends its walk.
    std::string flash(kStoreVolume, '\xFF');
    std::fill(flash.begin(), flash.begin() + kStoreHeaderLength, '\0');
    putStoreGuid(flash, 16, kTestNvDataFv);
    putStoreValue(flash, 32, kStoreVolume, 8);
    flash.replace(40, 4, "_FVH");
    putStoreValue(flash, 44, 0xE36, 4);
    putStoreValue(flash, 48, kStoreHeaderLength, 2);
    putStoreValue(flash, 55, 2, 1);
    putStoreValue(flash, 56, 256, 4);
    putStoreValue(flash, 60, 0x40000, 4);
    // Summed while the checksum field at 50 is still zero, and after every other header field is
    // in; a field set later would leave the sum wrong.
    std::uint16_t sum = 0;
    for (std::size_t at = 0; at < kStoreHeaderLength; at += 2)
        sum = static_cast<std::uint16_t>(sum + (static_cast<unsigned char>(flash[at]) | static_cast<unsigned char>(flash[at + 1]) << 8));
    // The value that makes the header's 16-bit words add up to zero: for a sum of 0x1234 it is
    // 0xEDCC, and the two wrap to 0.
    putStoreValue(flash, 50, static_cast<std::uint16_t>(0x10000 - sum), 2);
    std::size_t at = kStoreHeaderLength;
    std::fill(flash.begin() + static_cast<long>(at), flash.begin() + static_cast<long>(at + 28), '\0');
    putStoreGuid(flash, at, kTestAuthenticated);
    putStoreValue(flash, at + 16, kStoreVariablesSize, 4);
    putStoreValue(flash, at + 20, 0x5A, 1);
    putStoreValue(flash, at + 21, 0xFE, 1);
    at += 28;
    for (const auto& variable : variables) {
        // Two bytes a character and a two-byte end, which the name size counts too: "PK" becomes
        // 50 00 4B 00 00 00, six bytes. The checker compares the name with its end included.
        std::string name;
        for (char c : variable.name) name += {c, '\0'};
        name += {'\0', '\0'};
        std::fill(flash.begin() + static_cast<long>(at), flash.begin() + static_cast<long>(at + 60), '\0');
        putStoreValue(flash, at, 0x55AA, 2);
        putStoreValue(flash, at + 2, variable.state, 1);
        putStoreValue(flash, at + 4, 0x27, 4);
        putStoreValue(flash, at + 36, name.size(), 4);
        putStoreValue(flash, at + 40, variable.data.size(), 4);
        putStoreGuid(flash, at + 44, variable.vendor);
        flash.replace(at + 60, name.size(), name);
        flash.replace(at + 60 + name.size(), variable.data.size(), variable.data);
        // Rounds up to the next multiple of 4, as the checker's walk does. A PK record is 60 + 6 +
        // 1005 = 1071 bytes, so the next one starts 1072 further on; the byte between stays 0xFF.
        at = (at + 60 + name.size() + variable.data.size() + 3) & ~std::size_t{3};
    }
    return flash;
}

// The four variables the checker asks for, with BootOrder and dbx among them for it to step over.
// The order matters to the cases below: one damages the first record to hide all the others, and
// one drops SecureBootEnable with pop_back.
std::vector<StoreVariable> enrolledStore()
{
    return {
        {kTestGlobal, "BootOrder", std::string("\0\0", 2)},
        {kTestImageSecurity, "db", std::string(3143, 'd')},
        {kTestImageSecurity, "dbx", std::string(76, 'x')},
        {kTestGlobal, "KEK", std::string(2565, 'k')},
        {kTestGlobal, "PK", std::string(1005, 'p')},
        {kTestEnableDisable, "SecureBootEnable", "\x01"},
    };
}

// Each call changes a fresh set, so no case sees what another one did.
std::vector<StoreVariable> storeChanged(std::function<void(std::vector<StoreVariable>&)> change)
{
    auto variables = enrolledStore();
    change(variables);
    return variables;
}

// The first variable of that name, by reference into the vector, so the reference is good only
// until the vector grows or shrinks. An unknown name throws; otherwise a misspelt one would leave
// the store whole and the case would test nothing.
StoreVariable& storeVariableNamed(std::vector<StoreVariable>& variables, const std::string& name)
{
    for (auto& variable : variables)
        if (variable.name == name) return variable;
    throw std::logic_error(name);
}

TEST(FirmwareStoreTest, AStoreWithItsKeysAndSecureBootEnableEnforces)
{
    const auto check = checkFirmwareStore(storeFlashWith(enrolledStore()));
    EXPECT_TRUE(check.enforcesSecureBoot) << check.missing;
    EXPECT_EQ(check.missing, "");
    // A live copy replaced while the power went: the old one still counts,
    // and so does a new one beside it.
    auto replacing = enrolledStore();
    // With no 0x3F copy in the store, the copy in deleted transition is the one that counts.
    storeVariableNamed(replacing, "PK").state = 0x3E;
    EXPECT_TRUE(checkFirmwareStore(storeFlashWith(replacing)).enforcesSecureBoot);
    // Appended after the old copy, so the walk meets the 0x3E one first and then lets the 0x3F one
    // take its place.
    replacing.push_back({kTestGlobal, "PK", std::string(900, 'q')});
    EXPECT_TRUE(checkFirmwareStore(storeFlashWith(replacing)).enforcesSecureBoot);
}

TEST(FirmwareStoreTest, AStoreThatLostWhatEnforcementRestsOnDoesnt)
{
    // Takes the flash by value, so `whole` stays intact for the cases after it.
    const auto erase = [](std::string flash, std::size_t from, std::size_t length) {
        std::fill(flash.begin() + static_cast<long>(from), flash.begin() + static_cast<long>(from + length), '\xFF');
        return flash;
    };
    const std::string whole = storeFlashWith(enrolledStore());
    // The checker names the first variable it misses in the order PK, KEK, db, SecureBootEnable,
    // so a case that loses all of them expects PK. States 0x3C and 0x7F are neither of the two it
    // takes as live. The last case erases from 64 bytes into the first record: that record's
    // header survives and its sizes still lead the walk on, to erased flash.
    const struct {
        const char* what;
        std::string flash;
        std::string missing;
    } cases[] = {
        {"no platform key", storeFlashWith(storeChanged([](auto& v) { std::erase_if(v, [](auto& x) { return x.name == "PK"; }); })),
         "its PK variable is missing"},
        {"the platform key deleted", storeFlashWith(storeChanged([](auto& v) { storeVariableNamed(v, "PK").state = 0x3C; })), "its PK variable is missing"},
        {"the platform key's header only", storeFlashWith(storeChanged([](auto& v) { storeVariableNamed(v, "PK").state = 0x7F; })), "its PK variable is missing"},
        {"an empty platform key", storeFlashWith(storeChanged([](auto& v) { storeVariableNamed(v, "PK").data.clear(); })), "its PK variable is missing"},
        {"the platform key under another vendor", storeFlashWith(storeChanged([](auto& v) { storeVariableNamed(v, "PK").vendor = kTestImageSecurity; })),
         "its PK variable is missing"},
        {"no key exchange keys", storeFlashWith(storeChanged([](auto& v) { storeVariableNamed(v, "KEK").state = 0x3C; })), "its KEK variable is missing"},
        {"no signature database", storeFlashWith(storeChanged([](auto& v) { storeVariableNamed(v, "db").name = "dbt"; })), "its db variable is missing"},
        {"SecureBootEnable off", storeFlashWith(storeChanged([](auto& v) { storeVariableNamed(v, "SecureBootEnable").data = std::string(1, '\0'); })),
         "its SecureBootEnable variable is off"},
        {"no SecureBootEnable", storeFlashWith(storeChanged([](auto& v) { v.pop_back(); })), "its SecureBootEnable variable is missing"},
        {"never formatted (the firmware's empty store)", std::string(kStoreVolume, '\0'), "its volume header is missing or damaged"},
        {"the first block erased: a power-off in the middle of a rewrite", erase(whole, 0, 0x1000),
         "its volume header is missing or damaged"},
        {"the volume header's checksum wrong", [&] { auto f = whole; f[44] ^= 1; return f; }(), "its volume header is missing or damaged"},
        {"cut short within the variable region", whole.substr(0, kStoreVolume / 2), "its volume header is missing or damaged"},
        {"a store of variables without authentication",
         [&] { auto f = whole; f[kStoreHeaderLength] ^= 0x40; return f; }(), "its variable store isn't one of authenticated variables"},
        {"the store's header not healthy", [&] { auto f = whole; f[kStoreHeaderLength + 21] = '\xFF'; return f; }(),
         "its variable store's header is missing or damaged"},
        {"the store larger than its volume", [&] { auto f = whole; putStoreValue(f, kStoreHeaderLength + 16, kStoreVolume, 4); return f; }(),
         "its variable store's header is missing or damaged"},
        {"a variable's size running past the store before the keys",
         [&] { auto f = whole; putStoreValue(f, kStoreHeaderLength + 28 + 40, 0xFFFFFFFF, 4); return f; }(), "its PK variable is missing"},
        {"the variables after the first erased", erase(whole, kStoreHeaderLength + 28 + 64, 0x3000), "its PK variable is missing"},
    };
    // The checks don't stop the loop, so one run reports every failing case, each by its `what`.
    for (const auto& c : cases) {
        const auto check = checkFirmwareStore(c.flash);
        EXPECT_FALSE(check.enforcesSecureBoot) << c.what;
        EXPECT_EQ(check.missing, c.missing) << c.what;
    }
}

TEST(FirmwareStoreTest, ReadsAnyBytesWithinThem)
{
    // Each cut is shorter than the 0xC0000 bytes the volume header gives as its length, so none
    // can pass, however much of the store it holds.
    const std::string whole = storeFlashWith(enrolledStore());
    // Every cut of the headers and the first variables, and bytes of no store.
    for (std::size_t size = 0; size < 0x3000; size += 7)
        EXPECT_FALSE(checkFirmwareStore(std::string_view(whole).substr(0, size)).enforcesSecureBoot) << size;
    std::string noise(kStoreVolume, '\0');
    // A fixed seed gives the same noise in every run, so a failure can be repeated. The unsigned
    // arithmetic wraps by definition.
    std::uint32_t x = 12345;
    for (auto& byte : noise) byte = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    // The first 100 bytes are the good headers, so the checker gets past them and its walk over
    // the variables is what meets the noise.
    noise.replace(0, kStoreHeaderLength + 28, whole.substr(0, kStoreHeaderLength + 28));
    EXPECT_FALSE(checkFirmwareStore(noise).enforcesSecureBoot);
}

TEST(FirmwareStoreTest, ReadsTheRunsFlashFileAndTheFirmwaresOwnStores)
{
    corvane::testing::TempHome home;
    const auto path = home.home() / "run.fd";
    std::string flash = storeFlashWith(enrolledStore());
    // The full size of the firmware's flash, while the checker reads just its first 4 MiB.
    flash.resize(64u << 20, '\0');
    platform::writeFileAtomically(path, flash, 0600);
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_TRUE(checkFirmwareStore(fd.get()).enforcesSecureBoot);
    platform::writeFileAtomically(path, std::string(), 0600);
    // Opened anew after the write, to read the file as it is now. With nothing to read, the check
    // gets an empty view and refuses it for its size.
    platform::UniqueFd empty(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(checkFirmwareStore(empty.get()).enforcesSecureBoot);

    // Debian's stores, where installed: the one with the default keys
    // enforces, the empty one (formatted by the firmware at its first boot)
    // doesn't.
    const std::string keys = "/usr/share/AAVMF/AAVMF_VARS.ms.fd", blank = "/usr/share/AAVMF/AAVMF_VARS.fd";
    // The skip leaves the test here, after the checks on the files made above have already run.
    if (::access(keys.c_str(), R_OK) != 0 || ::access(blank.c_str(), R_OK) != 0)
        GTEST_SKIP() << "the arm64 EFI firmware isn't installed (Debian's qemu-efi-aarch64)";
    // Goes through the overload that takes bytes, which cuts the 64 MiB down itself.
    const auto check = checkFirmwareStore(platform::readFile(keys, 128u << 20));
    EXPECT_TRUE(check.enforcesSecureBoot) << check.missing;
    EXPECT_FALSE(checkFirmwareStore(platform::readFile(blank, 128u << 20)).enforcesSecureBoot);
}

}  // namespace
}  // namespace corvane::vz::detail
