/*
 * Looks up the one point named in the hook file and kills the process when the caller's point
 * equals it.
 */
#include "platform/foundation/crash_points.h"

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"

namespace corvane::platform {

void crashPoint(std::string_view point) {
    const auto text = tryReadFile(systemPath("/var/db/corvane-crash-point.json"));
    if (!text) return;
    const nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
    if (!document.is_object()) return;
    const auto named = document.find("point");
    // The type test comes before get_ref, which throws on a value that is no string. Names must
    // match exactly.
    if (named == document.end() || !named->is_string() || named->get_ref<const std::string&>() != point) return;
    // Nothing may run after this: no unwinding, no exit handlers, no flush.
    ::kill(::getpid(), SIGKILL);
    ::pause();
}

}  // namespace corvane::platform
