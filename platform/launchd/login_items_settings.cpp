/*
 * Counts each request in an atomic, so calls from several threads are safe to tally, then logs it;
 * the count lives in memory and starts at zero with the process.
 */
#include "platform/launchd/login_items_settings.h"

#include <atomic>

#include "platform/foundation/system_log.h"

namespace corvane::launchd {

namespace {

std::atomic<std::size_t> openings{0};

}  // namespace

void openSystemSettingsLoginItems()
{
    ++openings;
    platform::systemLog("com.halvorn.corvane", "launchd", platform::LogLevel::info,
                        "Login Items settings have no page on this system; the request is recorded.");
}

std::size_t loginItemsSettingsOpenings()
{
    return openings.load();
}

}  // namespace corvane::launchd
