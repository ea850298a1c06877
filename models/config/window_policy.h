// Per-VM preferences for how the VM is seen and reached from the host: the
// behaviour of its window and a remote-display endpoint.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/coding_fwd.h"

namespace corvane {

// A default-constructed value is what a configuration without the key
// `windowPolicy` gets. A present object is read without defaults.
struct VMWindowPolicy {
    enum class CloseAction {
        hide,  // the window hides and the VM keeps running
        ask,
        stop,
    };
    static constexpr std::array<CloseAction, 3> allCloseActions{
        CloseAction::hide, CloseAction::ask, CloseAction::stop};

    // The key combination that releases captured input.
    enum class ReleaseShortcut {
        controlCommand,
        controlOption,
    };
    static constexpr std::array<ReleaseShortcut, 2> allReleaseShortcuts{
        ReleaseShortcut::controlCommand, ReleaseShortcut::controlOption};

    CloseAction closeAction = CloseAction::hide;
    bool openInSeparateWindowByDefault = true;
    // While input is captured, system key combinations go to the guest.
    bool captureSystemKeys = true;
    ReleaseShortcut releaseInputShortcut = ReleaseShortcut::controlCommand;

    CORVANE_RECORD(VMWindowPolicy)
};

template <>
struct EnumTraits<VMWindowPolicy::CloseAction> {
    static constexpr std::array<std::pair<VMWindowPolicy::CloseAction, std::string_view>, 3> names{{
        {VMWindowPolicy::CloseAction::hide, "hide"},
        {VMWindowPolicy::CloseAction::ask, "ask"},
        {VMWindowPolicy::CloseAction::stop, "stop"},
    }};
};

template <>
struct EnumTraits<VMWindowPolicy::ReleaseShortcut> {
    static constexpr std::array<std::pair<VMWindowPolicy::ReleaseShortcut, std::string_view>, 2>
        names{{
            {VMWindowPolicy::ReleaseShortcut::controlCommand, "controlCommand"},
            {VMWindowPolicy::ReleaseShortcut::controlOption, "controlOption"},
        }};
};

// A remote-display endpoint of the VM. Nothing starts a server from it; it
// is stored and compared, and an imported bundle has its address confined to
// the host. A default-constructed value is what a configuration without the
// key `remoteAccess` gets; a present object is read without defaults.
struct RemoteAccessConfig {
    // Carried and compared only.
    bool reserved = true;
    // The browser-based viewer over WebSocket.
    bool noVNCWebSocketEnabled = false;
    // A loopback address keeps the endpoint on this host.
    std::string bindAddress = "127.0.0.1";
    std::optional<std::uint16_t> port;

    CORVANE_RECORD(RemoteAccessConfig)
};

}  // namespace corvane
