// JSON replies: the payload encoded by the coding layer (keys sorted, "/"
// written "\/", compact), "{}" when encoding fails; 200 "OK" or 201 "Created".
#pragma once

#include "agents/macos/server/http_server.h"
#include "base/json_coding.h"

namespace corvane::macagent {

template <class Payload>
AgentHTTPResponse jsonReply(int status, const Payload& payload)
{
    std::string body;
    try {
        body = encodeJSON(payload);
    } catch (const std::exception&) {
        body = "{}";
    }
    return AgentHTTPResponse::jsonBody(status, std::move(body));
}

}  // namespace corvane::macagent
