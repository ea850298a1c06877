// corvane-request: a test driver that talks to the running CorvaneService the
// way the command-line client does, without being that client. It sends one
// request given in its wire form and prints the outcome as one JSON line, or
// watches the service's events for a while. Tests and checks put it into a
// copy of the installed tree as Contents/Helpers/corvane, where it passes the
// service's peer checks as the command-line client; it is never installed.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace corvane::service {

// The usage text, ending in a newline.
std::string requestDriverUsage();

// Runs the driver with its arguments (without the program name):
//   [--timeout S] '<request JSON>'   exit 0 when ok, 1 when not, 2 when no
//                                    reply came (the reason on `err`)
//   --watch S                        every event for S seconds, then 0
// Wrong arguments print the usage to `err` and give 2.
int runRequestDriver(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace corvane::service
