// The call a second launch of Corvane makes to the first, as the first reads
// its argument: the paths handed over are the texts of a JSON array, in
// order, each valid UTF-8; bytes that aren't such an array hand over
// nothing; nothing crashes. First byte 0 mod 4: the argument's bytes as
// they come; otherwise an array drawn from them (no run pays for text that
// doesn't parse).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/single_instance.h"
#include "base/json_coding.h"
#include "base/utf8.h"
#include "platform/fuzzsupport/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    using corvane::fuzzing::fail;
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    static const std::vector<std::string> seeds = {"/Users/alice/VMs/Debian.corvane", "/Volumes/Ext/macOS.corvane/"};
    const std::string drawn = data[0] % 4 == 0 ? std::string() : corvane::fuzzing::jsonDocumentFrom(rest, {}, seeds, '[');
    const std::string_view argument = data[0] % 4 == 0 ? rest : std::string_view(drawn);
    const auto paths = app::SingleInstance::readHandedPaths(argument);
    if (paths.empty()) return 0;
    // Only an array hands anything over, and each path was one of its texts.
    Json list;
    try {
        list = parseJSON(argument);
    } catch (const std::exception&) {
    }
    if (!list.is_array()) fail("Paths handed over from bytes that aren't a JSON array.");
    std::size_t texts = 0;
    for (const auto& item : list) {
        if (!item.is_string()) continue;
        if (texts >= paths.size() || item.get<std::string>() != paths[texts]) fail("A path out of order or changed.");
        ++texts;
    }
    if (texts != paths.size()) fail("More paths than the array's texts.");
    for (const auto& path : paths)
        if (repairedUTF8(path) != path) fail("A handed-over path that isn't valid UTF-8.");
    return 0;
}
