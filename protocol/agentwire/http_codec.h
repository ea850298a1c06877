// The small blocking HTTP/1.1 codec the host uses on a guest connection's
// descriptor. It buffers nothing and never reads a byte past what it was
// asked for, so the caller can hand the descriptor on to a body reader, a
// file or a bridge without losing data. Receive time-outs are the caller's
// (socket options on the descriptor).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"

namespace corvane::agent {

enum class HTTPMethod { get, post, put, del, patch, head, options };

// The method's upper-case name as it goes on the wire.
std::string_view methodName(HTTPMethod method);

inline constexpr std::size_t kMaxResponseHeadBytes = 16384;

inline constexpr std::string_view kHTTPCodecErrorDomain = "com.halvorn.corvane.HTTPCodec";
enum class HTTPCodecErrorCode : long { invalidFormat = 1, eof = 2 };
constexpr std::string_view errorDomain(HTTPCodecErrorCode) { return kHTTPCodecErrorDomain; }

// The codec's failure: a malformed head (with its message) or the end of the
// stream (the peer closed, a send or receive failed or timed out), whose
// description is just "eof".
class HTTPCodecError : public platform::Error {
public:
    static HTTPCodecError invalidFormat(std::string message);
    static HTTPCodecError eof();
    bool isEOF() const { return is(HTTPCodecErrorCode::eof); }

private:
    using platform::Error::Error;
};

struct HTTPResponseHead {
    std::int64_t status = 0;
    std::string reason;
    std::map<std::string, std::string> headers;  // names lower case

    // "content-length" as a signed decimal; 0 when missing or not entirely
    // such a number. Callers read no body when it is below 1.
    std::int64_t contentLength() const;
    const std::string* header(const std::string& lowerCaseName) const;
};

// Sends every byte; a send that returns 0 or less fails with eof at once.
void sendAll(int fd, std::string_view bytes);

// The request line, one line per header in the map's order, the blank line.
std::string writeRequestHead(HTTPMethod method, std::string_view target,
                             const std::vector<std::pair<std::string, std::string>>& headers);

// Receives one byte per call until the last four are CR LF CR LF (tested
// before the size, so a head that completes at byte 16,385 is accepted);
// fails with "Header section too large" past 16,384 bytes.
std::string readResponseHead(int fd);

HTTPResponseHead parseResponseHead(std::string_view bytes);

// Exactly `count` bytes; a receive of 0 or less fails with eof.
std::string readExactly(int fd, std::size_t count);

// A signed 64-bit decimal with an optional sign and nothing else.
bool parseSignedDecimal(std::string_view text, std::int64_t& value);

}  // namespace corvane::agent
