// How the host works with the software inside the guest: the guest tools
// (disc and agent) and what the guest may do on the host without asking.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "base/coding_fwd.h"

namespace corvane {

// How the host reaches the guest agent.
enum class GuestTransportKind {
    automatic,
    virtioSerial,
    vsock,
};

inline constexpr std::array<GuestTransportKind, 3> allGuestTransportKinds{
    GuestTransportKind::automatic, GuestTransportKind::virtioSerial, GuestTransportKind::vsock};

template <>
struct EnumTraits<GuestTransportKind> {
    static constexpr std::array<std::pair<GuestTransportKind, std::string_view>, 3> names{{
        {GuestTransportKind::automatic, "automatic"},
        {GuestTransportKind::virtioSerial, "virtioSerial"},
        {GuestTransportKind::vsock, "vsock"},
    }};
};

// The direction in which the clipboard travels between host and guest.
enum class ClipboardSharing {
    both,
    toGuest,
    fromGuest,
    off,
};

inline constexpr std::array<ClipboardSharing, 4> allClipboardSharings{
    ClipboardSharing::both, ClipboardSharing::toGuest, ClipboardSharing::fromGuest,
    ClipboardSharing::off};

template <>
struct EnumTraits<ClipboardSharing> {
    static constexpr std::array<std::pair<ClipboardSharing, std::string_view>, 4> names{{
        {ClipboardSharing::both, "both"},
        {ClipboardSharing::toGuest, "toGuest"},
        {ClipboardSharing::fromGuest, "fromGuest"},
        {ClipboardSharing::off, "off"},
    }};
};

// A default-constructed value is what a configuration without the key
// `guestTools` gets. A present object is read without defaults: every key is
// required.
struct GuestToolsConfig {
    bool enabled = true;
    bool attachInstallerOnBoot = true;
    // The guest-tools disc may be attached to the running VM as USB storage.
    bool allowRuntimeUSBAttach = true;
    GuestTransportKind preferredTransport = GuestTransportKind::automatic;

    CORVANE_RECORD(GuestToolsConfig)
};

// A default-constructed value is what a configuration without the key
// `trustPolicy` gets. A present object is read without defaults.
struct VMTrustPolicy {
    // The clipboard direction when `clipboardSharing` is none: both or off.
    bool clipboardSyncEnabledByDefault = true;
    bool requireApprovalForGuestFiles = true;
    bool requireApprovalForGuestURLs = true;
    bool requireApprovalForAutoPortForwarding = true;
    // The explicit direction; none when the user never chose one.
    std::optional<ClipboardSharing> clipboardSharing;

    // The direction that applies to the VM.
    ClipboardSharing effectiveClipboardSharing() const;

    CORVANE_RECORD(VMTrustPolicy)
};

}  // namespace corvane
