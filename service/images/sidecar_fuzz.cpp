// Holds the resume sidecar's reader to its promises on arbitrary bytes: it
// answers a record or none, never fails, and what it reads writes and reads
// back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_coding.h"
#include "service/images/downloader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using corvane::service::Downloader::Validator;
    const auto validator = Validator::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!validator) return 0;
    const auto reread = Validator::decode(corvane::encodeJSON(*validator));
    if (!reread || reread->etag != validator->etag || reread->lastModified != validator->lastModified ||
        reread->total != validator->total || reread->url != validator->url)
        std::abort();
    return 0;
}
