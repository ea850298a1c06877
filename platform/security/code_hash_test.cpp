/*
 * Checks the code hash on small bundles written to a temporary folder, each made of a program of
 * pseudo-random bytes and a property list. The expected value is computed separately by digesting
 * the joined bytes in one go, so it doesn't depend on how the files are read in chunks. The later
 * cases vary the list or remove the program to show when the hash changes or is absent.
 */
#include "platform/security/code_hash.h"

#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/files.h"
#include "platform/security/digests.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::security {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSignedList =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "<key>CFBundleIdentifier</key><string>com.halvorn.corvane</string>\n"
    "<key>CorvaneTeamIdentifier</key><string>T7QKDM4RZP</string>\n</dict>\n</plist>\n";

// Bytes that don't repeat at any chunk boundary, so a chunk read twice, out of
// order or dropped changes the digest.
std::string programBytes(std::size_t size)
{
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(43);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random() & 0xff);
    return bytes;
}

// The members are initialized in the order they are declared: dir must stay first because both
// paths are built from it. The folder lasts as long as the Bundle does.
struct Bundle {
    testing::TempDir dir;
    fs::path executable = dir.path() / "Corvane.app" / "Contents" / "MacOS" / "Corvane";
    fs::path list = dir.path() / "Corvane.app" / "Contents" / "Info.plist";

    Bundle(const std::string& program, std::string_view plist)
    {
        fs::create_directories(executable.parent_path());
        platform::writeFileAtomically(executable, program, 0755);
        platform::writeFileAtomically(list, plist);
    }
};

TEST(CodeHash, IsTheDigestOfTheProgramThenItsListOverSeveralChunks)
{
    // Sizes around the chunk: one short, exactly one, several and a bit.
    for (const std::size_t size : {std::size_t{0}, kCodeHashChunkBytes - 1, kCodeHashChunkBytes,
                                   3 * kCodeHashChunkBytes + 17}) {
        // Names the size in the message of a failure, which would otherwise not tell which round
        // of the loop it came from.
        SCOPED_TRACE(size);
        const std::string program = programBytes(size);
        Bundle bundle(program, kSignedList);
        // Program and list are joined with nothing between them, as uniqueCodeHash feeds both
        // files to one digest; for size 0 this is the digest of the list alone.
        const std::string expected =
            lowerHex(digestBytes(DigestAlgorithm::sha256, program + std::string(kSignedList)));
        EXPECT_EQ(uniqueCodeHash(bundle.executable), expected);
    }
}

TEST(CodeHash, ChangesWithTheListAndIsAbsentWhenUnsignedOrUnreadable)
{
    const std::string program = programBytes(2 * kCodeHashChunkBytes + 5);
    Bundle signedCopy(program, kSignedList);
    std::string other(kSignedList);
    // Both identifiers are ten characters long, so the two lists differ in content but not in
    // size, and the programs are identical.
    other.replace(other.find("T7QKDM4RZP"), 10, "A1B2C3D4E5");
    Bundle otherTeam(program, other);
    EXPECT_NE(uniqueCodeHash(signedCopy.executable), uniqueCodeHash(otherTeam.executable));

    std::string unsignedList(kSignedList);
    unsignedList.erase(unsignedList.find("<key>CorvaneTeamIdentifier"),
                       std::string_view("<key>CorvaneTeamIdentifier</key><string>T7QKDM4RZP</string>\n").size());
    Bundle unsignedCopy(program, unsignedList);
    EXPECT_EQ(uniqueCodeHash(unsignedCopy.executable), std::nullopt);

    // The list with its team identifier is still in place, so the missing hash comes from the
    // program that can't be read.
    fs::remove(signedCopy.executable);
    EXPECT_EQ(uniqueCodeHash(signedCopy.executable), std::nullopt);
}

}  // namespace
}  // namespace corvane::security
