// A network adapter of a VM besides the primary one (whose settings are
// fields of the VM configuration itself).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/coding_fwd.h"

namespace corvane {

// The record checks nothing: the network or host interface it names is
// checked when a runner builds the machine, and a vanished custom network is
// repaired by the service.
struct NICConfig {
    // How an adapter reaches the network; also the type of the primary
    // adapter's mode in the VM configuration.
    enum class Mode {
        nat,      // shares the host's connection behind address translation
        bridged,  // bridged to the host interface `bridgedInterface`
        vmnet,    // joins the custom network `networkID`
    };
    static constexpr std::array<Mode, 3> allModes{Mode::nat, Mode::bridged, Mode::vmnet};

    // The lenient reading of a mode text used inside stored records: any
    // letter case, "logical" (an older name) for vmnet, and nat for anything
    // unrecognised. A mode read on its own (through the coding layer) is
    // strict instead.
    static Mode lenientMode(std::string_view text);

    UUID id;
    // Neither checked nor normalised.
    std::string macAddress;
    Mode mode = Mode::nat;
    // The BSD name of a bridgeable host interface (such as en0); kept
    // whatever the mode.
    std::optional<std::string> bridgedInterface;
    // The custom network the adapter joins; kept whatever the mode.
    std::optional<UUID> networkID;

    CORVANE_RECORD(NICConfig)
};

template <>
struct EnumTraits<NICConfig::Mode> {
    static constexpr std::array<std::pair<NICConfig::Mode, std::string_view>, 3> names{{
        {NICConfig::Mode::nat, "nat"},
        {NICConfig::Mode::bridged, "bridged"},
        {NICConfig::Mode::vmnet, "vmnet"},
    }};
};

}  // namespace corvane
