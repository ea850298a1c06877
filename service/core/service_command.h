// The service executable as a small command-line tool: its modes, and the
// blocking client its `ping` and `status` modes ask the running service with.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/coding_fwd.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"

namespace corvane::service {

struct ControlServerSeams;

// Sends one request over a new connection to "com.halvorn.corvane.service"
// in an envelope (protocol 3, this build, `envelopeTimeout` as its timeout;
// none for the service's own modes) and waits for the first of reply,
// interruption, invalidation or a failed call, at most `limit`. Throws ServiceError socket: "CorvaneService XPC request timed
// out.", "XPC connection interrupted.", "XPC connection invalidated.",
// "CorvaneService XPC request produced no response."; passes on the call's
// own error and a reply that doesn't decode. A reply with ok false is
// returned, not thrown. The reply is received into a buffer the calling
// thread keeps for its next request (as large as its largest reply so far)
// and its payload decoded from there once, into the response.
CorvaneResponse sendServiceCommandRequest(const CorvaneRequest& request,
                                          std::chrono::milliseconds limit = std::chrono::seconds(30),
                                          std::optional<double> envelopeTimeout = std::nullopt);

// Sets the process's allocator up for the service's traffic, once, before
// anything else runs: a reply for a large library is a few buffers of 2 to
// 30 MB per request, each of which the allocator would otherwise map anew and
// hand back to the system when freed, page-faulting every page of it again
// on the next request. Keeping such blocks in the heap (and not trimming it
// for a few of them) makes a repeated request reuse memory that is already
// mapped. Both the service and its command-line client modes call it; so
// does anything that runs the service in-process to measure it.
void configureAllocatorForLargeMessages();

// Writes an object as pretty JSON with sorted keys and a newline; anything
// that isn't a JSON object is written as its plain text instead.
void printJSONObject(const Json& object, std::ostream& out);

// The program's command line (the program's path first) read: the mode its
// second argument names ("serve" when there is none; `unknown` for any word
// it doesn't know, kept in `word`) and the arguments after it.
enum class ServiceMode { serve, ping, status, installAgent, uninstallAgent, agentStatus, selfTest, nvramOp, help, unknown };
struct ServiceCommand {
    ServiceMode mode = ServiceMode::serve;
    std::string word = "serve";
    std::vector<std::string> rest;
};
ServiceCommand parseServiceCommand(const std::vector<std::string>& arguments);

// The usage text, one line each, every line ending in a newline.
std::string serviceUsageText();

// The entry: runs the mode the first argument names ("serve" when none) and
// returns the exit status. `serve` makes its control server from
// `serveSeams` (the program's assembly) and does not return.
int serviceMain(const std::vector<std::string>& arguments, const std::function<ControlServerSeams()>& serveSeams);

}  // namespace corvane::service
