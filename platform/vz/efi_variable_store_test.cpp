// The EFI variable store's file: the firmware's 64 MiB variable flash kept
// small and given back byte for byte (its zeros as holes), the Secure Boot
// flags beside it, a store of the older format read and rewritten, and a
// damaged one replaced instead of refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/foundation/files.h"
#include "platform/foundation/unique_fd.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vz/identity.h"
#include "platform/vz/vz_testing.h"

namespace corvane::vz {
namespace {
namespace fs = std::filesystem;

constexpr std::size_t kFlash = 64u << 20;

// A flash as the firmware leaves it: variables at the start, erased (0xFF)
// space after them, zeros for the rest; one block that is nearly uniform.
std::string firmwareFlash()
{
    std::string flash(kFlash, '\0');
    std::fill(flash.begin(), flash.begin() + (768 << 10), '\xFF');
    for (std::size_t i = 0; i < 4096; ++i) flash[i] = static_cast<char>(i * 7 + 1);
    const std::string name = "B\0o\0o\0t\0O\0r\0d\0e\0r\0";
    flash.replace(100, name.size(), name);
    flash[(256 << 10) + 17] = 'x';  // one byte in an erased block
    for (std::size_t i = 0; i < 8192; ++i) flash[(512 << 10) + i] = static_cast<char>(i % 251);
    flash[kFlash - 1] = 'e';  // a last block of its own
    return flash;
}

platform::UniqueFd fileWith(const fs::path& path, const std::string& bytes)
{
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd);
    EXPECT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return fd;
}

std::string contents(int fd)
{
    struct stat status {};
    ::fstat(fd, &status);
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return bytes;
}

class EFIVariableStoreTest : public ::testing::Test {
protected:
    void SetUp() override { testing::reset(); }
    void TearDown() override { testing::reset(); }
    fs::path path(const std::string& name) const { return home_.home() / name; }
    corvane::testing::TempHome home_;
};

TEST_F(EFIVariableStoreTest, KeepsTheFirmwaresFlashSmallAndGivesItBackWhole)
{
    auto store = EFIVariableStore::create(path("efi-vars.bin"));
    {
        // Never booted: no image, nothing written.
        auto empty = fileWith(path("empty.fd"), "");
        EXPECT_EQ(store->writeFirmwareImage(empty.get()), EFIFirmwareImage::none);
        EXPECT_EQ(contents(empty.get()), "");
    }
    store->enrollDefaultSecureBootSignatures();
    store->enableSecureBootUsingDefaultPlatformKey();
    const std::string flash = firmwareFlash();
    auto written = fileWith(path("run.fd"), flash);
    store->keepFirmwareImage(written.get(), EFIFirmwareImage::defaultKeys);

    const auto kept = fs::file_size(store->path());
    EXPECT_LT(kept, 64u << 10) << "64 MiB of flash, a few blocks of its own";
    EXPECT_TRUE(store->isSecureBootEnabled()) << "the flags stay with the image";
    EXPECT_TRUE(store->areDefaultSignaturesEnrolled());

    auto expanded = fileWith(path("next.fd"), "");
    EXPECT_EQ(EFIVariableStore::open(store->path())->writeFirmwareImage(expanded.get()), EFIFirmwareImage::defaultKeys);
    EXPECT_TRUE(contents(expanded.get()) == flash) << "the image comes back byte for byte";
    struct stat status {};
    ASSERT_EQ(::fstat(expanded.get(), &status), 0);
    EXPECT_LT(static_cast<std::uint64_t>(status.st_blocks) * 512, 8u << 20) << "its zeros are holes";
    // Kept again from that sparse file (its holes read as zeros), the store is the same.
    const std::string before = platform::readFile(store->path());
    store->keepFirmwareImage(expanded.get(), EFIFirmwareImage::defaultKeys);
    EXPECT_TRUE(platform::readFile(store->path()) == before);

    // Secure Boot switched off keeps the image; a later keep replaces it.
    store->disableSecureBoot();
    auto again = fileWith(path("again.fd"), "");
    EXPECT_EQ(store->writeFirmwareImage(again.get()), EFIFirmwareImage::defaultKeys);
    auto blank = fileWith(path("blank.fd"), std::string(1 << 20, '\xFF'));
    store->keepFirmwareImage(blank.get(), EFIFirmwareImage::blank);
    auto last = fileWith(path("last.fd"), "");
    EXPECT_EQ(store->writeFirmwareImage(last.get()), EFIFirmwareImage::blank);
    EXPECT_EQ(contents(last.get()), std::string(1 << 20, '\xFF'));
    EXPECT_FALSE(store->isSecureBootEnabled());
}

TEST_F(EFIVariableStoreTest, AStoreOfTheOlderFormatIsReadAndAWreckIsReplaced)
{
    // The older store: magic, flags (enrolled, platform key, Secure Boot), 32 random bytes.
    const fs::path old = path("old-efi-vars.bin");
    platform::writeFileAtomically(old, std::string("CVZEFIV1") + '\x07' + std::string(32, 'r'));
    auto store = EFIVariableStore::open(old);
    EXPECT_TRUE(store->isSecureBootEnabled());
    auto none = fileWith(path("none.fd"), "");
    EXPECT_EQ(store->writeFirmwareImage(none.get()), EFIFirmwareImage::none) << "no image yet: the firmware's own store is used";
    auto flash = fileWith(path("flash.fd"), std::string(8192, '\x5A'));
    store->keepFirmwareImage(flash.get(), EFIFirmwareImage::defaultKeys);
    EXPECT_EQ(platform::readFile(old).substr(0, 8), "CVZEFIV2");
    EXPECT_TRUE(store->isSecureBootEnabled()) << "converted with its flags";
    auto back = fileWith(path("back.fd"), "");
    EXPECT_EQ(store->writeFirmwareImage(back.get()), EFIFirmwareImage::defaultKeys);
    EXPECT_EQ(contents(back.get()), std::string(8192, '\x5A'));

    // A store cut short in its runs, a run longer than its image, junk.
    EXPECT_EQ(fs::file_size(old), 28u) << "header and one run of 0x5A";
    // Damaged stores: their flags can't be read, the firmware starts from
    // its own store, and keeping an image makes a new store of it.
    for (const std::string& wreck : {std::string("junk"), platform::readFile(old).substr(0, 25), std::string("CVZEFIV2") + std::string(30, '\xFF')}) {
        const fs::path damaged = path("damaged.bin");
        platform::writeFileAtomically(damaged, wreck);
        auto broken = EFIVariableStore::open(damaged);
        EXPECT_THROW(broken->isSecureBootEnabled(), platform::Error);
        auto nothing = fileWith(path("nothing.fd"), "");
        EXPECT_EQ(broken->writeFirmwareImage(nothing.get()), EFIFirmwareImage::none);
        EXPECT_EQ(contents(nothing.get()).size(), 0u);
        auto image = fileWith(path("image.fd"), std::string(4096, '\x11') + std::string(4096, '\0'));
        broken->keepFirmwareImage(image.get(), EFIFirmwareImage::blank);
        EXPECT_FALSE(broken->isSecureBootEnabled());
        auto read = fileWith(path("read.fd"), "");
        EXPECT_EQ(broken->writeFirmwareImage(read.get()), EFIFirmwareImage::blank);
        EXPECT_EQ(contents(read.get()), std::string(4096, '\x11') + std::string(4096, '\0'));
    }
}

}  // namespace
}  // namespace corvane::vz
