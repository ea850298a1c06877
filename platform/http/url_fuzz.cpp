// Web addresses from outside (a catalogue entry, a redirect's Location, what
// a user pastes) through URL::parse: it accepts or refuses, never crashes,
// and what it accepts keeps its promises: no white space, a port that is
// one, a host without brackets, and for the web addresses that are fetched
// a shown form without the user-info that reads back as the same host.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/url.h"
#include "platform/fuzzsupport/fuzz_support.h"

namespace {

using corvane::fuzzing::fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using corvane::platform::URL;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto url = URL::parse(text);
    if (!url) return 0;
    for (char c : url->absoluteString())
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) fail("An accepted URL holds white space or a control character.");
    if (url->port() && (*url->port() < 0 || *url->port() > 65535)) fail("An accepted URL has a port no socket has.");
    const std::string& host = url->host();
    if (!host.empty() && (host.front() == '[' || host.back() == ']')) fail("An accepted URL's host keeps its brackets.");
    if (url->scheme().empty() || text.substr(0, url->scheme().size()) != url->scheme())
        fail("An accepted URL's scheme isn't the one written.");
    (void)url->lastPathComponent();
    (void)url->pathExtension();
    // What is downloaded; other schemes are only ever shown.
    std::string scheme = url->scheme();
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") return 0;
    const auto shown = URL::parse(url->displayString());
    if (!shown) fail("The shown form of an accepted URL doesn't read back.");
    if (shown->hasUserInfo()) fail("The shown form of a URL keeps its user-info.");
    // A host name written plainly (letters, digits, dots and hyphens, with a
    // letter; numeric and percent-encoded forms are normalised differently
    // by each parse) is the same host shown.
    const bool plainHost = text.find('%') == std::string_view::npos &&
                           std::any_of(host.begin(), host.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }) &&
                           std::all_of(host.begin(), host.end(), [](char c) {
                               return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
                           });
    if (plainHost && (shown->host() != url->host() || shown->port() != url->port()))
        fail("The shown form of a URL reaches another host or port.");
    return 0;
}
