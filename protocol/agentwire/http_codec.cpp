#include "protocol/agentwire/http_codec.h"

#include <cerrno>
#include <charconv>
#include <sys/socket.h>

#include "base/utf8.h"

namespace corvane::agent {

std::string_view methodName(HTTPMethod method)
{
    switch (method) {
    case HTTPMethod::get: return "GET";
    case HTTPMethod::post: return "POST";
    case HTTPMethod::put: return "PUT";
    case HTTPMethod::del: return "DELETE";
    case HTTPMethod::patch: return "PATCH";
    case HTTPMethod::head: return "HEAD";
    case HTTPMethod::options: return "OPTIONS";
    }
    return "GET";
}

HTTPCodecError HTTPCodecError::invalidFormat(std::string message)
{
    return HTTPCodecError(std::string(kHTTPCodecErrorDomain),
                          static_cast<long>(HTTPCodecErrorCode::invalidFormat), std::move(message));
}

HTTPCodecError HTTPCodecError::eof()
{
    return HTTPCodecError(std::string(kHTTPCodecErrorDomain),
                          static_cast<long>(HTTPCodecErrorCode::eof), "eof");
}

bool parseSignedDecimal(std::string_view text, std::int64_t& value)
{
    if (text.empty()) return false;
    std::string_view digits = text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    // Parse with the sign so that the most negative value fits.
    std::string signedText;
    signedText.reserve(digits.size() + 1);
    if (negative) signedText += '-';
    signedText += digits;
    auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    return error == std::errc() && end == signedText.data() + signedText.size();
}

std::int64_t HTTPResponseHead::contentLength() const
{
    std::int64_t value = 0;
    const std::string* text = header("content-length");
    if (!text || !parseSignedDecimal(*text, value)) return 0;
    return value;
}

const std::string* HTTPResponseHead::header(const std::string& lowerCaseName) const
{
    auto found = headers.find(lowerCaseName);
    return found == headers.end() ? nullptr : &found->second;
}

void sendAll(int fd, std::string_view bytes)
{
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        ssize_t sent = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (sent <= 0) throw HTTPCodecError::eof();
        offset += static_cast<std::size_t>(sent);
    }
}

std::string writeRequestHead(HTTPMethod method, std::string_view target,
                             const std::vector<std::pair<std::string, std::string>>& headers)
{
    std::string head;
    head.append(methodName(method)).append(" ").append(target).append(" HTTP/1.1\r\n");
    for (const auto& [name, value] : headers) head.append(name).append(": ").append(value).append("\r\n");
    head.append("\r\n");
    return head;
}

std::string readResponseHead(int fd)
{
    std::string bytes;
    for (;;) {
        char byte;
        ssize_t received = ::recv(fd, &byte, 1, 0);
        if (received <= 0) throw HTTPCodecError::eof();
        bytes.push_back(byte);
        if (bytes.size() >= 4 && bytes.compare(bytes.size() - 4, 4, "\r\n\r\n") == 0) return bytes;
        if (bytes.size() > kMaxResponseHeadBytes)
            throw HTTPCodecError::invalidFormat("Header section too large");
    }
}

namespace {

std::string_view trimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> splitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find("\r\n", start);
        if (at == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, at - start));
        start = at + 2;
    }
}

}  // namespace

HTTPResponseHead parseResponseHead(std::string_view bytes)
{
    const std::string text = repairedUTF8(bytes);
    const std::vector<std::string_view> lines = splitLines(text);
    const std::string_view first = lines.front();
    auto refuse = [&] { return HTTPCodecError::invalidFormat("Invalid response line: " + std::string(first)); };

    // At most three pieces at single spaces, empty pieces dropped; the third
    // is the rest of the line.
    std::vector<std::string_view> pieces;
    std::string_view rest = first;
    while (pieces.size() < 2) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (rest.empty()) break;
        std::size_t space = rest.find(' ');
        if (space == std::string_view::npos) {
            pieces.push_back(rest);
            rest = {};
            break;
        }
        pieces.push_back(rest.substr(0, space));
        rest = rest.substr(space + 1);
    }
    // The reason is everything after the status's one separating space.
    if (pieces.size() == 2 && !rest.empty()) pieces.push_back(rest);
    HTTPResponseHead head;
    if (pieces.size() != 3 || !parseSignedDecimal(pieces[1], head.status)) throw refuse();
    head.reason = std::string(pieces[2]);

    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.empty()) continue;
        while (!line.empty() && line.front() == ':') line.remove_prefix(1);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        std::string_view nameText = line.substr(0, colon);
        std::string_view valueText = line.substr(colon + 1);
        if (valueText.empty()) continue;
        std::string name(nameText);
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        head.headers[std::string(trimBlanks(name))] = std::string(trimBlanks(valueText));
    }
    return head;
}

std::string readExactly(int fd, std::size_t count)
{
    std::string buffer(count, '\0');
    std::size_t offset = 0;
    while (offset < count) {
        ssize_t received = ::recv(fd, buffer.data() + offset, count - offset, 0);
        if (received <= 0) throw HTTPCodecError::eof();
        offset += static_cast<std::size_t>(received);
    }
    return buffer;
}

}  // namespace corvane::agent
