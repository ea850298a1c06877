// Naming of VM bundle folders, and the words that name a network attachment
// in the warnings of VMConfig::repairUnavailableNetworks (declared with the
// configuration record, as are fileSafeName, bundleName and
// hasLayeredBootDisk).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "models/config/nic_config.h"
#include "base/uuid.h"

namespace corvane {

// A bundle folder is "<safe name>.corvane"; the identifier never takes part.
inline constexpr std::string_view kVMBundleExtension = ".corvane";

// "NAT", "bridged interface en0" or "Custom Network 1A2B3C4D" ("(none)" in
// place of a missing interface or network).
std::string attachmentDescription(NICConfig::Mode mode, const std::optional<UUID>& networkID,
                                  const std::optional<std::string>& interfaceID);

}  // namespace corvane
