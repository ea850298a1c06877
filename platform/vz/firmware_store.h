// What the firmware's variable flash holds for Secure Boot. The firmware
// enforces Secure Boot only while its store has a platform key, key exchange
// keys and a signature database, with SecureBootEnable set; a store that lost
// any of them (a power-off in the middle of the firmware's rewrite of its
// store, a store damaged on disk) boots every loader. The engine reads a run's
// flash with this before it hands it to the firmware.
#pragma once

#include <string>
#include <string_view>

namespace corvane::vz::detail {

struct FirmwareStoreCheck {
    bool enforcesSecureBoot = false;
    // Why not, in words a log line ends with ("its platform key is
    // missing"); empty when it does.
    std::string missing;
};

// The flash's first bytes (its variable region: the firmware's volume header,
// the variable store's header and the variables). Never throws; a flash of
// any bytes at all is read within them.
FirmwareStoreCheck checkFirmwareStore(std::string_view flash);

// The same for the flash file `fd`, read from its start.
FirmwareStoreCheck checkFirmwareStore(int fd);

}  // namespace corvane::vz::detail
