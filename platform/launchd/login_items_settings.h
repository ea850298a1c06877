// System Settings at Login Items (SMAppService.openSystemSettingsLoginItems).
// Linux has no such page: each opening is recorded and logged, for tests and
// for the user reading the log.
#pragma once

#include <cstddef>

namespace corvane::launchd {

void openSystemSettingsLoginItems();
// How often this process opened it.
std::size_t loginItemsSettingsOpenings();

}  // namespace corvane::launchd
