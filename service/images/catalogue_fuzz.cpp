// Holds the catalogue check to its promises on arbitrary input: the first
// line is taken as the signature text, the rest as catalog.json (the seeds
// are signed with the test key). A catalogue that verifies must write and
// read back to itself, and every id stored in lower case must find its own
// entry among the entries of its kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_coding.h"
#include "service/images/catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    using namespace corvane::service;
    // The test key, whatever key this build ships with.
    static const bool keyed = [] {
        catalogue_testing::setPublicKeyOverride("WdfWjKznGviD1+pfqKc+jVXLDQ7+VjcfOyxWPBOKQ98=");
        return true;
    }();
    (void)keyed;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto lineEnd = input.find('\n');
    const std::string_view signature = input.substr(0, lineEnd);
    const std::string_view bytes = lineEnd == std::string_view::npos ? std::string_view() : input.substr(lineEnd + 1);
    const auto catalogue = verifiedCatalog(bytes, signature);
    if (!catalogue) return 0;
    const std::string written = encodeJSON(*catalogue);
    const auto reread = decodeJSON<CloudImageCatalog>(written);
    if (encodeJSON(reread) != written) std::abort();
    for (const auto& entry : catalogue->images) {
        std::string lowered = entry.id;
        for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lowered != entry.id) continue;
        const auto found = findCatalogEntry(entry.id, *catalogue, entry.os && *entry.os == "macos");
        if (!found || found->id != entry.id) std::abort();
    }
    return 0;
}
