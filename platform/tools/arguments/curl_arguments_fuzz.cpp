// curl's command line as the stand-in hands it on (first byte odd: with the
// trust file): Debian's curl, no proxy for any host, the trust file when there
// is one, then every argument of the caller's unchanged and in order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/fuzzsupport/fuzz_support.h"
#include "platform/tools/arguments/tool_arguments.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::tools;
    using corvane::fuzzing::fail;
    if (size == 0) return 0;
    const auto arguments =
        corvane::fuzzing::argumentsFrom(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    std::optional<std::filesystem::path> trust;
    if (data[0] % 2 == 1) trust = "/etc/corvane/ca-certificates.pem";
    const auto run = curlArguments(arguments, trust);
    const std::size_t own = trust ? 5 : 3;
    if (run.size() != own + arguments.size() || run[0] != "/usr/bin/curl" || run[1] != "--noproxy" || run[2] != "*")
        fail("curl run without its path and the proxy turned off.");
    if (trust && (run[3] != "--cacert" || run[4] != trust->string())) fail("The trust file left out.");
    if (!std::equal(arguments.begin(), arguments.end(), run.begin() + static_cast<std::ptrdiff_t>(own)))
        fail("The caller's arguments changed.");
    return 0;
}
