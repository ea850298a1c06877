#include "platform/http/url.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace corvane::platform {

namespace {

struct URLHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using URLHandle = std::unique_ptr<CURLU, URLHandleDeleter>;

std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

// The scheme as the text writes it: letters, digits, "+", "-", "." before
// the first ":", starting with a letter. libcurl lower-cases it, where the
// callers compare it as written.
std::optional<std::string> writtenScheme(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    for (char c : text.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    return std::string(text.substr(0, colon));
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
    auto scheme = writtenScheme(text);
    if (!scheme) return std::nullopt;
    for (char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
    URLHandle handle(curl_url());
    if (!handle) return std::nullopt;
    const std::string owned(text);
    if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    URL url;
    url.scheme_ = *scheme;
    if (auto host = part(handle.get(), CURLUPART_HOST)) {
        url.host_ = *host;
        if (url.host_.size() >= 2 && url.host_.front() == '[' && url.host_.back() == ']')
            url.host_ = url.host_.substr(1, url.host_.size() - 2);
    }
    if (auto port = part(handle.get(), CURLUPART_PORT)) {
        try {
            url.port_ = std::stoi(*port);
        } catch (...) {
            return std::nullopt;
        }
    }
    url.path_ = part(handle.get(), CURLUPART_PATH, CURLU_URLDECODE).value_or("");
    url.hasUserInfo_ = part(handle.get(), CURLUPART_USER).has_value() ||
                       part(handle.get(), CURLUPART_PASSWORD).has_value();
    auto absolute = part(handle.get(), CURLUPART_URL);
    if (!absolute) return std::nullopt;
    url.absolute_ = *absolute;
    curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
    url.display_ = part(handle.get(), CURLUPART_URL).value_or(url.absolute_);
    return url;
}

URL URL::fileURL(std::string_view absolutePath) {
    URL url;
    url.scheme_ = "file";
    url.path_ = std::string(absolutePath);
    url.absolute_ = "file://" + url.path_;
    url.display_ = url.absolute_;
    return url;
}

std::string URL::lastPathComponent() const {
    std::string_view path = path_;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return {};
    if (path == "/") return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string URL::pathExtension() const {
    const std::string last = lastPathComponent();
    const auto dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0 || last == "/") return {};
    return last.substr(dot + 1);
}

bool isLoopbackHTTPHost(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

}  // namespace corvane::platform
