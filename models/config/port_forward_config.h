// One forward of a host port to a port of the guest; the runner listens on
// the host address and carries each connection or datagram to the guest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/coding_fwd.h"

namespace corvane {

// The record checks nothing and has no defaults: whether the host port is
// free shows when the runner starts listening on it.
struct PortForwardConfig {
    enum class PortProtocol {
        tcp,
        udp,
    };
    static constexpr std::array<PortProtocol, 2> allPortProtocols{PortProtocol::tcp,
                                                                  PortProtocol::udp};

    enum class Source {
        manual,     // made by the user
        automatic,  // made for a port that the guest listens on
    };
    static constexpr std::array<Source, 2> allSources{Source::manual, Source::automatic};

    UUID id;
    std::optional<std::string> name;
    // "127.0.0.1" keeps the forward on this host.
    std::string hostAddress;
    std::uint16_t hostPort = 0;
    std::uint16_t guestPort = 0;
    bool enabled = false;
    Source source = Source::manual;
    // None means TCP to every reader that needs a protocol, but the record
    // keeps none and tcp apart (they compare unequal).
    std::optional<PortProtocol> proto;

    // The transport that applies: `proto`, or tcp when it is none.
    PortProtocol effectiveProtocol() const { return proto.value_or(PortProtocol::tcp); }

    CORVANE_RECORD(PortForwardConfig)
};

template <>
struct EnumTraits<PortForwardConfig::PortProtocol> {
    static constexpr std::array<std::pair<PortForwardConfig::PortProtocol, std::string_view>, 2>
        names{{
            {PortForwardConfig::PortProtocol::tcp, "tcp"},
            {PortForwardConfig::PortProtocol::udp, "udp"},
        }};
};

template <>
struct EnumTraits<PortForwardConfig::Source> {
    static constexpr std::array<std::pair<PortForwardConfig::Source, std::string_view>, 2> names{{
        {PortForwardConfig::Source::manual, "manual"},
        {PortForwardConfig::Source::automatic, "automatic"},
    }};
};

}  // namespace corvane
