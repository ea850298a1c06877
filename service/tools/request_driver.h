// corvane-request: a test driver that talks to the running CorvaneService the
// way the command-line client does, without being that client. It sends one
// request given in its wire form and prints the outcome as one JSON line, or
// watches the service's events for a while. Tests and checks put it into a
// copy of the installed tree as Contents/Helpers/corvane, where it passes the
// service's peer checks as the command-line client; it is never installed.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/requests/corvane_request.h"

namespace corvane::service {

// The usage text, ending in a newline.
std::string requestDriverUsage();

// Runs the driver with its arguments (without the program name):
//   [--timeout S] '<request JSON>'   exit 0 when ok, 1 when not, 2 when no
//                                    reply came (the reason on `err`)
//   --watch S                        every event for S seconds, then 0
// Wrong arguments print the usage to `err` and give 2.
int runRequestDriver(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

// The driver's arguments read: one request (its JSON, with the envelope's
// timeout when given) or a watch of so many seconds. Seconds are a finite
// number, zero or more. Wrong arguments give the problem's sentence.
struct RequestDriverCommand {
    enum class Kind { send, watch };
    Kind kind = Kind::send;
    std::string request;
    std::optional<double> timeout;
    double seconds = 0;
};
std::variant<RequestDriverCommand, std::string> parseRequestDriverArguments(const std::vector<std::string>& arguments);
// The request a send's JSON holds, as the driver sends it; throws what the
// coding layer throws for text that isn't one.
CorvaneRequest readDriverRequest(const std::string& text);

}  // namespace corvane::service
