// Feeds arbitrary bytes to the config.json reader. Bytes that decode must
// survive writing and reading again unchanged: the stored file is rewritten
// on every edit, so a record that does not come back as it was loses data.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/config/vm_config.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    VMConfig first;
    try {
        first = readVMConfigJSON(bytes);
    } catch (const DecodingError&) {
        return 0;  // refused with a clear error: fine
    }
    const std::string written = writeVMConfigJSON(first);
    VMConfig second;
    try {
        second = readVMConfigJSON(written);
    } catch (const DecodingError& error) {
        fail("A written configuration does not read back:", std::string(error.what()) + "\n" + written);
    }
    if (!(first == second)) fail("A configuration changed on a round trip:", written);
    const std::string rewritten = writeVMConfigJSON(second);
    if (rewritten != written)
        fail("A configuration's text changed on a round trip:", written + "\n----\n" + rewritten);
    return 0;
}
