// The request side of the agent's HTTP codec: the parsed head of one request
// and the reading of it from a connection. The head section itself is read
// by the codec the runner shares (one byte per receive, never past the blank
// line), so a route's body stays on the connection for its handler.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/agentwire/http_codec.h"

namespace corvane::macagent {

using agent::HTTPCodecError;
using agent::HTTPMethod;

// The method of an upper-case name, compared exactly; none for another text.
std::optional<HTTPMethod> methodNamed(std::string_view name);

struct HTTPRequestHead {
    HTTPMethod method = HTTPMethod::get;
    std::string path;                            // up to the first "?", not decoded
    std::map<std::string, std::string> query;    // values percent-decoded
    std::map<std::string, std::string> headers;  // names lower case, values trimmed

    // Parses a head section. Throws HTTPCodecError (invalidFormat).
    static HTTPRequestHead parse(std::string_view bytes);
    // Reads one head section from the connection and parses it. Throws
    // HTTPCodecError (eof when the peer closed first).
    static HTTPRequestHead read(int fd);
};

// "content-length" as a signed decimal; 0 when absent, empty, not a number
// or out of range. Callers read no body when it is below 1.
std::int64_t contentLength(const std::map<std::string, std::string>& headers);

}  // namespace corvane::macagent
