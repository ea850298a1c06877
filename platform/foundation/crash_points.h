// Named points in long work on bundles where a test ends the program at
// once, the way a crash or a kill -9 would end it there, so that what the
// next start finds can be checked at every step. A real install never names
// a point, and then passing one costs one failed file read.
#pragma once

#include <string_view>

namespace corvane::platform {

// Ends the process with SIGKILL when the test hook names `point`: the file
// "var/db/corvane-crash-point.json" under the system root,
// `{"point": "<name>"}`, read at every call. An absent or unreadable file, or
// another name, returns at once.
void crashPoint(std::string_view point);

}  // namespace corvane::platform
