// Private to platform/vz: the fault and latency hooks as the layer reads them.
#pragma once

#include <optional>
#include <string>

#include "platform/dispatch/clock.h"
#include "platform/foundation/error.h"
#include "platform/vz/profiles.h"

namespace corvane::vz::detail {

// The injected failure of the next call of `operation` (in-process hooks),
// else the guest profile's fault for it, else none.
std::optional<platform::Error> takeFault(const std::string& operation, const GuestProfile* guest = nullptr);

// The extra time `operation` takes: in-process hooks plus the guest profile's.
dispatch::Duration latency(const std::string& operation, const GuestProfile* guest = nullptr);

}  // namespace corvane::vz::detail
