// The property-list readers over arbitrary files: a bundle's Info.plist and
// a preferences domain (XML or binary). Input: one byte choosing the reader
// (Info.plist, preferences), then the file. A reader gives a dictionary or
// none, never crashes; a preferences domain answers every typed read with a
// value of that type or none, and a value written into it reads back
// whatever else the file held.
//
// `plist_fuzz -write_seeds=<folder>` writes preferences files made by the
// preferences writer itself into the folder and exits; the Info.plist seeds
// are the build's own bundle lists.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/date.h"
#include "platform/foundation/bundle_info.h"
#include "platform/fuzzsupport/fuzz_support.h"
#include "platform/foundation/user_defaults.h"

namespace {

using namespace corvane::platform;
namespace fs = std::filesystem;

constexpr std::string_view kSuite = "com.halvorn.corvane.fuzz";

using corvane::fuzzing::fail;
using corvane::fuzzing::writeFile;

void useOwnHome() { corvane::fuzzing::useOwnHome("plist-fuzz"); }

void readInfo(std::string_view bytes) {
    static const int fd = ::memfd_create("corvane-plist-fuzz", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        fail("No memory file for the property list.");
    const auto info = readInfoPropertyList("/proc/self/fd/" + std::to_string(fd));
    if (!info) return;
    for (const auto& [key, value] : *info) {
        const auto text = infoText(*info, key);
        if (text.has_value() != value.is_string()) fail("A text was read from a value that isn't one.");
    }
}

void readPreferences(std::string_view bytes) {
    UserDefaults defaults{std::string(kSuite)};
    writeFile(defaults.file(), bytes);
    for (std::string_view key : {"LastLocation", "ShowSidebar", "WindowFrame", "RecentImages", "FirstLaunch", "Count"}) {
        (void)defaults.object(key);
        (void)defaults.boolForKey(key);
        (void)defaults.doubleForKey(key);
        (void)defaults.integerForKey(key);
        (void)defaults.stringForKey(key);
        (void)defaults.stringArrayForKey(key);
        (void)defaults.dateForKey(key);
    }
    const auto before = defaults.object("RecentImages");
    try {
        defaults.setString("FuzzWritten", "written");
    } catch (const std::exception&) {
        return;  // a file that doesn't read is refused, not replaced
    }
    if (defaults.stringForKey("FuzzWritten") != std::optional<std::string>("written"))
        fail("A written preference doesn't read back.");
    if (defaults.object("RecentImages") != before) fail("Writing one preference changed another.");
}

int fuzzOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    useOwnHome();
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0)
        readInfo(bytes);
    else
        readPreferences(bytes);
    return 0;
}

// ----- Seed corpus -------------------------------------------------------------

void writeSeeds(const fs::path& folder) {
    useOwnHome();
    UserDefaults defaults{std::string(kSuite)};
    defaults.setString("LastLocation", "/Users/me/Corvane");
    defaults.setBool("ShowSidebar", true);
    defaults.setDouble("WindowFrame", 812.5);
    defaults.setInteger("Count", -3);
    defaults.setStringArray("RecentImages", {"ubuntu-24.04", "debian-12"});
    defaults.setDate("FirstLaunch", corvane::Date::fromSecondsSince1970(1748772000));
    defaults.setObject("Columns", nlohmann::json{{"name", 220}, {"state", true}, {"tags", {"a", "b"}}});
    const std::string file = corvane::fuzzing::readFile(defaults.file());
    writeFile(folder / "preferences", "\x01" + file);
    std::printf("%s: %zu bytes\n", (folder / "preferences").c_str(), file.size() + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    return corvane::fuzzing::writeSeedsIfAsked(argc, argv, writeSeeds);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzzOneInput(data, size); }
