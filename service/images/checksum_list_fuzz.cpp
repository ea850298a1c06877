// Holds the checksum-list reader to its promises on arbitrary input: the
// first line is the file name, the rest the list. Whatever it answers is
// "sha256:" and 64, or "sha512:" and 128, lower-case hex digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/images/checksum_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto lineEnd = input.find('\n');
    const std::string_view fileName = input.substr(0, lineEnd);
    const std::string_view list = lineEnd == std::string_view::npos ? std::string_view() : input.substr(lineEnd + 1);
    const auto digest = corvane::service::parseChecksumList(fileName, list);
    if (!digest) return 0;
    std::string_view hex;
    if (digest->rfind("sha256:", 0) == 0 && digest->size() == 7 + 64) hex = std::string_view(*digest).substr(7);
    else if (digest->rfind("sha512:", 0) == 0 && digest->size() == 7 + 128) hex = std::string_view(*digest).substr(7);
    else std::abort();
    for (char c : hex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
    return 0;
}
