// Web addresses: parsing, their parts, and the forms of them that may be
// shown. A URL's user-info (a name and password before the host) is kept
// for the request itself but never appears in `displayString`, so that a
// secret typed into an address doesn't reach titles, details or logs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

class URL {
public:
    // None when the text isn't an absolute URL with a scheme (a bare path,
    // an empty text, white space inside, a malformed host or port).
    static std::optional<URL> parse(std::string_view text);
    // A file URL of an absolute path.
    static URL fileURL(std::string_view absolutePath);

    // The scheme as written ("https", "HTTP"); compare it as a Part says.
    const std::string& scheme() const { return scheme_; }
    // The host without brackets ("127.0.0.1", "::1"); empty when there is none.
    const std::string& host() const { return host_; }
    // The port as written, or none.
    std::optional<int> port() const { return port_; }
    // The path, percent-decoded ("/a/b c.img"); empty when there is none.
    const std::string& path() const { return path_; }
    // The last component of the path ("image.img"; "/" for a bare host).
    std::string lastPathComponent() const;
    // The extension of the last path component, without its dot; empty when none.
    std::string pathExtension() const;
    bool hasUserInfo() const { return hasUserInfo_; }

    // The whole address, user-info included: what is sent.
    const std::string& absoluteString() const { return absolute_; }
    // The address without its user-info: what may be shown or logged.
    const std::string& displayString() const { return display_; }

    friend bool operator==(const URL& a, const URL& b) { return a.absolute_ == b.absolute_; }

private:
    URL() = default;
    std::string scheme_, host_, path_, absolute_, display_;
    std::optional<int> port_;
    bool hasUserInfo_ = false;
};

// Whether a host is one of the loopback names plain http may reach:
// exactly "127.0.0.1", "localhost" or "::1".
bool isLoopbackHTTPHost(std::string_view host);

}  // namespace corvane::platform
